#include "poller/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr char kMagic[8] = {'r', 'w', 's', 'n', 'a', 'p', '2', '\0'};
// Shrink, grow and write sealed, and the seals themselves: once published, nobody (not even
// the poller that made it) can change a byte a reader might be sending.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// gzip levels by body: the device list's many distinct figures need level 4 to become 8
// times smaller; the exposition repeats its names sample after sample and is 13 times
// smaller at level 2 already, at more than twice level 4's speed.
constexpr int kDevicesGzipLevel = 4;
constexpr int kMetricsGzipLevel = 2;
// Compressed output grows by this much at a time.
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
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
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

// A gzip stream of text at level, without its end: a sync flush leaves it at a byte
// boundary, ready for more blocks. Nothing when zlib failed.
struct OpenGzip {
    std::string bytes;
    uint32_t crc = 0;
};
std::optional<OpenGzip> gzipOpen(std::string_view text, int level) {
    z_stream z{};
    if (::deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    OpenGzip out;
    int flush = Z_NO_FLUSH;
    bool ok = true;
    // zlib counts input in 32-bit units: a larger text is fed in parts.
    std::string_view rest = text;
    do {
        if (z.avail_in == 0 && !rest.empty()) {
            size_t part = std::min<size_t>(rest.size(), 1u << 30);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
            z.avail_in = static_cast<uInt>(part);
            rest.remove_prefix(part);
        }
        flush = rest.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        size_t used = out.bytes.size();
        out.bytes.resize(used + kGzipChunk);
        z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + used);
        z.avail_out = static_cast<uInt>(kGzipChunk);
        ok = ::deflate(&z, flush) != Z_STREAM_ERROR;
        out.bytes.resize(used + kGzipChunk - z.avail_out);
        // A flush is complete once it left room unused.
    } while (ok && !(flush == Z_SYNC_FLUSH && z.avail_out != 0));
    out.crc = static_cast<uint32_t>(z.adler);  // in gzip mode, the CRC-32 of the input
    ::deflateEnd(&z);
    if (!ok) return std::nullopt;
    return out;
}

void appendLittleEndian32(std::string& out, uint64_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The end of an open gzip stream that held length bytes of CRC crc: tail compressed as its
// final block, then the trailer over both. Empty when zlib failed.
std::string gzipEnding(uint32_t crc, uint64_t length, std::string_view tail) {
    z_stream z{};
    if (::deflateInit2(&z, kMetricsGzipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    std::string out(::deflateBound(&z, static_cast<uLong>(tail.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tail.data()));
    z.avail_in = static_cast<uInt>(tail.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    bool ended = ::deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    ::deflateEnd(&z);
    if (!ended) return "";
    auto tailBytes = reinterpret_cast<const Bytef*>(tail.data());
    uLong tailCrc = ::crc32(0, tailBytes, static_cast<uInt>(tail.size()));
    uLong whole = ::crc32_combine(crc, tailCrc, static_cast<z_off_t>(tail.size()));
    appendLittleEndian32(out, whole);
    appendLittleEndian32(out, length + tail.size());  // the length modulo 2^32, as gzip keeps it
    return out;
}

// Both texts compressed, side by side on a thread of their own when one can be made (each
// costs about a second per 100 MB), else one after the other.
std::pair<OpenGzip, OpenGzip> gzipBoth(std::string_view devices, std::string_view metrics) {
    std::pair<OpenGzip, OpenGzip> out;
    auto devicesPart = [&] {
        out.first = gzipOpen(devices, kDevicesGzipLevel).value_or(OpenGzip{});
    };
    std::thread beside;
    try {
        beside = std::thread(devicesPart);
    } catch (const std::system_error&) {
        devicesPart();
    }
    out.second = gzipOpen(metrics, kMetricsGzipLevel).value_or(OpenGzip{});
    if (beside.joinable()) beside.join();
    return out;
}

}  // namespace

net::UniqueFd snapshotCreate(double time, std::string_view devicesJson,
                             std::string_view metricsText) {
    // Compressed once here, for every client that asks; a body that cannot be compressed
    // is left empty, and its clients get the plain text.
    auto [devicesGzip, metricsGzip] = gzipBoth(devicesJson, metricsText);
    net::UniqueFd fd(::memfd_create("rigwarden-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return fd;
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.time = time;
    header.bodies = kSnapshotBodies;
    uint64_t end = sizeof header;
    bool written = writeAt(fd.get(), &header, sizeof header, 0);
    auto add = [&](SnapshotBody body, std::string_view text, std::string_view plain = {},
                   uint32_t crc = 0) {
        header.body[static_cast<size_t>(body)] = {end, text.size(), plain.size(), crc, 0};
        written = written && writeAt(fd.get(), text.data(), text.size(), static_cast<off_t>(end));
        end += text.size();
    };
    add(SnapshotBody::Devices, devicesJson);
    add(SnapshotBody::Metrics, metricsText);
    add(SnapshotBody::DevicesGzip, devicesGzip.bytes, devicesJson, devicesGzip.crc);
    add(SnapshotBody::MetricsGzip, metricsGzip.bytes, metricsText, metricsGzip.crc);
    if (!written || !writeAt(fd.get(), &header, sizeof header, 0) ||
        ::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0)
        return net::UniqueFd();
    return fd;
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
