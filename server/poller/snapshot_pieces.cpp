#include "poller/snapshot_pieces.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "device/device_render.h"
#include "dynlib/dynlib.h"

// One raw-deflate stream for every piece of a text: a full flush ends each piece, so that the
// pieces' bytes can be joined in any order, and the stream's memory is allocated once.
class SnapshotDeflater {
  public:
    explicit SnapshotDeflater(int level) : zlib_(dynlib::zlib()) {
        ok_ = zlib_ != nullptr &&
              zlib_->deflateInit2_(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                   sizeof z_) == Z_OK;
    }
    ~SnapshotDeflater() {
        if (ok_) zlib_->deflateEnd(&z_);
    }
    SnapshotDeflater(const SnapshotDeflater&) = delete;
    SnapshotDeflater& operator=(const SnapshotDeflater&) = delete;
    bool ok() const { return ok_; }
    // A failed piece leaves the stream as it was cut: it starts anew.
    void reset() {
        if (ok_) zlib_->deflateReset(&z_);
    }
    // text compressed into the first *length bytes of out, ended with a full flush; false when
    // zlib failed. out only grows: its bytes are written over, not cleared first for each piece.
    bool compress(std::string_view text, std::string& out, size_t* length) {
        *length = 0;
        if (!ok_) return false;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        size_t made = 0;
        // The flush is complete once it left room unused.
        do {
            size_t room = made + text.size() / 2 + 256;
            if (out.size() < room) out.resize(room);
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + made);
            z_.avail_out = static_cast<uInt>(out.size() - made);
            if (zlib_->deflate(&z_, Z_FULL_FLUSH) == Z_STREAM_ERROR) return false;
            made = out.size() - z_.avail_out;
        } while (z_.avail_out == 0);
        *length = made;
        return z_.avail_in == 0;
    }

  private:
    const dynlib::Zlib* zlib_;
    z_stream z_{};
    bool ok_ = false;
};

namespace {

// Writes text and its compressed form at end of scratch, as piece.
template <typename Piece>
bool writePiece(SnapshotDeflater& z, std::string_view text, int scratch, uint64_t& end,
                std::string& compressed, Piece& piece) {
    piece = Piece{};
    piece.scratch = true;
    if (text.empty()) return true;
    piece.plainLength = text.size();
    if (!net::writeAllAt(scratch, text.data(), text.size(), static_cast<off_t>(end))) return false;
    piece.plainOffset = end;
    end += text.size();
    if (!z.ok()) return true;  // the snapshot then has no compressed form
    piece.crc = static_cast<uint32_t>(dynlib::zlib()->crc32(
        0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    size_t length = 0;
    if (!z.compress(text, compressed, &length)) return false;
    if (!net::writeAllAt(scratch, compressed.data(), length, static_cast<off_t>(end))) return false;
    piece.deflateOffset = end;
    piece.deflateLength = length;
    end += length;
    return true;
}

}  // namespace

SnapshotPieces::SnapshotPieces()
    : heads_(metricsDeviceHeads()),
      devicesZ_(std::make_unique<SnapshotDeflater>(kSnapshotDevicesGzipLevel)),
      metricsZ_(std::make_unique<SnapshotDeflater>(kSnapshotMetricsGzipLevel)) {}

SnapshotPieces::~SnapshotPieces() = default;

void SnapshotPieces::changed(size_t index) {
    size_t g = index / kSnapshotGroupDevices;
    if (g < groups_.size()) groups_[g].dirty = true;
}

void SnapshotPieces::changedAll() {
    all_ = true;
}

size_t SnapshotPieces::heapBytes() const {
    size_t bytes = groups_.capacity() * sizeof(Group);
    for (const Group& g : groups_) bytes += g.metrics.capacity() * sizeof(Piece);
    return bytes;
}

bool SnapshotPieces::renderGroup(const FleetSnapshot& snapshot, size_t g, int scratch,
                                 uint64_t& end, std::string& text, std::string& compressed) {
    size_t first = g * kSnapshotGroupDevices;
    size_t last = std::min(snapshot.devices.size(), first + kSnapshotGroupDevices);
    Group& group = groups_[g];
    text.clear();
    renderDevicesRange(snapshot, first, last, [&](std::string_view piece) { text.append(piece); });
    if (!writePiece(*devicesZ_, text, scratch, end, compressed, group.devices)) return false;
    std::vector<std::string> samples = renderMetricsSamples(snapshot, first, last);
    group.metrics.resize(samples.size());
    for (size_t f = 0; f < samples.size(); ++f)
        if (!writePiece(*metricsZ_, samples[f], scratch, end, compressed, group.metrics[f]))
            return false;
    return true;
}

namespace {

// A text being laid out from its pieces: the extents of both forms, the CRC so far, and
// where each kept piece will lie within the bodies.
template <typename Piece>
struct Layout {
    SnapshotText text;
    uint64_t plainAt = 0, deflateAt = 0;
    struct Moved {
        Piece* piece;
        uint64_t plainAt, deflateAt;
    };
    std::vector<Moved> moved;

    // Returns where the piece lies within the bodies.
    SnapshotIndexEntry add(Piece& piece, int fd, bool keep) {
        if (piece.plainLength == 0) return {};
        SnapshotIndexEntry at{plainAt, piece.plainLength, deflateAt, piece.deflateLength, piece.crc,
                              0};
        text.plain.push_back({fd, piece.plainOffset, piece.plainLength});
        text.deflate.push_back({fd, piece.deflateOffset, piece.deflateLength});
        // Without zlib there is no gzip form, so no CRC to keep.
        if (const dynlib::Zlib* zlib = dynlib::zlib())
            text.crc = static_cast<uint32_t>(
                zlib->crc32_combine(text.crc, piece.crc, static_cast<z_off_t>(piece.plainLength)));
        if (keep) moved.push_back({&piece, plainAt, deflateAt});
        plainAt += piece.plainLength;
        deflateAt += piece.deflateLength;
        return at;
    }
    // Points the kept pieces into the snapshot made, whose bodies lie as layout says.
    void settle(const SnapshotLayout& layout, SnapshotBody plain, SnapshotBody gzip) {
        for (const Moved& m : moved) {
            m.piece->plainOffset = layout.offset[static_cast<size_t>(plain)] + m.plainAt;
            m.piece->deflateOffset =
                layout.offset[static_cast<size_t>(gzip)] + kSnapshotGzipHeader + m.deflateAt;
            m.piece->scratch = false;
        }
    }
};

}  // namespace

net::UniqueFd SnapshotPieces::publish(const FleetSnapshot& snapshot) {
    net::UniqueFd made;
    try {
        made = make(snapshot);
    } catch (const std::exception&) {
        made = net::UniqueFd();
    }
    if (!made.valid()) {
        // Some pieces may point into a scratch file that is gone: the next snapshot is whole.
        all_ = true;
        devicesZ_->reset();
        metricsZ_->reset();
    }
    return made;
}

net::UniqueFd SnapshotPieces::make(const FleetSnapshot& snapshot) {
    size_t count = snapshot.devices.size();
    bool compressed = devicesZ_->ok() && metricsZ_->ok();
    if (!last_.valid() || count != devices_ || snapshot.metrics.all != choiceAll_ ||
        snapshot.metrics.extra != choiceExtra_)
        all_ = true;
    if (all_) {
        groups_.assign((count + kSnapshotGroupDevices - 1) / kSnapshotGroupDevices, Group{});
        devices_ = count;
        choiceAll_ = snapshot.metrics.all;
        choiceExtra_ = snapshot.metrics.extra;
        // Without compression no piece has a compressed form to keep.
        all_ = !compressed;
    }
    net::UniqueFd scratch(::memfd_create("rigwarden-pieces", MFD_CLOEXEC));
    if (!scratch.valid()) return net::UniqueFd();
    uint64_t end = 0;
    // One group's text and its compressed form at a time, in buffers that every group reuses.
    std::string groupText, compressedText;
    for (size_t g = 0; g < groups_.size(); ++g)
        if (groups_[g].dirty &&
            !renderGroup(snapshot, g, scratch.get(), end, groupText, compressedText))
            return net::UniqueFd();

    // The parts that change with every snapshot: the fleet's figures and the events.
    std::string head, tail;
    auto append = [](std::string& to) { return [&to](std::string_view p) { to.append(p); }; };
    renderDevicesHead(snapshot, append(head));
    renderDevicesTail(snapshot, append(tail));
    std::string fleet = renderMetricsFleet(snapshot);
    Piece headPiece, tailPiece, fleetPiece;
    if (!writePiece(*devicesZ_, head, scratch.get(), end, compressedText, headPiece) ||
        !writePiece(*devicesZ_, tail, scratch.get(), end, compressedText, tailPiece) ||
        !writePiece(*metricsZ_, fleet, scratch.get(), end, compressedText, fleetPiece))
        return net::UniqueFd();

    auto fdOf = [&](const Piece& p) { return p.scratch ? scratch.get() : last_.get(); };
    Layout<Piece> devices, metrics;
    devices.add(headPiece, scratch.get(), false);
    for (Group& g : groups_) devices.add(g.devices, fdOf(g.devices), true);
    devices.add(tailPiece, scratch.get(), false);
    // Family by family: its head when any group gave it a sample, then each group's samples;
    // the index says where each lies, for the parts of the exposition.
    SnapshotMetricsIndex index;
    index.families = heads_.size();
    index.groups = groups_.size();
    index.entries.resize(index.families * (1 + index.groups));
    std::vector<Piece> headPieces(heads_.size());
    for (size_t f = 0; f < heads_.size(); ++f) {
        bool any = std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) {
            return f < g.metrics.size() && g.metrics[f].plainLength > 0;
        });
        if (!any) continue;
        if (!writePiece(*metricsZ_, heads_[f], scratch.get(), end, compressedText, headPieces[f]))
            return net::UniqueFd();
        SnapshotIndexEntry* entry = &index.entries[f * (1 + index.groups)];
        *entry++ = metrics.add(headPieces[f], scratch.get(), false);
        for (Group& g : groups_) *entry++ = metrics.add(g.metrics[f], fdOf(g.metrics[f]), true);
    }
    index.fleet = metrics.add(fleetPiece, scratch.get(), false);
    devices.text.compressed = metrics.text.compressed = compressed;

    SnapshotLayout layout;
    net::UniqueFd fd = snapshotAssemble(snapshot.time, devices.text, metrics.text, index, &layout);
    if (!fd.valid()) return fd;
    net::UniqueFd kept(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) {
        // Without a hold on this snapshot, the pieces' texts have nowhere to stay.
        all_ = true;
        last_ = net::UniqueFd();
        return fd;
    }
    devices.settle(layout, SnapshotBody::Devices, SnapshotBody::DevicesGzip);
    metrics.settle(layout, SnapshotBody::Metrics, SnapshotBody::MetricsGzip);
    for (Group& g : groups_) g.dirty = false;
    last_ = std::move(kept);
    return fd;
}
