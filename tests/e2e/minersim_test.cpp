// minersim speaks the devices' API as the devices do: fields, formats, joined commands, the
// fault modes, one connection at a time, and many addresses in one process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

// The parts come back in this order, one "CMD=name|" section per command, which is what part()
// cuts apart.
const std::string kJoined = "summary+estats+pools+version";

// One request per connection: the command goes out byte for byte, with no terminator added, and
// the reply is whatever arrives until the other side closes. The zero byte that ends a reply is
// still in the result, so callers that parse or match up to the end take it off first.
std::string ask(const std::string& address, const std::string& command) {
    int fd = connectTo(4028, address);
    sendAll(fd, command);
    std::string reply = readUntilClose(fd, 5s);
    close(fd);
    return reply;
}

// The part of a joined reply after "CMD=name|", up to the next command's part.
std::string part(const std::string& reply, const std::string& name) {
    size_t at = reply.find("CMD=" + name + "|");
    if (at == std::string::npos) return "";
    // Skips "CMD=" and "|", five characters around the name: for "summary" that is 12 in total.
    at += name.size() + 5;
    // The + 1 keeps the "|" that closes the section. For the last command the find gives npos; the
    // count is then still huge, since at is greater than zero, and substr clamps it to the end of
    // the reply.
    return reply.substr(at, reply.find("|CMD=", at) - at + 1);
}

// The value of key=value in a section, the first one given.
std::string field(const std::string& text, const std::string& key) {
    std::smatch m;
    // The key must start the text or follow a comma or bar, so "Accepted" does not match inside
    // "Difficulty Accepted". The characters %, ( and ) in a key are escaped: "Pool Stale%" becomes
    // "Pool Stale\%". Other regex characters in a key would keep their special meaning.
    std::regex pattern("(?:^|[,|])" + std::regex_replace(key, std::regex("[%()]"), "\\$&") +
                       "=([^,|]*)");
    return std::regex_search(text, m, pattern) ? m[1].str() : "";
}

double number(const std::string& text, const std::string& key) {
    // A missing field gives an empty string and so 0, the same as a field that really holds 0.
    return std::atof(field(text, key).c_str());
}

// What NAME[...] holds inside the MM ID0 value.
std::string bracketText(const std::string& text, const std::string& name) {
    std::smatch m;
    // The name must follow a space, or the "=" of "MM ID0=" for the first entry. That keeps a
    // short name from matching the tail of a longer one.
    bool found = std::regex_search(text, m, std::regex("[ =]" + name + "\\[([^\\]]*)\\]"));
    return found ? m[1].str() : "";
}

// The numbers of NAME[a b c].
std::vector<double> bracket(const std::string& text, const std::string& name) {
    std::vector<double> values;
    std::stringstream list(bracketText(text, name));
    // Stops at the first thing that is not a number; a missing name gives an empty list.
    for (double v; list >> v;) values.push_back(v);
    return values;
}

std::string summaryOf(const std::string& address) {
    // The length 8 takes in the literal's own terminating zero after the seven letters, so the
    // command is sent with a zero byte at its end.
    return ask(address, std::string("summary", 8));
}

// The keys of the text form's SUMMARY section, in order.
std::vector<std::string> textKeys(const std::string& reply) {
    // 9 is the length of "|SUMMARY,", so the section starts at its first key.
    std::string section = reply.substr(reply.find("|SUMMARY,") + 9);
    section = section.substr(0, section.find('|'));
    std::vector<std::string> keys;
    // A key is a run without commas or equals signs, so keys with spaces such as "MHS av" stay
    // whole.
    std::regex pair("([^,=]+)=[^,]*");
    for (std::sregex_iterator it(section.begin(), section.end(), pair), end; it != end; ++it)
        keys.push_back((*it)[1]);
    return keys;
}

// A connect that neither completes nor is refused within the wait.
bool connectStalls(const std::string& address, Millis wait) {
    // Non-blocking, so that connect returns at once and the wait is bounded by poll instead of the
    // kernel's own connect timeout.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4028);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    // The order matters: errno is read straight after connect, before another call can change it.
    // A poll result of 0 means the time ran out; a completed or a refused connect both wake poll
    // and give 1.
    bool stalls = rc != 0 && errno == EINPROGRESS && poll(&p, 1, int(wait.count())) == 0;
    close(fd);
    return stalls;
}

}  // namespace

TEST(MinerSim, TextAndJsonCarryTheSameFieldsInTheSameOrderAndFormats) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    std::string text = summaryOf(address);
    EXPECT_EQ(text.rfind("STATUS=S,When=", 0), 0u);
    EXPECT_EQ(text.back(), '\0');
    // A newline is not trimmed from the command: it becomes part of the name, which is then
    // unknown.
    EXPECT_NE(ask(address, "summary\n").find("Code=14,Msg=Invalid command"), std::string::npos);

    std::string raw = ask(address, R"({"command":"summary"})");
    raw.pop_back();  // the zero byte
    // ordered_json keeps the keys in the order of the document. The plain json type sorts them,
    // and the comparison with the text form's order would then fail or mean nothing.
    auto parsed = nlohmann::ordered_json::parse(raw);
    EXPECT_EQ(parsed["STATUS"][0]["STATUS"], "S");
    std::vector<std::string> jsonKeys;
    for (auto& [key, value] : parsed["SUMMARY"][0].items()) jsonKeys.push_back(key);
    std::vector<std::string> keys = textKeys(text);
    EXPECT_EQ(jsonKeys, keys);
    EXPECT_EQ(keys.size(), 29u);
    for (const char* key : {"Utility", "Best Share", "Difficulty Accepted", "Pool Stale%"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    // Hashrates with two decimals, difficulties with eight, as the devices write them.
    EXPECT_TRUE(std::regex_search(raw, std::regex(R"("MHS av":[0-9]+\.[0-9]{2},)"))) << raw;
    // Matched on the raw text, because parsing to a number would lose trailing zeros and with them
    // the count of decimals.
    EXPECT_TRUE(std::regex_search(raw, std::regex(R"("Difficulty Accepted":[0-9]+\.[0-9]{8},)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(,MHS av=[0-9]+\.[0-9]{2},)")));
}

TEST(MinerSim, JoinedCommandsAnswerEachInItsOwnPartWithFiguresThatAgree) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    // The unknown command at the end must get an error in its own part and leave the answers
    // before it untouched.
    std::string reply = ask(address, kJoined + "+nonsense");
    ASSERT_EQ(reply.back(), '\0');
    reply.pop_back();
    // regex_match has to cover the whole reply, so extra or misplaced sections fail too. The
    // pattern ends in a bar, which is why the zero byte was removed above.
    EXPECT_TRUE(std::regex_match(
        reply, std::regex("CMD=summary\\|STATUS=S,[^|]*\\|SUMMARY,[^|]*\\|"
                          "CMD=estats\\|STATUS=S,[^|]*\\|STATS=0,ID=AVA100,[^|]*\\|"
                          "CMD=pools\\|STATUS=S,[^|]*\\|(POOL=[0-9],[^|]*\\|){2,3}"
                          "CMD=version\\|STATUS=S,[^|]*\\|VERSION,[^|]*\\|"
                          "CMD=nonsense\\|STATUS=E,[^|]*Code=14,Msg=Invalid command,[^|]*\\|")))
        << reply.substr(0, 400);

    std::string summary = part(reply, "summary"), stats = part(reply, "estats");
    std::string pools = part(reply, "pools");
    EXPECT_GT(stats.size(), 7000u);  // a real device's estats is about 8 KB
    EXPECT_LT(stats.size(), 9500u);
    for (const char* name :
         {"Ver",    "DNA",     "Elapsed", "MW",     "LW",          "MH",    "HW",   "DH",
          "Temp",   "TMax",    "TAvg",    "Fan1",   "Fan4",        "FanR",  "Vo",   "PS",
          "GHSspd", "DHspd",   "GHSmm",   "GHSavg", "WU",          "Freq",  "PG",   "Led",
          "MGHS",   "MTmax",   "MTavg",   "TA",     "Core",        "PING",  "POWS", "HASH",
          "POOLS",  "SoftOFF", "ECHU",    "ECMM",   "SYSTEMSTATU", "BOOTBY"})
        EXPECT_FALSE(bracketText(stats, name).empty()) << name;
    EXPECT_NE(stats.find(" SYSTEMSTATU[Work: In Work, Hash Board: 3 ] "), std::string::npos);
    EXPECT_NE(stats.find("],MM Count=1,Smart Speed=1,"), std::string::npos);

    // Hardware errors are counted per nonce, shares at the pool's difficulty: the count is
    // far above the accepted shares' share that the device's own percentage gives.
    double hw = number(summary, "Hardware Errors"), accepted = number(summary, "Accepted");
    double diffAccepted = number(summary, "Difficulty Accepted");
    double diffRejected = number(summary, "Difficulty Rejected");
    double hwPercent = number(summary, "Device Hardware%");
    // The tolerance is just over half a unit of the fourth decimal, enough for a percentage
    // rounded to four places.
    EXPECT_NEAR(hwPercent, 100 * hw / (diffAccepted + diffRejected + hw), 0.00006);
    // Hardware errors against the plain count of accepted shares must come out more than a hundred
    // times the percentage the device reports.
    EXPECT_GT(100 * hw / accepted, 100 * hwPercent);
    EXPECT_NEAR(number(summary, "Device Rejected%"),
                100 * diffRejected / (diffAccepted + diffRejected), 0.00006);
    // Both commands were answered in one reply, so the two counts must be equal, not merely close.
    EXPECT_EQ(bracket(stats, "HW"), std::vector<double>{hw});

    std::vector<double> boards = bracket(stats, "MGHS"), hottest = bracket(stats, "MTmax");
    ASSERT_EQ(boards.size(), 3u);
    double sum = boards[0] + boards[1] + boards[2];
    // The boards' figures are a thousandth of the summary's unit, hence the factor 1000; the sum
    // may differ by 0.1% because of rounding.
    EXPECT_NEAR(sum * 1000, number(summary, "MHS 1m"), number(summary, "MHS 1m") * 0.001);
    EXPECT_EQ(bracket(stats, "TMax")[0], *std::max_element(hottest.begin(), hottest.end()));
    EXPECT_GT(bracket(stats, "PS")[4], 2000);  // the power in W of an 80 TH/s device

    EXPECT_EQ(field(pools, "Status"), "Alive");
    EXPECT_EQ(field(pools, "Stratum Active"), "true");
    // field() takes the first match, so this and the two checks above look at the first pool
    // listed.
    EXPECT_NEAR(number(pools, "Last Share Time"), number(summary, "When"), 31);
    // The MM ID0 value opens with "Ver[", four characters, and the 29 after it must be "1066-" and
    // the VERSION value, which makes that value 24 characters long.
    EXPECT_EQ("1066-" + field(part(reply, "version"), "VERSION"),
              field(stats, "MM ID0").substr(4, 29));

    // The same in the JSON form, each command's answer in an array under its name.
    std::string raw = ask(address, R"({"command":"summary+estats+nonsense"})");
    raw.pop_back();
    auto json = nlohmann::json::parse(raw);
    // This is a second request, made later, so the counter may have grown since the text reply but
    // not shrunk.
    EXPECT_GE(json["summary"][0]["SUMMARY"][0]["Accepted"].get<double>(), accepted);
    EXPECT_NE(json["estats"][0]["STATS"][0]["MM ID0"].get<std::string>().find(" MGHS["),
              std::string::npos);
    EXPECT_EQ(json["nonsense"][0]["STATUS"][0]["STATUS"], "E");

    // Values move with time: uptime and counters grow, the short window wanders.
    std::this_thread::sleep_for(1100ms);
    std::string again = ask(address, kJoined);
    std::string later = part(again, "summary"), laterStats = part(again, "estats");
    EXPECT_GT(number(later, "Elapsed"), number(summary, "Elapsed"));
    // Not strictly greater, since a second may pass without an accepted share.
    EXPECT_GE(number(later, "Difficulty Accepted"), diffAccepted);
    EXPECT_NE(field(later, "MHS 5s"), field(summary, "MHS 5s"));
    // estats moves with them, while its chips' voltages stay as the device measured them.
    EXPECT_GT(bracket(laterStats, "Elapsed"), bracket(stats, "Elapsed"));
    EXPECT_NE(bracketText(laterStats, "MGHS"), bracketText(stats, "MGHS"));
    EXPECT_EQ(bracketText(laterStats, "PVT_V2"), bracketText(stats, "PVT_V2"));
    // Without this count, the equality above would also hold if PVT_V2 were missing from both
    // replies, as two empty strings.
    EXPECT_EQ(bracket(laterStats, "PVT_V2").size(), 120u);
}

TEST(MinerSim, ModesShapeTheReplies) {
    struct Case {
        // modes is what follows "address:4028=" in minersim's argument, with several modes joined
        // by commas. present and absent are regular expressions; an empty present matches whatever
        // comes, and an empty absent is skipped.
        std::string modes, command, present, absent;
    };
    // The percentages are matched as text with a small margin: for rejects=10 the pattern takes
    // values from 9.95 up to just under 10.05, so the counters behind them need not divide evenly.
    const std::vector<Case> cases = {
        {"hashing=0,window=30", "summary", ",MHS 30s=0.00,MHS 1m=0.00,", "MHS 5s"},
        {"rejects=10", "summary", "Device Rejected%=(9\\.9[5-9]|10\\.0[0-4])", ""},
        {"hwerrors=3", "summary", "Device Hardware%=(2\\.9[5-9]|3\\.0[0-4])", ""},
        {"status=I", "summary",
         "^STATUS=I,[^|]*Msg=Summary \\(restart scheduled\\),[^|]*\\|SUMMARY,", ""},
        {"status=W", "summary", "^STATUS=W,[^|]*Msg=Fan speed low,[^|]*\\|SUMMARY,", ""},
        {"status=E", "summary", "^STATUS=E,[^|]*Msg=Hash board 2 not responding,[^|]*\\|$",
         "SUMMARY"},
        {"hot", "estats", " TMax\\[97\\] .* FanR\\[100%\\] ", ""},
        {"fanstop", "estats", " Fan1\\[0\\] Fan2\\[[1-9][0-9]+\\] ", ""},
        {"boarddown", "estats", " MGHS\\[[1-9][0-9.]* 0\\.00 [1-9][0-9.]*\\] ", ""},
        {"boardmissing", "estats", " MGHS\\[[0-9.]+ [0-9.]+\\] .*Hash Board: 2 \\]", ""},
        {"psfault", "estats", " PS\\[2 [0-9]+ [0-9]+ [0-9]+ [1-9][0-9]+ [0-9]+\\] ", ""},
        {"deadpools", "pools", "Status=Dead", "Status=Alive|Stratum Active=true"},
        {"oldfirmware", "estats+version", " Tmax\\[[0-9]+\\] Tavg\\[[0-9]+\\] ",
         "TMax\\[|TAvg\\[|19101244"},
        {"deny=estats", kJoined,
         "\\|CMD=estats\\|STATUS=E,[^|]*Code=45,Msg=Access denied to 'estats' command,[^|]*\\|"
         "CMD=pools\\|STATUS=S,",
         "STATS=0"},
        {"noshare", "summary+pools", "", ""},
    };
    std::vector<std::string> args, addresses;
    for (const Case& c : cases) {
        addresses.push_back(freeDeviceAddress());
        args.push_back(addresses.back() + ":4028=" + c.modes);
    }
    // One process holds all the devices, each on its own address, so a mode that leaked from one
    // device to another would show up here.
    MinerSim sim(args);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string reply = ask(addresses[i], c.command);
        ASSERT_FALSE(reply.empty()) << c.modes;
        // Drops the zero byte, without which the pattern for status=E, anchored with "$" after the
        // last bar, would not match.
        reply.pop_back();
        EXPECT_TRUE(std::regex_search(reply, std::regex(c.present))) << c.modes << ": " << reply;
        if (!c.absent.empty()) {
            EXPECT_FALSE(std::regex_search(reply, std::regex(c.absent))) << c.modes;
        }
        if (c.modes == "noshare") {
            // The time of the reply comes from the first When, in the summary part, and the
            // share's time from the first pool. The expected age is an hour, give or take five
            // seconds.
            double since = number(reply, "When") - number(part(reply, "pools"), "Last Share Time");
            EXPECT_NEAR(since, 3600, 5);
        }
    }
}

TEST(MinerSim, BlackholeConnectsNeitherCompleteNorFail) {
    std::string hole = freeDeviceAddress(), beside = freeDeviceAddress();
    // Both addresses belong to one process, so the second request also shows that a blackhole does
    // not hold up its neighbour.
    MinerSim sim({hole + ":4028=blackhole", beside + ":4028"});
    // Waiting past the retransmission matters because a SYN lost just once would be made good by
    // the second one.
    EXPECT_TRUE(connectStalls(hole, 1500ms));  // past the first SYN retransmission
    EXPECT_NE(summaryOf(beside).find("STATUS=S"), std::string::npos);
}

TEST(MinerSim, ServesOneConnectionAtATimeUnlessParallel) {
    std::string serial = freeDeviceAddress(), parallel = freeDeviceAddress();
    MinerSim sim({serial + ":4028", parallel + ":4028=parallel"});
    for (const auto& [address, stalls] : {std::pair{serial, true}, std::pair{parallel, false}}) {
        int silent = connectTo(4028, address);  // connects and sends nothing
        // On the serial device this connect still succeeds: the kernel completes it and queues it
        // until the server accepts.
        int other = connectTo(4028, address);
        sendAll(other, std::string("summary", 8));
        std::string early = readUntilClose(other, 500ms);
        // Half a second without a byte counts as stalled; the parallel device must have begun its
        // answer within that time.
        EXPECT_EQ(early.empty(), stalls) << address;
        close(silent);
        if (stalls) {
            // Closing the silent connection frees the device, which then answers the request that
            // was already waiting; nothing is sent again.
            EXPECT_NE(readUntilClose(other, 5s).find("STATUS=S"), std::string::npos);
        }
        close(other);
    }
}

// One process, a few threads, a thousand devices all asked at once; the record names the
// device of every connection.
TEST(MinerSim, OneProcessServesAThousandAddressesAndRecordsEachConnection) {
    constexpr int kDevices = 1000;
    TempDir files;
    std::mt19937 random(std::random_device{}());
    std::unique_ptr<MinerSim> sim;
    std::string firstAddress;
    for (int attempt = 0; attempt < 5 && !sim; ++attempt) {
        // The second octet is 200 to 249, apart from the 150 to 199 that freeDemoNet draws from,
        // so the two kinds of test do not take each other's addresses.
        std::string net = "127." + std::to_string(200 + random() % 50) + ".";
        unsigned third = random() % 246;
        firstAddress = net + std::to_string(third) + ".1";
        // From x.1 to (x+3).232 is 3 * 256 + 231 + 1 = 1000 addresses. The third octet starts at
        // 245 at most, so it ends at 248 at most.
        std::string range = firstAddress + "-" + net + std::to_string(third + 3) + ".232:4028";
        try {
            sim = std::make_unique<MinerSim>(
                std::vector<std::string>{"--record", files.file("record"), range});
        } catch (const std::exception&) {  // a test beside this one holds one of them
        }
    }
    ASSERT_TRUE(sim) << "no free range of loopback addresses";
    // Kept in host byte order so that adding i carries from one octet to the next, as minersim's
    // range does.
    uint32_t first = ntohl(inet_addr(firstAddress.c_str()));
    auto addressOf = [&](int i) {
        in_addr a{htonl(first + static_cast<uint32_t>(i))};
        // inet_ntoa returns a static buffer that the next call overwrites, so the text is copied
        // at once.
        return std::string(inet_ntoa(a));
    };
    constexpr int kBatch = 250;  // below a default descriptor limit of 1024
    int answered = 0;
    for (int start = 0; start < kDevices; start += kBatch) {
        std::vector<int> fds;
        for (int i = start; i < start + kBatch; ++i) fds.push_back(connectTo(4028, addressOf(i)));
        // Separate loops for connecting, sending and reading keep the 250 connections of a batch
        // open at the same time; a single loop would ask the devices one after another.
        for (int fd : fds) sendAll(fd, "summary");
        for (int fd : fds) {
            answered += readUntilClose(fd, 5s).rfind("STATUS=S,", 0) == 0;
            close(fd);
        }
    }
    EXPECT_EQ(answered, kDevices);
    std::string status = readFile("/proc/" + std::to_string(sim->process->pid()) + "/status");
    // 8 is the length of "Threads:", and atoi skips the blank space after it. The bound of 9 fails
    // a server that spends a thread on each device or connection.
    EXPECT_LE(std::atoi(status.c_str() + status.find("Threads:") + 8), 9) << "a thread each?";
    // A second connection to the last address, counted below as 2.
    EXPECT_NE(summaryOf(addressOf(kDevices - 1)).find("STATUS=S"), std::string::npos);

    std::map<std::string, int> connections;
    std::stringstream lines(readFile(files.file("record")));
    for (std::string line; std::getline(lines, line);) {
        // The record writes two hex digits per byte, so 14 digits cover the seven letters of the
        // command. The zero byte that summaryOf adds lies beyond them and does not disturb the
        // comparison.
        EXPECT_EQ(line.substr(line.find(' ') + 1, 14), "73756d6d617279") << line;
        ++connections[line.substr(0, line.find(' '))];
    }
    // Checked before the lookups below, because operator[] would add an entry for an address that
    // is missing.
    EXPECT_EQ(connections.size(), size_t{kDevices});
    EXPECT_EQ(connections[addressOf(0) + ":4028"], 1);
    EXPECT_EQ(connections[addressOf(kDevices - 1) + ":4028"], 2);
}

namespace {

// make demo's script, run from this build with its own folder, port and device addresses.
struct Demo {
    // Declared before process so that it is destroyed after it: members go in reverse order, and
    // the folder must outlast the script that uses it.
    TempDir dir;
    std::unique_ptr<Process> process;
    Demo(int port, const std::string& net) {
        std::string build = MINERSIM_BIN;
        build = build.substr(0, build.rfind('/'));
        ProcessOptions options;
        // The script gets a network and a folder of its own, so that demos running side by side do
        // not meet.
        options.env = {"DEMO_NET=" + net, "DEMO_DIR=" + dir.file("demo")};
        process = std::make_unique<Process>(
            std::vector<std::string>{"/bin/bash", std::string(DEPLOY_DIR) + "/../scripts/demo.sh",
                                     build, std::to_string(port)},
            options);
    }
    // Whether anything the demo started still runs: it shares the script's process group.
    // Whether anything of the demo's process group still runs (its last processes may take a
    // moment to end after the script's own exit).
    bool leftovers() const { return ::kill(-process->pid(), 0) == 0; }
};

std::string freeDemoNet() {
    // Static, so the generator is seeded once and later calls go on with its sequence.
    static std::mt19937 random(std::random_device{}());
    // Gives the first three octets; the last one is added by whoever uses the network.
    return "127." + std::to_string(150 + random() % 50) + "." + std::to_string(random() % 250);
}

// A socket listening on a free loopback port; closed with the returned holder.
int listeningPort(int* holder) {
    *holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t length = sizeof addr;
    // The port in addr is still zero, which asks the kernel for a free one; getsockname below
    // reads back which it chose.
    bind(*holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(*holder, 4);
    getsockname(*holder, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(Demo, TakenPortOrAddressEndsWithAMessageAndStatusOne) {
    int listening = -1, bound = -1;
    // Two kinds of occupied port: the first has a listener that accepts connections, the second is
    // bound but refuses them.
    int taken = listeningPort(&listening), unlistened = closedLoopbackPort(&bound);
    std::string net = freeDemoNet();
    {
        std::string occupied = net + ".2";
        MinerSim holder({occupied + ":4028"});  // one of the demo's addresses
        struct Case {
            int port;
            std::string message;
        };
        // The address is held in both cases, yet the first must complain about the port, so a
        // taken port is reported even when the devices could not start either.
        for (const Case& c : {Case{taken, "port " + std::to_string(taken) + " is taken"},
                              Case{freeLoopbackPort(), "the simulated devices could not start"}}) {
            Demo demo(c.port, net);
            EXPECT_EQ(demo.process->wait(20s), 1) << c.message;
            EXPECT_NE(demo.process->err().find("make demo: " + c.message), std::string::npos)
                << demo.process->err();
            // The group may outlive the script's exit for a moment, hence the wait instead of a
            // single look.
            EXPECT_TRUE(eventually([&] { return !demo.leftovers(); }, 3s));
        }
    }
    // rigwarden cannot bind a port that another socket holds without listening on it.
    Demo demo(unlistened, freeDemoNet());
    EXPECT_EQ(demo.process->wait(20s), 1);
    // Matches up to the word "status" and leaves the number open.
    EXPECT_NE(demo.process->err().find("make demo: rigwarden ended with status"), std::string::npos)
        << demo.process->err();
    EXPECT_TRUE(eventually([&] { return !demo.leftovers(); }, 3s));
    close(listening);
    close(bound);
}

TEST(Demo, InterruptStopsEverythingAndEndsWithStatusZero) {
    Demo demo(freeLoopbackPort(), freeDemoNet());
    // The interrupt must find a demo that is fully up; sent earlier, it would test a half-started
    // one.
    ASSERT_TRUE(demo.process->waitForOut("HTTP server started on", 20s)) << demo.process->err();
    std::string config = readFile(demo.dir.file("demo/asics.json"));
    auto devices = nlohmann::json::parse(config)["asics"];
    EXPECT_EQ(devices["north-r1-03"]["site"], "north");
    EXPECT_EQ(devices["south-r2-01"]["rack"], "r2");
    ::kill(-demo.process->pid(), SIGINT);  // as Ctrl-C reaches the terminal's foreground group
    EXPECT_EQ(demo.process->wait(10s), 0) << demo.process->err();
    EXPECT_TRUE(eventually([&] { return !demo.leftovers(); }, 5s));
    // An interrupt is a normal end, so the script must not print a message of the kind it gives on
    // failure.
    EXPECT_EQ(demo.process->err().find("make demo:"), std::string::npos) << demo.process->err();
}
