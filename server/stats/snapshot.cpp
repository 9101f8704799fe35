#include "stats/snapshot.h"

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

struct Range {
    uint64_t offset, length;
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

// text gzip-compressed at level; nothing when zlib failed.
std::optional<std::string> gzipped(std::string_view text, int level) {
    z_stream z{};
    if (::deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out;
    int result = Z_OK;
    // zlib counts input in 32-bit units: a larger text is fed in parts.
    std::string_view rest = text;
    while (result == Z_OK || result == Z_BUF_ERROR) {
        if (z.avail_in == 0 && !rest.empty()) {
            size_t part = std::min<size_t>(rest.size(), 1u << 30);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
            z.avail_in = static_cast<uInt>(part);
            rest.remove_prefix(part);
        }
        size_t used = out.size();
        out.resize(used + kGzipChunk);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(kGzipChunk);
        result = ::deflate(&z, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
        out.resize(used + kGzipChunk - z.avail_out);
    }
    ::deflateEnd(&z);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

// Both texts compressed, side by side on a thread of their own when one can be made (each
// costs about a second per 100 MB), else one after the other.
std::pair<std::string, std::string> gzipBoth(std::string_view devices, std::string_view metrics) {
    std::pair<std::string, std::string> out;
    auto devicesPart = [&] { out.first = gzipped(devices, kDevicesGzipLevel).value_or(""); };
    std::thread beside;
    try {
        beside = std::thread(devicesPart);
    } catch (const std::system_error&) {
        devicesPart();
    }
    out.second = gzipped(metrics, kMetricsGzipLevel).value_or("");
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
    auto add = [&](SnapshotBody body, std::string_view text) {
        header.body[static_cast<size_t>(body)] = {end, text.size()};
        written = written && writeAt(fd.get(), text.data(), text.size(), static_cast<off_t>(end));
        end += text.size();
    };
    add(SnapshotBody::Devices, devicesJson);
    add(SnapshotBody::Metrics, metricsText);
    add(SnapshotBody::DevicesGzip, devicesGzip);
    add(SnapshotBody::MetricsGzip, metricsGzip);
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
