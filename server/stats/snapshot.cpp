#include "stats/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr char kMagic[8] = {'r', 'w', 's', 'n', 'a', 'p', '1', '\0'};
// Shrink, grow and write sealed, and the seals themselves: once published, nobody (not even
// the poller that made it) can change a byte a reader might be sending.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

struct Header {
    char magic[8];
    double time;
    uint64_t devicesOffset, devicesLength, metricsOffset, metricsLength;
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
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
    auto size = static_cast<uint64_t>(info.st_size);
    auto inside = [size](uint64_t offset, uint64_t length) {
        return offset >= sizeof(Header) && offset <= size && length <= size - offset;
    };
    if (!inside(header.devicesOffset, header.devicesLength) ||
        !inside(header.metricsOffset, header.metricsLength))
        return std::nullopt;
    return header;
}

std::pair<uint64_t, uint64_t> bodyRange(const Header& header, SnapshotBody body) {
    if (body == SnapshotBody::Devices) return {header.devicesOffset, header.devicesLength};
    return {header.metricsOffset, header.metricsLength};
}

}  // namespace

net::UniqueFd snapshotCreate(double time, std::string_view devicesJson,
                             std::string_view metricsText) {
    net::UniqueFd fd(::memfd_create("rigwarden-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return fd;
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.time = time;
    header.devicesOffset = sizeof header;
    header.devicesLength = devicesJson.size();
    header.metricsOffset = header.devicesOffset + header.devicesLength;
    header.metricsLength = metricsText.size();
    bool written = writeAt(fd.get(), &header, sizeof header, 0) &&
                   writeAt(fd.get(), devicesJson.data(), devicesJson.size(),
                           static_cast<off_t>(header.devicesOffset)) &&
                   writeAt(fd.get(), metricsText.data(), metricsText.size(),
                           static_cast<off_t>(header.metricsOffset));
    if (!written || ::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return net::UniqueFd();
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
