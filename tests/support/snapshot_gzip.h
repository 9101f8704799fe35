// What a client that accepts gzip receives of a snapshot's body or of a part of its exposition,
// and that text decompressed: shared by the tests of the snapshot and of its pieces.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <thread>

#include "poller/snapshot.h"

// text decompressed as a gzip stream; empty when it is none.
inline std::string gunzip(const std::string& text) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END && z.avail_in == 0 ? out : "";
}

// What send writes to a socket, as its peer receives it; send's answer is expected true.
inline std::string receivedFrom(const std::function<bool(int)>& send) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "";
    net::UniqueFd reader(pair[0]), writer(pair[1]);
    std::string received;
    std::thread receiving([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(reader.get(), buf, sizeof buf, 0)) > 0) received.append(buf, size_t(n));
    });
    EXPECT_TRUE(send(writer.get()));
    writer.reset();
    receiving.join();
    return received;
}

// What snapshotSendGzip sends of body with tail, as a client receives it.
inline std::string sentGzip(int fd, SnapshotBody body, const std::string& tail) {
    return receivedFrom([&](int sock) { return snapshotSendGzip(sock, fd, body, tail); });
}

// What snapshotSendMetricsPart sends of part of parts, plain or gzip, as a client receives it.
inline std::string sentPart(int fd, uint64_t part, uint64_t parts, bool gzip,
                            const std::string& tail) {
    return receivedFrom(
        [&](int sock) { return snapshotSendMetricsPart(sock, fd, part, parts, gzip, tail); });
}
