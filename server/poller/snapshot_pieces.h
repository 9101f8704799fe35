// The poller's snapshots made piece by piece: each group of devices keeps its rendered texts
// and their compressed forms where the last snapshot holds them, and a new snapshot renders
// and compresses only the groups with a device that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_model.h"
#include "net/net.h"
#include "poller/snapshot.h"

// Devices per group: a group is rendered and compressed as one piece of each text. Replies
// arrive in about the order of the devices, so a snapshot made while they do renders a few
// groups twice; fewer devices per group would compress each piece worse and cost more pieces.
constexpr size_t kSnapshotGroupDevices = 128;

class SnapshotDeflater;

class SnapshotPieces {
  public:
    SnapshotPieces();
    ~SnapshotPieces();
    SnapshotPieces(const SnapshotPieces&) = delete;
    SnapshotPieces& operator=(const SnapshotPieces&) = delete;
    // The device at index, or every device (another list of devices, another choice of
    // families), differs from what the last snapshot showed.
    void changed(size_t index);
    void changedAll();
    // A snapshot of the fleet, as snapshotCreate would make it of renderDevicesJson's and
    // renderMetrics's texts, but rendering and compressing only what changed; the pieces of
    // the rest are copied from the last snapshot made. Invalid when it cannot be made (and
    // the next one is made whole).
    net::UniqueFd publish(const FleetSnapshot& snapshot);
    // What the pieces cost the heap, in bytes (their texts lie in the last snapshot's file).
    size_t heapBytes() const;

  private:
    // Where one piece's text and its raw-deflate form lie: in the last snapshot, or in the
    // scratch file of the snapshot being made.
    struct Piece {
        uint64_t plainOffset = 0, plainLength = 0, deflateOffset = 0, deflateLength = 0;
        uint32_t crc = 0;
        bool scratch = false;
    };
    struct Group {
        bool dirty = true;
        Piece devices;
        std::vector<Piece> metrics;  // one per device family
    };
    net::UniqueFd make(const FleetSnapshot& snapshot);
    // text and compressed: buffers the group's texts are made in.
    bool renderGroup(const FleetSnapshot& snapshot, size_t g, int scratch, uint64_t& end,
                     std::string& text, std::string& compressed);

    std::vector<Group> groups_;
    size_t devices_ = 0;
    bool all_ = true;
    bool choiceAll_ = false;
    std::vector<std::string> choiceExtra_;
    std::vector<std::string> heads_;  // of the device families
    net::UniqueFd last_;              // the last snapshot made
    std::unique_ptr<SnapshotDeflater> devicesZ_, metricsZ_;
};
