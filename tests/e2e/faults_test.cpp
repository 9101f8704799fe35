// Clients that misbehave: each ends its own child within the bounds, never the parent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "http/connection.h"

using namespace harness;

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(httpGet(server.port, "/"), kPageResponse);
        ASSERT_TRUE(eventually([&] { return childrenOf(pid()).empty(); }));
        descriptors = openDescriptors(pid());
    }
    void expectParentUnaffected(Millis bound) {
        EXPECT_TRUE(eventually([&] { return childrenOf(pid()).empty(); }, bound));
        EXPECT_EQ(openDescriptors(pid()), descriptors);
        EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    }
    pid_t pid() const { return server.process->pid(); }

    Server server;
    int descriptors = 0;
};

TEST_F(Faults, ResetInTheMiddleOfALargeFile) {
    server.put("big.js", std::string(1 << 20, 'z'));
    int fd = connectTo(server.port);
    sendAll(fd, "GET /big.js HTTP/1.1\r\n\r\n");
    char buf[8192];
    ASSERT_GT(recv(fd, buf, sizeof buf, MSG_WAITALL), 0);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    expectParentUnaffected(5s);
}

TEST_F(Faults, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
    server.put("huge.js", std::string(32 << 20, 'h'));
    int fd = connectTo(server.port);
    sendAll(fd, "GET /huge.js HTTP/1.1\r\n\r\n");
    // Another client is served while this one holds its child.
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    // The write bound without progress, then at most the lingering close.
    EXPECT_TRUE(eventually([&] { return childrenOf(pid()).empty(); },
                           kClientWriteTimeout + kLingerTimeout + 8s));
    close(fd);
    expectParentUnaffected(5s);
}

TEST_F(Faults, RequestSentByteByByteIsAnsweredFromTheFirstPiece) {
    int fd = connectTo(server.port);
    std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (char c : request) {
        ASSERT_TRUE(sendAll(fd, std::string(1, c)));
        std::this_thread::sleep_for(10ms);
    }
    std::string response = readUntilClose(fd, 10s);
    close(fd);
    // The one read sees "G" alone: an empty target, answered without a reset.
    EXPECT_EQ(response, kPageHead);
    expectParentUnaffected(5s);
}
