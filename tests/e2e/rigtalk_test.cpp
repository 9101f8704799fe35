// rigtalk against real peers: socat as an echo server, small peers of the test, minersim and
// rigwarden.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "harness.h"

using namespace harness;

namespace {

// Starts rigtalk as a child process against a local peer and compares its exit status and printed
// transcript with exact expected text. Most cases go through talk(), which feeds all input up
// front and returns the result; a few hold a Process open to watch output as it appears. Peers are
// either a scripted one-connection socket or socat echoing, and both must be listening before
// rigtalk starts. Expected transcripts are put together from the greeting here and the closing
// block built by summary().
const std::string kConnected = "Connected to the server!\n";

// The default of 0 seconds fits sessions that end at once; a test whose peer sleeps for a second
// or more passes the expected elapsed value.
std::string summary(int written, int read, int seconds = 0) {
    return "********Session********\nBytes written: " + std::to_string(written) +
           " Bytes read: " + std::to_string(read) + "\nElapsed time: " + std::to_string(seconds) +
           " secs\nConnection closed\n";
}

// A one-connection TCP peer on 127.0.0.1 that runs script on the accepted socket.
class Peer {
  public:
    // The zeroed port in addr lets the kernel choose a free one, which getsockname reads back.
    // Since listen comes before the thread starts, a client can connect as soon as the constructor
    // returns, even if accept has not run yet.
    explicit Peer(std::function<void(int)> script) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listenFd_, 4);
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // script is captured by copy because the constructor's parameter is gone while the thread
        // runs. Returning from script closes the connection, so a script must keep reading for as
        // long as the session should stay open.
        thread_ = std::thread([this, script] {
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd >= 0) script(fd);
            if (fd >= 0) close(fd);
        });
    }
    // The shutdown wakes an accept that no client reached, so join cannot wait on it. Closing
    // comes after join, as the thread still uses the descriptor. A script blocked in a read ends
    // when its client goes away.
    ~Peer() {
        shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        close(listenFd_);
    }
    int port = 0;

  private:
    int listenFd_;
    std::thread thread_;
};

// One recv gives whatever has arrived, perhaps part of a message; the result is empty both on
// close and on error. Scripts mostly use it to wait for the client's next move.
std::string readOnce(int fd) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct Talk {
    int status;
    std::string out, err;
};

// Closing standard input makes rigtalk see end of input after the last line, so a session ends
// even when input has no "exit".
Talk talk(const std::string& host, int port, const std::string& input) {
    Process p({RIGTALK_BIN, host, std::to_string(port)}, pipedStdin());
    p.writeIn(input);
    p.closeIn();
    int status = p.wait(20s);
    return {status, p.out(), p.err()};
}

// socat echoing every byte back, and recording it in a file.
class EchoServer {
  public:
    EchoServer() {
        port = freeLoopbackPort();
        // The doubled -d makes socat log the "listening on" notice awaited below; without that
        // wait rigtalk could be refused. With no fork option socat serves a single connection, so
        // each session needs its own EchoServer.
        process = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/socat", "-d", "-d",
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
            "SYSTEM:tee " + dir.file("received")});
        EXPECT_TRUE(process->waitForErr("listening on"));
    }
    std::string received() {
        // tee may write after rigtalk has exited, hence the polling. It stops at the first
        // non-empty content, so a caller expecting a long text has to poll for the size itself.
        eventually([&] { return !readFile(dir.file("received")).empty(); }, 2s);
        return readFile(dir.file("received"));
    }
    // Declared before process so that it is destroyed after it: socat's handle goes first, then
    // the directory its tee writes to.
    TempDir dir;
    int port = 0;
    std::unique_ptr<Process> process;
};

}  // namespace

TEST(Rigtalk, WrongArgumentCountIsAUsageError) {
    for (auto args : std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}, {"a", "1", "b"}}) {
        args.insert(args.begin(), RIGTALK_BIN);
        Process p(args);
        EXPECT_EQ(p.wait(), 2);
        EXPECT_TRUE(eventually([&] { return !p.err().empty(); }, 1s));
        EXPECT_EQ(p.err(), "Usage: ip_address port\n");
        EXPECT_EQ(p.out(), "");
    }
}

TEST(Rigtalk, UnreachableOrUnresolvableHostIsAConnectionFailure) {
    int holder;
    // holder stays open until the loop is done, so the port remains closed to connections for both
    // hosts.
    int port = closedLoopbackPort(&holder);
    for (const std::string host : {"127.0.0.1", "no..such..host"}) {
        Talk t = talk(host, port, "");
        EXPECT_EQ(t.status, 255) << host;
        EXPECT_EQ(t.out, "Error connecting to socket!\n") << host;
    }
    close(holder);
}

TEST(Rigtalk, EchoSessionsCountExactlyTheBytesSent) {
    struct Case {
        // output leaves out the greeting. In the first case "hello" counts 5 bytes each way, yet
        // the peer records 9, "helloexit", since the closing word is sent but not counted.
        std::string input, output, received;
    } cases[] = {
        {"hello\nexit\n", ">Awaiting server response...\nServer: hello\n>" + summary(5, 5),
         "helloexit"},
        // "exit" first: its 4 bytes go out uncounted and no reply is awaited.
        {"exit\n", ">" + summary(0, 0), "exit"},
    };
    for (const auto& c : cases) {
        EchoServer echo;
        Talk t = talk("127.0.0.1", echo.port, c.input);
        EXPECT_EQ(t.status, 0) << c.input;
        EXPECT_EQ(t.out, kConnected + c.output);
        EXPECT_EQ(echo.received(), c.received);
    }
}

TEST(Rigtalk, LongLinesGoOutWhole) {
    EchoServer echo;
    std::string line(3000, 'L');
    Talk t = talk("127.0.0.1", echo.port, line + "\nexit\n");
    EXPECT_EQ(t.status, 0);
    // The read count is left open because a 3000-byte echo may arrive in several pieces.
    EXPECT_NE(t.out.find("Bytes written: 3000 Bytes read: "), std::string::npos) << t.out;
    EXPECT_TRUE(eventually([&] { return echo.received().size() >= 3000; }));
    EXPECT_EQ(echo.received().substr(0, 3000), line);
}

TEST(Rigtalk, ServerSayingExitEndsTheSessionButExitWithNewlineDoesNot) {
    Peer peer([](int fd) {
        readOnce(fd);
        sendAll(fd, "exit\n");
        readOnce(fd);
        // The pause makes the elapsed time 1 second in the expected summary.
        std::this_thread::sleep_for(1300ms);
        sendAll(fd, "exit");
        // Holds the connection open, so the session ends because of the word "exit" and not
        // because of a close.
        readOnce(fd);
    });
    // The second line starts with a space, so it is sent as ordinary text: 3 + 5 = 8 bytes
    // written. The replies "exit\n" and "exit" make 5 + 4 = 9 read.
    Talk t = talk("127.0.0.1", peer.port, "one\n exit\n");
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, kConnected +
                         ">Awaiting server response...\nServer: exit\n\n"
                         ">Awaiting server response...\nServer has quit the session\n" +
                         summary(8, 9, 1));
}

TEST(Rigtalk, EmptyLineSendsNothingAndStillAwaitsAReply) {
    Peer peer([](int fd) {
        // The peer speaks without reading first, since an empty line gives it nothing to read.
        std::this_thread::sleep_for(300ms);
        sendAll(fd, "tick");
        readOnce(fd);
    });
    Talk t = talk("127.0.0.1", peer.port, "\nexit\n");
    EXPECT_EQ(t.out, kConnected + ">Awaiting server response...\nServer: tick\n>" + summary(0, 4));
}

TEST(Rigtalk, EndOfInputAndServerCloseEndTheSessionCleanly) {
    EchoServer echo;
    Talk eof = talk("127.0.0.1", echo.port, "abc\n");
    EXPECT_EQ(eof.status, 0);
    EXPECT_EQ(eof.out, kConnected + ">Awaiting server response...\nServer: abc\n>" + summary(3, 3));

    // Reading "hello" before closing matters: closing with unread data would reset the connection
    // instead of ending it normally. "more" is not sent, so 5 bytes are written.
    Peer closer([](int fd) { readOnce(fd); });
    Talk closed = talk("127.0.0.1", closer.port, "hello\nmore\n");
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.out,
              kConnected +
                  ">Awaiting server response...\nServer: \nServer closed the connection\n" +
                  summary(5, 0));
}

TEST(Rigtalk, ResetConnectionEndsWithStatusOneAndTheSummary) {
    Peer peer([](int fd) {
        readOnce(fd);
        sendAll(fd, "ok");
        // Takes "second" before the reset, so the failure hits the wait for a reply. That gives 5
        // + 6 = 11 bytes written and 2 read, with "third" unsent.
        readOnce(fd);
        linger hard{1, 0};  // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    Talk t = talk("127.0.0.1", peer.port, "first\nsecond\nthird\n");
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_NE(t.out.find("Server: ok\n"), std::string::npos);
    EXPECT_NE(t.out.find("Error reading from socket!\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Bytes written: 11 Bytes read: 2\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Connection closed\n"), std::string::npos);
}

TEST(Rigtalk, PromptIsShownBeforeInputIsAwaited) {
    EchoServer echo;
    Process p({RIGTALK_BIN, "127.0.0.1", std::to_string(echo.port)}, pipedStdin());
    // Nothing has been typed yet and input is still open, so the prompt can appear only if it is
    // flushed before the read.
    EXPECT_TRUE(p.waitForOut(kConnected + ">"));
    p.writeIn("ping\n");
    EXPECT_TRUE(p.waitForOut("Server: ping\n>"));
    p.closeIn();
    EXPECT_EQ(p.wait(), 0);
}

TEST(Rigtalk, TalksToMinersimAndRigwarden) {
    // The device port is fixed at 4028, so the test needs a loopback address of its own.
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    Talk device = talk(address, 4028, "summary\n");
    EXPECT_EQ(device.status, 0);
    // The typed line goes without its line end, so the device sees a valid command.
    EXPECT_NE(device.out.find("Server: STATUS=S,When="), std::string::npos) << device.out;
    EXPECT_NE(device.out.find("|SUMMARY,Elapsed="), std::string::npos);
    EXPECT_NE(device.out.find("Bytes written: 7 "), std::string::npos);

    Server server;
    Talk web = talk("127.0.0.1", server.port, "GET / HTTP/1.1\n");
    EXPECT_NE(web.out.find("Server: HTTP/1.1 200 Ok\r\n"), std::string::npos) << web.out;
}

TEST(Rigtalk, WaitingIsVisibleThroughAPipe) {
    Peer silent([](int fd) {
        readOnce(fd);
        // Blocks without replying until the SIGTERM below ends rigtalk, which also lets the peer's
        // thread finish.
        readOnce(fd);
    });
    Process p({RIGTALK_BIN, "127.0.0.1", std::to_string(silent.port)}, pipedStdin());
    p.writeIn("summary\n");
    // Standard output is a pipe here; the line must not sit in a buffer while rigtalk waits.
    EXPECT_TRUE(p.waitForOut(kConnected + ">Awaiting server response...\n", 3s)) << p.out();
    p.kill(SIGTERM);
}

TEST(Rigtalk, ASecondCommandToADeviceThatClosedAfterItsReplyEndsCleanly) {
    // The device closes after each reply; the second line must not be sent into that.
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    int failures = 0;
    // Whether the close arrives before the second line is handled depends on timing, so a single
    // run would prove little.
    for (int run = 0; run < 50; ++run) {
        Talk t = talk(address, 4028, "summary\nsummary\n");
        if (t.status != 0) ++failures;
        EXPECT_NE(t.out.find("Server closed the connection\n"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("to socket!"), std::string::npos) << t.out;
    }
    EXPECT_EQ(failures, 0) << "of 50 runs";
}

// A hostile reply: it retitles, clears and recolours a terminal, starts a CSI with the C1
// byte, and hides text behind a zero byte.
TEST(Rigtalk, ControlBytesAreShownEscapedOnATerminalAndKeptThroughAPipe) {
    // The literal is split after \x9b because a hex escape would swallow the following digit 1.
    // The bytes c2 9b are a C1 control in UTF-8, c3 a9 is a printable letter, and the later lone
    // 9b is not valid UTF-8.
    static const char kReply[] =
        "\x1b]0;owned\x07\x1b[2J\x1b[31mred\r\x7f\x01 \xc2\x9b"
        "1m caf\xc3\xa9 \x9b\tline\nnext\0hidden";
    // The explicit length keeps the text after the zero byte and drops the literal's own
    // terminator.
    const std::string reply(kReply, sizeof kReply - 1);
    auto serve = [&](int fd) {
        readOnce(fd);
        sendAll(fd, reply);
        readOnce(fd);
    };
    const std::string bytes = "Bytes written: 7 Bytes read: " + std::to_string(reply.size());

    Peer terminalPeer(serve);
    ProcessOptions terminal;
    terminal.pty = true;
    Process onTerminal({RIGTALK_BIN, "127.0.0.1", std::to_string(terminalPeer.port)}, terminal);
    ASSERT_TRUE(onTerminal.waitForOut("Connected to the server!"));
    onTerminal.writeIn("summary\nexit\n");
    ASSERT_TRUE(onTerminal.waitForOut("Connection closed"));
    // The terminal turns each line end into CR LF; what rigtalk wrote has LF alone.
    std::string shown = std::regex_replace(onTerminal.out(), std::regex("\r\n"), "\n");
    // Tab, newline and the accented letter pass unchanged, while the zero byte is shown and the
    // text behind it stays visible.
    EXPECT_NE(shown.find("Server: \\x1B]0;owned\\x07\\x1B[2J\\x1B[31mred\\r\\x7F\\x01 "
                         "\\xC2\\x9B1m caf\xc3\xa9 \\x9B\tline\nnext\\x00hidden\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_NE(shown.find(bytes), std::string::npos);

    Peer pipePeer(serve);
    Talk piped = talk("127.0.0.1", pipePeer.port, "summary\nexit\n");
    // Through a pipe the bytes are raw but printing stops at the zero byte; the read count still
    // covers the whole reply.
    EXPECT_EQ(piped.out, kConnected + ">Awaiting server response...\nServer: " +
                             reply.substr(0, reply.find('\0')) + "\n>" +
                             summary(7, static_cast<int>(reply.size())));
}
