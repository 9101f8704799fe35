// The snapshot's memory file and the channel that carries it: what a reader gets is exactly
// what was written, and nothing can change it afterwards.
#include "poller/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <system_error>
#include <thread>

#include "snapshot_gzip.h"

namespace {

const std::string kDevices = "{\"time\":1766239200.5,\"devices\":[]}";
const std::string kMetrics = "rigwarden_config_valid 1\n";

std::string receiveAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) text.append(buf, size_t(n));
    return text;
}

}  // namespace

TEST(Snapshot, EachBodyIsAlsoSentAsOneGzipStreamWithWhatFollowsIt) {
    // Empty, small, and a large text that the compressor takes in many pieces; with and
    // without text that follows the body.
    std::string large;
    for (int i = 0; large.size() < 3'000'000; ++i)
        large += "rigwarden_device_up{device=\"rig" + std::to_string(i) + "\"} 1\n";
    for (const std::string& metrics : {std::string(), kMetrics, large})
        for (const std::string& tail : {std::string(), std::string("# TYPE x counter\nx 3\n")}) {
            net::UniqueFd fd = snapshotCreate(2, kDevices, metrics);
            ASSERT_TRUE(fd.valid());
            EXPECT_TRUE(snapshotHasBody(fd.get(), SnapshotBody::MetricsGzip));
            EXPECT_EQ(gunzip(sentGzip(fd.get(), SnapshotBody::DevicesGzip, tail)), kDevices + tail);
            std::string compressed = sentGzip(fd.get(), SnapshotBody::MetricsGzip, tail);
            EXPECT_EQ(gunzip(compressed), metrics + tail) << metrics.size();
            if (metrics.size() > 1000) {
                EXPECT_LT(compressed.size() * 8, metrics.size());
            }
            EXPECT_EQ(snapshotRead(fd.get(), SnapshotBody::Metrics), metrics);
        }
}

TEST(Snapshot, AnExpositionMadeWholeIsAllPartZeros) {
    // Without pieces to tell its devices apart, part 0 holds every series and the other parts
    // none, so that the parts together still hold each once.
    net::UniqueFd fd = snapshotCreate(2, kDevices, kMetrics);
    const std::string tail = "# TYPE x counter\nx 3\n";
    for (bool gzip : {false, true}) {
        auto read = [&](const std::string& sent) { return gzip ? gunzip(sent) : sent; };
        EXPECT_EQ(read(sentPart(fd.get(), 0, 4, gzip, tail)), kMetrics + tail) << gzip;
        EXPECT_EQ(read(sentPart(fd.get(), 3, 4, gzip, "")), "") << gzip;
    }
    EXPECT_FALSE(snapshotMetricsPart(fd.get(), 4, 4));
    EXPECT_FALSE(snapshotMetricsPart(-1, 0, 1));
}

TEST(Snapshot, TextsRenderedInPiecesAreWrittenWholeAndARenderThatFailsPublishesNothing) {
    // Many pieces of uneven sizes, some empty: each body reads back as their join, and its
    // gzip form as the same text.
    std::string devices, metrics;
    auto pieces = [](std::string& whole, char letter) {
        return [&whole, letter](const TextSink& sink) {
            for (size_t i = 0; i < 4000; ++i) {
                std::string piece(i % 7 == 0 ? 0 : i % 1000, static_cast<char>(letter + i % 3));
                whole += piece;
                sink(piece);
            }
        };
    };
    net::UniqueFd fd = snapshotCreate(3, pieces(devices, 'a'), pieces(metrics, 'x'));
    ASSERT_TRUE(fd.valid());
    EXPECT_GT(metrics.size(), 1'000'000u);
    EXPECT_EQ(snapshotRead(fd.get(), SnapshotBody::Devices), devices);
    EXPECT_EQ(snapshotRead(fd.get(), SnapshotBody::Metrics), metrics);
    EXPECT_EQ(gunzip(sentGzip(fd.get(), SnapshotBody::DevicesGzip, "")), devices);
    EXPECT_EQ(gunzip(sentGzip(fd.get(), SnapshotBody::MetricsGzip, "")), metrics);
    // A render that fails halfway (a spill that cannot be read back) would leave a text with
    // a hole: no snapshot at all, so the last whole one stays served.
    auto failing = [](const TextSink& sink) {
        sink("rigwarden_device_up 1\n");
        throw std::system_error(EIO, std::generic_category());
    };
    auto fine = [](const TextSink& sink) { sink("{}"); };
    EXPECT_FALSE(snapshotCreate(4, fine, failing).valid());
    EXPECT_FALSE(snapshotCreate(4, failing, fine).valid());
}

TEST(Snapshot, ReadsBackEachBodyAndItsTime) {
    net::UniqueFd fd = snapshotCreate(1766239200.5, kDevices, kMetrics);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(snapshotTime(fd.get()), 1766239200.5);
    EXPECT_EQ(snapshotRead(fd.get(), SnapshotBody::Devices), kDevices);
    EXPECT_EQ(snapshotRead(fd.get(), SnapshotBody::Metrics), kMetrics);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    net::UniqueFd reader(pair[0]), writer(pair[1]);
    EXPECT_TRUE(snapshotSend(writer.get(), fd.get(), SnapshotBody::Metrics));
    EXPECT_EQ(receiveAll(reader.get()), kMetrics);
    EXPECT_TRUE(snapshotSend(writer.get(), fd.get(), SnapshotBody::Devices));
    EXPECT_EQ(receiveAll(reader.get()), kDevices);
}

TEST(Snapshot, NothingCanChangeAPublishedOne) {
    net::UniqueFd fd = snapshotCreate(1, kDevices, kMetrics);
    ASSERT_TRUE(fd.valid());
    EXPECT_LT(::pwrite(fd.get(), "X", 1, 40), 0);
    EXPECT_NE(::ftruncate(fd.get(), 10), 0);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_WRITE, MAP_SHARED, fd.get(), 0), MAP_FAILED);
    EXPECT_EQ(snapshotRead(fd.get(), SnapshotBody::Devices), kDevices);
}

TEST(Snapshot, AnythingElseIsNoSnapshot) {
    // The same bytes in a file that is not sealed, a cut header, a pipe, no descriptor.
    net::UniqueFd source = snapshotCreate(1, kDevices, kMetrics);
    std::string bytes(4096, '\0');
    ssize_t size = ::pread(source.get(), bytes.data(), bytes.size(), 0);
    ASSERT_GT(size, 0);
    net::UniqueFd unsealed(::memfd_create("copy", MFD_CLOEXEC));
    ASSERT_EQ(::pwrite(unsealed.get(), bytes.data(), size_t(size), 0), size);
    net::UniqueFd cut(::memfd_create("cut", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::pwrite(cut.get(), bytes.data(), 20, 0), 20);
    ::fcntl(cut.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    net::UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
    for (int fd : {unsealed.get(), cut.get(), pipeRead.get(), -1}) {
        EXPECT_FALSE(snapshotIsValid(fd)) << fd;
        EXPECT_FALSE(snapshotRead(fd, SnapshotBody::Devices)) << fd;
        EXPECT_FALSE(snapshotSend(pipeWrite.get(), fd, SnapshotBody::Devices)) << fd;
    }
}

TEST(Snapshot, TheChannelCarriesTheDescriptorAndTellsAClosedPeer) {
    net::UniqueFd parent, poller;
    ASSERT_TRUE(net::seqpacketPair(&parent, &poller));
    bool closed = true;
    EXPECT_FALSE(net::receiveDescriptor(parent.get(), &closed).valid());
    EXPECT_FALSE(closed);  // nothing there yet, but the poller is
    net::UniqueFd fd = snapshotCreate(7, kDevices, kMetrics);
    ASSERT_TRUE(net::sendDescriptor(poller.get(), fd.get(), "s", 1));
    fd.reset();  // the receiver's copy is all that is left
    net::UniqueFd received = net::receiveDescriptor(parent.get(), &closed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(snapshotTime(received.get()), 7);
    poller.reset();
    EXPECT_FALSE(net::receiveDescriptor(parent.get(), &closed).valid());
    EXPECT_TRUE(closed);
}

TEST(Snapshot, AChannelNobodyReadsHoldsOnlyAFewAndNeverBlocks) {
    net::UniqueFd parent, poller;
    ASSERT_TRUE(net::seqpacketPair(&parent, &poller));
    net::setSendBuffer(poller.get(), 4096);
    net::UniqueFd fd = snapshotCreate(1, kDevices, kMetrics);
    int sent = 0;
    while (sent < 1000 && net::sendDescriptor(poller.get(), fd.get(), "s", 1)) ++sent;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, 16) << sent;
}
