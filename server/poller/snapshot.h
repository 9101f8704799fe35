// The published snapshot: the texts of one poll cycle (the device list and the exposition) in
// a sealed memory file, made by the poller, held by the parent and read by connection children.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/metrics.h"
#include "net/net.h"

// The bodies of a snapshot: each text as rendered, and each gzip-compressed (a gzip body is
// empty when it could not be made), and where the exposition's pieces lie within its two
// bodies (empty when the snapshot was made whole, not of pieces). A gzip body is only whole as
// snapshotSendGzip sends it.
enum class SnapshotBody { Devices, Metrics, DevicesGzip, MetricsGzip, MetricsIndex };
constexpr size_t kSnapshotBodies = 5;

// The zlib levels of the gzip forms (why these, in snapshot.cpp).
constexpr int kSnapshotDevicesGzipLevel = 3;
constexpr int kSnapshotMetricsGzipLevel = 2;

// Renders one text of a snapshot into the sink it is given, piece by piece.
using SnapshotRender = std::function<void(const TextSink&)>;

// Writes a snapshot of the two texts, plain and gzip-compressed, into a fresh memory file and
// seals it against any change, so that every reader sees exactly what was written. Each text
// goes into the file as it is rendered and is compressed from there, in bounded pieces: the
// heap never holds a whole text. Invalid when it cannot be made (a render that throws).
net::UniqueFd snapshotCreate(double time, const SnapshotRender& devices,
                             const SnapshotRender& metrics);
net::UniqueFd snapshotCreate(double time, std::string_view devicesJson,
                             std::string_view metricsText);

// Bytes [offset, offset + length) of the file fd.
struct SnapshotExtent {
    int fd;
    uint64_t offset, length;
};

// A text of a snapshot given by its parts, where they lie: the text, and its raw-deflate form,
// each part of which ends with a full flush (so that no part refers back into another) and no
// part of which is final. crc is the CRC-32 of the whole text.
struct SnapshotText {
    std::vector<SnapshotExtent> plain, deflate;
    uint32_t crc = 0;
    bool compressed = true;  // false: the snapshot has no gzip form of this text
};

// Where snapshotAssemble put each body in the file it made: the deflate parts of a gzip body
// follow each other behind its gzip header of kSnapshotGzipHeader bytes.
struct SnapshotLayout {
    uint64_t offset[kSnapshotBodies] = {};
};
constexpr size_t kSnapshotGzipHeader = 10;

// Where one piece of the exposition lies: within the Metrics body, and within the deflate
// stream of the MetricsGzip body (after its gzip header); a piece of no length is none.
struct SnapshotIndexEntry {
    uint64_t plainAt = 0, plainLength = 0, deflateAt = 0, deflateLength = 0;
    uint32_t crc = 0, unused = 0;
};

// The exposition's pieces, so that a part of the fleet's devices can be served on its own:
// per device family its HELP and TYPE lines and then each group's samples, in the order of the
// text, and the fleet-wide series. entries holds families * (1 + groups): the head, then the
// groups.
struct SnapshotMetricsIndex {
    uint64_t families = 0, groups = 0;
    SnapshotIndexEntry fleet;
    std::vector<SnapshotIndexEntry> entries;
};

// Makes a snapshot as snapshotCreate does, of texts whose parts lie in other files (an
// earlier snapshot, a scratch file), copied in the kernel, with the exposition's index.
// Invalid when it cannot be made.
net::UniqueFd snapshotAssemble(double time, const SnapshotText& devices,
                               const SnapshotText& metrics, const SnapshotMetricsIndex& index,
                               SnapshotLayout* layout);

// One part of the exposition: where its bytes lie in the snapshot's file, plain and as raw
// deflate (joined, one deflate stream without its end), their length and their CRC-32.
struct SnapshotMetricsPart {
    std::vector<std::pair<uint64_t, uint64_t>> plain, deflate;
    uint64_t length = 0;
    uint32_t crc = 0;
};

// Part part (from 0) of parts of the exposition of the snapshot fd: the device families with
// the samples of the part's share of the device groups (contiguous groups, in the order of
// the devices), each family's head only where the part has samples of it, and in part 0 alone
// the fleet-wide series, so that the parts together hold every series exactly once. A
// snapshot without an index is all part 0's. Empty when fd is no valid snapshot, or the part
// is none (part >= parts).
std::optional<SnapshotMetricsPart> snapshotMetricsPart(int fd, uint64_t part, uint64_t parts);

// Sends a part of the exposition of fd, then tail: plain, or one gzip stream when gzip is set
// (and the snapshot has the gzip body, see snapshotCanEndGzip). False, having sent nothing,
// when there is no such part.
bool snapshotSendMetricsPart(int sock, int fd, uint64_t part, uint64_t parts, bool gzip,
                             std::string_view tail = {});

// True when fd is a sealed snapshot whose header and bodies are whole.
bool snapshotIsValid(int fd);

// The snapshot time in fd's header (Unix seconds); empty when fd is no valid snapshot.
std::optional<double> snapshotTime(int fd);

// The parent keeps the newest snapshot here; connection children, forked from it, find the
// same descriptor. -1 before the first snapshot.
void snapshotKeep(net::UniqueFd fd);
int snapshotHeld();

// True when fd is a valid snapshot whose body is not empty.
bool snapshotHasBody(int fd, SnapshotBody body);

// Sends the body of the snapshot fd to the socket with sendfile. Returns false, having sent
// nothing, when fd is no valid snapshot; true otherwise (a client that left stops the copy).
bool snapshotSend(int sock, int fd, SnapshotBody body);

// True when this process can end a gzip stream (zlib, opened at run time, is there): only
// then may a gzip body be promised to a client.
bool snapshotCanEndGzip();

// Sends the gzip body of the snapshot fd and ends its stream with tail (text that the
// snapshot cannot know, compressed here), so that the client reads one gzip stream of the
// body followed by tail. Returns false, having sent nothing, when fd is no valid snapshot.
bool snapshotSendGzip(int sock, int fd, SnapshotBody body, std::string_view tail = {});

// The body as text, read from fd; empty when fd is no valid snapshot.
std::optional<std::string> snapshotRead(int fd, SnapshotBody body);
