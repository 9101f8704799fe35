#include "poller/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "dynlib/dynlib.h"

namespace {

constexpr char kMagic[8] = {'r', 'w', 's', 'n', 'a', 'p', '3', '\0'};
// Shrink, grow and write sealed, and the seals themselves: once published, nobody (not even
// the poller that made it) can change a byte a reader might be sending.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// gzip levels by body (see snapshot.h): the device list's many distinct figures need level 3 to
// become 8 times smaller (8.6, at two thirds of level 4's time, which gives 8.9); the exposition
// repeats its names sample after sample and is 13 times smaller at level 2 already, at more
// than twice level 4's speed (level 1 is no faster on it).
constexpr int kDevicesGzipLevel = kSnapshotDevicesGzipLevel;
constexpr int kMetricsGzipLevel = kSnapshotMetricsGzipLevel;
// Texts are read, compressed and written in pieces of this size.
constexpr size_t kGzipChunk = 256 * 1024;

// Where a body lies. A gzip body is a gzip stream whose end is left to the sender (a final
// block and the trailer), so that text can follow it in the same stream: it keeps the CRC and
// the length of what it holds for that trailer.
struct Range {
    uint64_t offset, length;
    uint64_t plainLength;
    uint32_t crc;
    uint32_t unused;
};

// A table of bodies rather than named fields, so that another body is one more entry.
struct Header {
    char magic[8];
    double time;
    uint64_t bodies;
    Range body[kSnapshotBodies];
};
net::UniqueFd held;

bool writeAt(int fd, const void* data, size_t len, off_t offset) {
    return net::writeAllAt(fd, data, len, offset);
}

// The header of fd when fd is sealed and every body lies within the file.
std::optional<Header> readHeader(int fd) {
    int seals = fd < 0 ? -1 : ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kSeals) != kSeals) return std::nullopt;
    struct stat info {};
    Header header{};
    if (::fstat(fd, &info) != 0 || ::pread(fd, &header, sizeof header, 0) != sizeof header)
        return std::nullopt;
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.bodies != kSnapshotBodies)
        return std::nullopt;
    auto size = static_cast<uint64_t>(info.st_size);
    for (const Range& range : header.body)
        if (range.offset < sizeof(Header) || range.offset > size ||
            range.length > size - range.offset)
            return std::nullopt;
    return header;
}

std::pair<uint64_t, uint64_t> bodyRange(const Header& header, SnapshotBody body) {
    const Range& range = header.body[static_cast<size_t>(body)];
    return {range.offset, range.length};
}

// A body's gzip stream at level, without its end: a sync flush leaves it at a byte boundary,
// ready for more blocks. Read from one file and written to another (or the same, beyond), in
// bounded pieces, so that compressing a text of hundreds of megabytes holds two buffers, not
// the text. Nothing when zlib or a read or write failed.
struct OpenGzip {
    uint64_t length = 0;
    uint32_t crc = 0;
};
std::optional<OpenGzip> gzipRange(int in, uint64_t offset, uint64_t length, int level, int out,
                                  uint64_t outOffset) {
    const dynlib::Zlib* zlib = dynlib::zlib();
    z_stream z{};
    if (zlib == nullptr || zlib->deflateInit2_(&z, level, Z_DEFLATED, 15 + 16, 8,
                                               Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof z) != Z_OK)
        return std::nullopt;
    std::unique_ptr<char[]> input(new char[kGzipChunk]), output(new char[kGzipChunk]);
    OpenGzip done;
    bool ok = true;
    uint64_t left = length;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_SYNC_FLUSH) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(left, kGzipChunk));
        ssize_t got = part == 0 ? 0 : ::pread(in, input.get(), part, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (part > 0 && got <= 0) {
            ok = false;
            break;
        }
        offset += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
        flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(input.get());
        z.avail_in = static_cast<uInt>(got);
        // A flush is complete once it left room unused.
        do {
            z.next_out = reinterpret_cast<Bytef*>(output.get());
            z.avail_out = static_cast<uInt>(kGzipChunk);
            ok = zlib->deflate(&z, flush) != Z_STREAM_ERROR;
            size_t made = kGzipChunk - z.avail_out;
            ok =
                ok && writeAt(out, output.get(), made, static_cast<off_t>(outOffset + done.length));
            done.length += made;
        } while (ok && z.avail_out == 0);
    }
    done.crc = static_cast<uint32_t>(z.adler);  // in gzip mode, the CRC-32 of the input
    zlib->deflateEnd(&z);
    if (!ok) return std::nullopt;
    return done;
}

void appendLittleEndian32(std::string& out, uint64_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The end of an open gzip stream that held length bytes of CRC crc: tail compressed as its
// final block, then the trailer over both. Empty when zlib failed.
std::string gzipEnding(uint32_t crc, uint64_t length, std::string_view tail) {
    const dynlib::Zlib* zlib = dynlib::zlib();
    z_stream z{};
    if (zlib == nullptr || zlib->deflateInit2_(&z, kMetricsGzipLevel, Z_DEFLATED, -15, 8,
                                               Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof z) != Z_OK)
        return "";
    std::string out(zlib->deflateBound(&z, static_cast<uLong>(tail.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tail.data()));
    z.avail_in = static_cast<uInt>(tail.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    bool ended = zlib->deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    zlib->deflateEnd(&z);
    if (!ended) return "";
    auto tailBytes = reinterpret_cast<const Bytef*>(tail.data());
    uLong tailCrc = zlib->crc32(0, tailBytes, static_cast<uInt>(tail.size()));
    uLong whole = zlib->crc32_combine(crc, tailCrc, static_cast<z_off_t>(tail.size()));
    appendLittleEndian32(out, whole);
    appendLittleEndian32(out, length + tail.size());  // the length modulo 2^32, as gzip keeps it
    return out;
}

// Copies length bytes from in at offset to out at outOffset, in the kernel where it can.
bool copyRange(int in, uint64_t offset, int out, uint64_t outOffset, uint64_t length) {
    auto inAt = static_cast<loff_t>(offset), outAt = static_cast<loff_t>(outOffset);
    while (length > 0) {
        ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length -= static_cast<uint64_t>(n);
    }
    std::unique_ptr<char[]> buf(new char[kGzipChunk]);
    while (length > 0) {
        ssize_t n = ::pread(in, buf.get(), std::min<uint64_t>(length, kGzipChunk), inAt);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAt(out, buf.get(), static_cast<size_t>(n), outAt)) return false;
        inAt += n;
        outAt += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// A snapshot's memory file while it is written: each text goes in as it is rendered.
class SnapshotFile {
  public:
    SnapshotFile() : fd_(::memfd_create("rigwarden-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {}
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    uint64_t end() const { return end_; }
    // Writes body as render hands it over; false when the file could not take it all or
    // render failed.
    bool write(SnapshotBody body, const SnapshotRender& render) {
        uint64_t begin = end_;
        bool ok = true;
        try {
            render([&](std::string_view piece) {
                ok = ok && writeAt(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(end_));
                end_ += piece.size();
            });
        } catch (const std::exception&) {
            ok = false;
        }
        header_.body[static_cast<size_t>(body)] = {begin, end_ - begin, 0, 0, 0};
        return ok;
    }
    // Appends a gzip body that lies at [offset, offset + gzip.length) of from (this file
    // when from is fd()) and compresses plain; an empty body when there is none.
    bool addGzip(SnapshotBody body, SnapshotBody plain, const std::optional<OpenGzip>& gzip,
                 int from, uint64_t offset) {
        Range& range = header_.body[static_cast<size_t>(body)];
        uint64_t plainLength = header_.body[static_cast<size_t>(plain)].length;
        if (!gzip) {
            range = {end_, 0, plainLength, 0, 0};
            return true;
        }
        if (from != fd_.get() && !copyRange(from, offset, fd_.get(), end_, gzip->length))
            return false;
        range = {end_, gzip->length, plainLength, gzip->crc, 0};
        end_ += gzip->length;
        return true;
    }
    // Writes the header and seals the file; the snapshot, or an invalid descriptor.
    net::UniqueFd seal(double time) {
        std::memcpy(header_.magic, kMagic, sizeof kMagic);
        header_.time = time;
        header_.bodies = kSnapshotBodies;
        if (!writeAt(fd_.get(), &header_, sizeof header_, 0) ||
            ::fcntl(fd_.get(), F_ADD_SEALS, kSeals) != 0)
            return net::UniqueFd();
        return std::move(fd_);
    }
    const Range& range(SnapshotBody body) const { return header_.body[static_cast<size_t>(body)]; }
    void setBody(SnapshotBody body, const Range& range) {
        header_.body[static_cast<size_t>(body)] = range;
    }
    // Copies an extent of another file to the end of this one.
    bool append(const SnapshotExtent& extent) {
        if (!copyRange(extent.fd, extent.offset, fd_.get(), end_, extent.length)) return false;
        end_ += extent.length;
        return true;
    }
    bool appendBytes(const void* data, size_t length) {
        if (!writeAt(fd_.get(), data, length, static_cast<off_t>(end_))) return false;
        end_ += length;
        return true;
    }

  private:
    net::UniqueFd fd_;
    Header header_{};
    uint64_t end_ = sizeof(Header);
};

}  // namespace

net::UniqueFd snapshotCreate(double time, const SnapshotRender& devices,
                             const SnapshotRender& metrics) {
    SnapshotFile file;
    if (!file.valid() || !file.write(SnapshotBody::Devices, devices)) return net::UniqueFd();
    // Compressed once here, for every client that asks: the device list on a thread of its
    // own (into a memory file of its own) while the exposition is rendered, then the
    // exposition straight behind the texts. A body that cannot be compressed is left empty,
    // and its clients get the plain text.
    const Range plain = file.range(SnapshotBody::Devices);
    net::UniqueFd devicesGzipFile(::memfd_create("rigwarden-gzip", MFD_CLOEXEC));
    std::optional<OpenGzip> devicesGzip;
    auto compressDevices = [&] {
        if (devicesGzipFile.valid())
            devicesGzip = gzipRange(file.fd(), plain.offset, plain.length, kDevicesGzipLevel,
                                    devicesGzipFile.get(), 0);
    };
    std::thread beside;
    try {
        beside = std::thread(compressDevices);
    } catch (const std::system_error&) {
        compressDevices();
    }
    bool written = file.write(SnapshotBody::Metrics, metrics);
    if (beside.joinable()) beside.join();
    if (!written) return net::UniqueFd();
    const Range text = file.range(SnapshotBody::Metrics);
    uint64_t at = file.end();
    auto metricsGzip =
        gzipRange(file.fd(), text.offset, text.length, kMetricsGzipLevel, file.fd(), at);
    if (!file.addGzip(SnapshotBody::MetricsGzip, SnapshotBody::Metrics, metricsGzip, file.fd(),
                      at) ||
        !file.addGzip(SnapshotBody::DevicesGzip, SnapshotBody::Devices, devicesGzip,
                      devicesGzipFile.get(), 0))
        return net::UniqueFd();
    // Made whole, the exposition has no pieces to serve apart.
    file.setBody(SnapshotBody::MetricsIndex, {file.end(), 0, 0, 0, 0});
    return file.seal(time);
}

namespace {

// The gzip header of every gzip body: deflate, no name, no time, from Unix.
constexpr unsigned char kGzipHeader[kSnapshotGzipHeader] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Appends extents to the file at its end, neighbours in one file copied as one.
bool appendExtents(SnapshotFile& file, const std::vector<SnapshotExtent>& extents,
                   uint64_t& length) {
    length = 0;
    for (size_t i = 0; i < extents.size();) {
        SnapshotExtent run = extents[i];
        for (++i; i < extents.size() && extents[i].fd == run.fd &&
                  extents[i].offset == run.offset + run.length;
             ++i)
            run.length += extents[i].length;
        if (!file.append(run)) return false;
        length += run.length;
    }
    return true;
}

// The index as the snapshot keeps it: the two counts, the fleet's entry, then the entries.
std::string indexText(const SnapshotMetricsIndex& index) {
    if (index.entries.size() != index.families * (1 + index.groups)) return "";
    std::string out;
    out.append(reinterpret_cast<const char*>(&index.families), sizeof index.families);
    out.append(reinterpret_cast<const char*>(&index.groups), sizeof index.groups);
    out.append(reinterpret_cast<const char*>(&index.fleet), sizeof index.fleet);
    out.append(reinterpret_cast<const char*>(index.entries.data()),
               index.entries.size() * sizeof(SnapshotIndexEntry));
    return out;
}

uint64_t plainLength(const SnapshotText& text) {
    uint64_t length = 0;
    for (const SnapshotExtent& e : text.plain) length += e.length;
    return length;
}

}  // namespace

net::UniqueFd snapshotAssemble(double time, const SnapshotText& devices,
                               const SnapshotText& metrics, const SnapshotMetricsIndex& index,
                               SnapshotLayout* layout) {
    SnapshotFile file;
    if (!file.valid()) return net::UniqueFd();
    auto plain = [&](SnapshotBody body, const SnapshotText& text) {
        layout->offset[static_cast<size_t>(body)] = file.end();
        uint64_t length;
        if (!appendExtents(file, text.plain, length)) return false;
        file.setBody(body, {layout->offset[static_cast<size_t>(body)], length, 0, 0, 0});
        return true;
    };
    auto gzip = [&](SnapshotBody body, const SnapshotText& text) {
        uint64_t begin = file.end();
        layout->offset[static_cast<size_t>(body)] = begin;
        if (!text.compressed) {
            file.setBody(body, {begin, 0, plainLength(text), 0, 0});
            return true;
        }
        uint64_t length;
        if (!file.appendBytes(kGzipHeader, sizeof kGzipHeader) ||
            !appendExtents(file, text.deflate, length))
            return false;
        file.setBody(body, {begin, sizeof kGzipHeader + length, plainLength(text), text.crc, 0});
        return true;
    };
    if (!plain(SnapshotBody::Devices, devices) || !plain(SnapshotBody::Metrics, metrics) ||
        !gzip(SnapshotBody::DevicesGzip, devices) || !gzip(SnapshotBody::MetricsGzip, metrics))
        return net::UniqueFd();
    std::string indexBytes = indexText(index);
    uint64_t indexAt = file.end();
    layout->offset[static_cast<size_t>(SnapshotBody::MetricsIndex)] = indexAt;
    if (!file.appendBytes(indexBytes.data(), indexBytes.size())) return net::UniqueFd();
    file.setBody(SnapshotBody::MetricsIndex, {indexAt, indexBytes.size(), 0, 0, 0});
    return file.seal(time);
}

net::UniqueFd snapshotCreate(double time, std::string_view devicesJson,
                             std::string_view metricsText) {
    return snapshotCreate(
        time, [&](const TextSink& sink) { sink(devicesJson); },
        [&](const TextSink& sink) { sink(metricsText); });
}

bool snapshotIsValid(int fd) {
    return readHeader(fd).has_value();
}

std::optional<double> snapshotTime(int fd) {
    auto header = readHeader(fd);
    if (!header) return std::nullopt;
    return header->time;
}

void snapshotKeep(net::UniqueFd fd) {
    held = std::move(fd);
}

int snapshotHeld() {
    return held.get();
}

bool snapshotHasBody(int fd, SnapshotBody body) {
    auto header = readHeader(fd);
    return header && bodyRange(*header, body).second > 0;
}

bool snapshotCanEndGzip() {
    return dynlib::zlib() != nullptr;
}

bool snapshotSendGzip(int sock, int fd, SnapshotBody body, std::string_view tail) {
    auto header = readHeader(fd);
    if (!header) return false;
    const Range& range = header->body[static_cast<size_t>(body)];
    std::string ending = gzipEnding(range.crc, range.plainLength, tail);
    size_t sent = net::sendFileRange(sock, fd, static_cast<off_t>(range.offset), range.length);
    if (sent == range.length) net::writeAll(sock, ending.data(), ending.size());
    return true;
}

bool snapshotSend(int sock, int fd, SnapshotBody body) {
    auto header = readHeader(fd);
    if (!header) return false;
    auto [offset, length] = bodyRange(*header, body);
    net::sendFileRange(sock, fd, static_cast<off_t>(offset), static_cast<size_t>(length));
    return true;
}

std::optional<std::string> snapshotRead(int fd, SnapshotBody body) {
    auto header = readHeader(fd);
    if (!header) return std::nullopt;
    auto [offset, length] = bodyRange(*header, body);
    std::string text(static_cast<size_t>(length), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n =
            ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return text;
}

namespace {

// A part's pieces joined in order: neighbours in the file become one extent.
class PartBuilder {
  public:
    PartBuilder(const Range& plain, const Range& gzip) : plain_(plain), gzip_(gzip) {}
    // False when the entry lies outside the bodies.
    bool add(const SnapshotIndexEntry& e) {
        if (e.plainLength == 0) return true;
        if (e.plainAt > plain_.length || e.plainLength > plain_.length - e.plainAt) return false;
        join(part.plain, plain_.offset + e.plainAt, e.plainLength);
        if (gzip_.length > 0) {
            uint64_t deflateLength = gzip_.length - kSnapshotGzipHeader;
            if (gzip_.length < kSnapshotGzipHeader || e.deflateAt > deflateLength ||
                e.deflateLength > deflateLength - e.deflateAt)
                return false;
            join(part.deflate, gzip_.offset + kSnapshotGzipHeader + e.deflateAt, e.deflateLength);
            if (const dynlib::Zlib* zlib = dynlib::zlib())
                part.crc = static_cast<uint32_t>(
                    zlib->crc32_combine(part.crc, e.crc, static_cast<z_off_t>(e.plainLength)));
        }
        part.length += e.plainLength;
        return true;
    }
    SnapshotMetricsPart part;

  private:
    static void join(std::vector<std::pair<uint64_t, uint64_t>>& extents, uint64_t at,
                     uint64_t length) {
        if (!extents.empty() && extents.back().first + extents.back().second == at)
            extents.back().second += length;
        else
            extents.emplace_back(at, length);
    }
    Range plain_, gzip_;
};

}  // namespace

std::optional<SnapshotMetricsPart> snapshotMetricsPart(int fd, uint64_t part, uint64_t parts) {
    auto header = readHeader(fd);
    if (!header || part >= parts) return std::nullopt;
    const Range& plain = header->body[static_cast<size_t>(SnapshotBody::Metrics)];
    const Range& gzip = header->body[static_cast<size_t>(SnapshotBody::MetricsGzip)];
    const Range& index = header->body[static_cast<size_t>(SnapshotBody::MetricsIndex)];
    SnapshotMetricsPart whole;
    if (index.length == 0) {
        // Made whole: part 0 is the whole text, the others are empty.
        if (part > 0) return whole;
        if (plain.length > 0) whole.plain.emplace_back(plain.offset, plain.length);
        if (gzip.length > kSnapshotGzipHeader)
            whole.deflate.emplace_back(gzip.offset + kSnapshotGzipHeader,
                                       gzip.length - kSnapshotGzipHeader);
        whole.length = plain.length;
        whole.crc = gzip.crc;
        return whole;
    }
    SnapshotMetricsIndex read;
    constexpr uint64_t kCounts = 2 * sizeof(uint64_t);
    if (index.length < kCounts + sizeof(SnapshotIndexEntry) ||
        ::pread(fd, &read.families, sizeof read.families, static_cast<off_t>(index.offset)) !=
            sizeof read.families ||
        ::pread(fd, &read.groups, sizeof read.groups,
                static_cast<off_t>(index.offset + sizeof read.families)) != sizeof read.groups)
        return std::nullopt;
    uint64_t entries = index.length / sizeof(SnapshotIndexEntry);
    if (read.groups >= entries || read.families >= entries ||
        index.length !=
            kCounts + (1 + read.families * (1 + read.groups)) * sizeof(SnapshotIndexEntry))
        return std::nullopt;
    std::vector<SnapshotIndexEntry> table(1 + read.families * (1 + read.groups));
    size_t bytes = table.size() * sizeof(SnapshotIndexEntry);
    if (::pread(fd, table.data(), bytes, static_cast<off_t>(index.offset + kCounts)) !=
        static_cast<ssize_t>(bytes))
        return std::nullopt;
    // The part's share of the groups: contiguous, so that each family's samples of the part
    // lie together in the text.
    uint64_t first = read.groups * part / parts, last = read.groups * (part + 1) / parts;
    PartBuilder builder(plain, gzip);
    for (uint64_t f = 0; f < read.families; ++f) {
        const SnapshotIndexEntry* family = &table[1 + f * (1 + read.groups)];
        bool any = false;
        for (uint64_t g = first; g < last && !any; ++g) any = family[1 + g].plainLength > 0;
        if (!any) continue;
        if (!builder.add(family[0])) return std::nullopt;
        for (uint64_t g = first; g < last; ++g)
            if (!builder.add(family[1 + g])) return std::nullopt;
    }
    if (part == 0 && !builder.add(table[0])) return std::nullopt;
    return builder.part;
}

bool snapshotSendMetricsPart(int sock, int fd, uint64_t part, uint64_t parts, bool gzip,
                             std::string_view tail) {
    auto found = snapshotMetricsPart(fd, part, parts);
    if (!found) return false;
    // The gzip body's extents are only there when the snapshot has one.
    if (gzip && snapshotHasBody(fd, SnapshotBody::MetricsGzip)) {
        std::string ending = gzipEnding(found->crc, found->length, tail);
        if (ending.empty()) return true;
        if (!net::writeAll(sock, kGzipHeader, sizeof kGzipHeader)) return true;
        for (auto [offset, length] : found->deflate)
            if (net::sendFileRange(sock, fd, static_cast<off_t>(offset), length) != length)
                return true;
        net::writeAll(sock, ending.data(), ending.size());
        return true;
    }
    for (auto [offset, length] : found->plain)
        if (net::sendFileRange(sock, fd, static_cast<off_t>(offset), length) != length) return true;
    if (!tail.empty()) net::writeAll(sock, tail.data(), tail.size());
    return true;
}
