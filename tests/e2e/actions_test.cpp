// Actions on devices end to end: rigwarden with an operators file, minersim devices with and
// without write access in their access list, and what each side recorded: the response, the
// console's audit lines, the metric and the commands the devices were told.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "actions/action_run.h"
#include "harness.h"

using namespace harness;
using nlohmann::json;

namespace {

// Runs the real server against simulated devices and compares three accounts of each action: the
// HTTP response, the server's console and the file of commands the devices received. The Actions
// fixture carries most tests: start must come first, as it launches the devices and then the
// server; act posts a request and resultOf picks out its outcome. told and console then show what
// reached a device and what was logged. Tests of refusals end by checking that the devices were
// told nothing. The last tests cover a server without a usable operators file and one behind
// nginx.
const std::string kAliceToken = "alice-token-0123456789";
// A second operator, so that a refusal can be seen to name whoever acted before and not whoever is
// asking.
const std::string kBobToken = "bob-token-9876543210abc";

// Status stays 0 when the text does not begin with an HTTP/1.1 status line, so an empty reply
// fails a status check instead of passing for an answer.
struct Response {
    int status = 0;
    std::string head, body;
    std::vector<json> lines;  // the body's JSON lines
};

Response parseResponse(const std::string& text) {
    Response r;
    // rfind with position 0 is a "starts with" test. The prefix is 9 characters long, so atoi
    // starts at the code: "HTTP/1.1 429 ..." gives 429.
    r.status = text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0;
    r.head = text.substr(0, text.find("\r\n\r\n"));
    r.body = bodyOf(text);
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) r.lines.push_back(json::parse(line, nullptr, false));
    // Lines that are not JSON were parsed without exceptions and are kept as discarded values;
    // contains is false on them, so resultOf passes over them.
    return r;
}

std::string postRequest(const std::string& body, const std::string& token,
                        const std::string& extraHeaders = "") {
    // extraHeaders goes in between complete header lines, so each header in it must end with its
    // own CRLF.
    std::string request =
        "POST /api/actions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n" + extraHeaders;
    // An empty token leaves the header out altogether, which makes a missing token a different
    // case from a wrong one.
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    return request + "\r\n" + body;
}

// A fleet of minersim devices and rigwarden acting on them.
class Actions : public ::testing::Test {
  protected:
    // Devices "w1".."wN" give 127.0.0.1 write access, "ro" gives nobody write access.
    void start(int writable, const std::string& settings = "{}") {
        // The devices append every privileged command to this file, which told reads back.
        std::vector<std::string> simArgs = {"--actions", simDir.file("told")};
        std::string devices;
        // One round more than writable adds the read-only device: start(2) makes w1, w2 and ro,
        // start(0) only ro.
        for (int i = 1; i <= writable + 1; ++i) {
            std::string name = i <= writable ? "w" + std::to_string(i) : "ro";
            std::string address = freeDeviceAddress();
            addresses[name] = address;
            simArgs.push_back(address + ":4028" + (i <= writable ? "=allow=W:127.0.0.1" : ""));
            devices +=
                std::string(devices.empty() ? "" : ",") + "\"" + name + "\":" + deviceJson(address);
        }
        // The devices run before the server so that its first poll already finds them answering.
        sim = std::make_unique<MinerSim>(simArgs);
        opsDir.write("operators",
                     "# who may act\nalice " + kAliceToken + "\nbob " + kBobToken + "\n");
        // The server refuses an operators file that others can read, so the mode must be set
        // before it starts.
        chmod(opsDir.file("operators").c_str(), 0600);
        // settings is pasted in as raw JSON and must be a complete object; the default {} leaves
        // every action setting at the server's own value.
        std::string config = "{\"mode\":\"manual\",\"interval\":2,\"actions\":" + settings +
                             ",\"asics\":{" + devices + "}}";
        server = std::make_unique<Server>(
            ProcessOptions{}, std::vector<std::string>{"--operators", opsDir.file("operators")},
            ServerFiles{{{"asics.json", config}}});
        // Actions read the devices from the snapshot: wait for the first poll, which under the
        // sanitizers on a loaded machine has been seen to take longer than 15 s.
        ASSERT_TRUE(eventually(
            [&] {
                return httpGet(server->port, "/api/devices").find("\"state\":\"ok\"") !=
                       std::string::npos;
            },
            40s));
    }

    Response act(const json& body, const std::string& token = kAliceToken,
                 const std::string& extraHeaders = "") {
        return parseResponse(
            roundTrip(server->port, postRequest(body.dump(), token, extraHeaders)));
    }

    // The result line of a single-device request.
    json resultOf(const Response& r) {
        // Plan and summary lines have no "result" and are skipped. Without a result line the
        // returned null makes a comparison with "done" fail rather than crash.
        for (const json& line : r.lines)
            if (line.contains("result")) return line;
        return json();
    }

    std::string told() const { return readFile(simDir.file("told")); }
    // The output so far. Log lines can arrive after the response they belong to, so tests that
    // expect one wait with eventually.
    std::string console() const { return server->process->out(); }

    // Members are destroyed in reverse order: the server stops first, then the devices, and only
    // then do the directories they use go away.
    TempDir simDir, opsDir;
    std::map<std::string, std::string> addresses;
    std::unique_ptr<MinerSim> sim;
    std::unique_ptr<Server> server;
};

TEST_F(Actions, EveryActionReachesTheDeviceAndItsReplyDecides) {
    // Restart and reboot follow each other on the same device, so a spacing between them would
    // refuse the second; 0 switches it off and the cap of 100 is out of reach.
    start(1, R"({"restartSpacingSeconds":0,"restartsPerDay":100})");
    // command is the text the device must have received; status and message are what the result
    // line must quote from its reply.
    struct Case {
        json body;
        std::string command, status, message;
    };
    // Restart expects an empty status and message, yet still counts as done.
    const Case cases[] = {
        {{{"action", "restart"}, {"device", "w1"}}, "restart", "", ""},
        {{{"action", "reboot"}, {"device", "w1"}}, "ascset|0,reboot,0", "S", "ASC 0 set OK"},
        {{{"action", "locate-on"}, {"device", "w1"}}, "ascset|0,led,1-1", "S", "ASC 0 set OK"},
        {{{"action", "locate-off"}, {"device", "w1"}}, "ascset|0,led,1-0", "S", "ASC 0 set OK"},
        {{{"action", "switch-pool"}, {"device", "w1"}, {"argument", 1}},
         "switchpool|1",
         "S",
         "Switching to pool 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Response r = act(c.body);
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        json result = resultOf(r);
        EXPECT_EQ(result["result"], "done") << r.body;
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["message"], c.message);
        // The newline at the end makes the match cover the whole command: "switchpool|1" would
        // otherwise also be found in "switchpool|10".
        EXPECT_NE(told().find(addresses["w1"] + ":4028 127.0.0.1 write " + c.command + "\n"),
                  std::string::npos)
            << told();
    }
    // The switched pool is the active one at the next poll.
    EXPECT_TRUE(eventually(
        [&] {
            json devices = json::parse(bodyOf(httpGet(server->port, "/api/devices")));
            for (const json& d : devices["devices"])
                for (const json& p : d["pools"])
                    if (d["name"] == "w1" && p["index"] == 1 && p["active"] == true) return true;
            return false;
        },
        10s));
}

TEST_F(Actions, ADeviceThatGivesNoWriteAccessIsDeniedInWords) {
    start(0);
    json result = resultOf(act({{"action", "locate-on"}, {"device", "ro"}}));
    // "denied" means the device turned the command down; "refused", in other tests, means the
    // server never sent it.
    EXPECT_EQ(result["result"], "denied");
    EXPECT_EQ(result["reason"],
              "the device's API access list does not give rigwarden write access: add "
              "W:127.0.0.1");
    // The word denied stands in the access column of the device's record, which proves that the
    // command did arrive there.
    EXPECT_NE(told().find(" denied ascset|0,led,1-1"), std::string::npos) << told();
}

TEST_F(Actions, NoTokenOrAWrongOneGets401AndOneWarningWithoutTheToken) {
    start(1);
    const std::string wrong = "not-a-token-of-anyone-at-all";
    // The empty token comes first and sends no Authorization header at all. It is written as
    // std::string() so that both elements of the list have one type.
    for (const std::string& token : {std::string(), wrong}) {
        SCOPED_TRACE(token);
        Response r = act({{"action", "restart"}, {"device", "w1"}}, token);
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.head.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
    // Exactly two, one per request: both attempts are audited although neither client was
    // identified.
    EXPECT_TRUE(eventually([&] { return countOf(console(), "result=unauthorized") == 2; }));
    EXPECT_EQ(countOf(console(), "client=127.0.0.1 device=\"w1\" action=restart"), 2u);
    EXPECT_NE(console().find("reason=\"missing token\""), std::string::npos);
    EXPECT_NE(console().find("reason=\"wrong token\""), std::string::npos);
    // A mistyped token may be close to a real one, so the log must give the reason without the
    // text that was sent.
    EXPECT_EQ(console().find(wrong), std::string::npos);
    EXPECT_EQ(told(), "");
}

TEST_F(Actions, RepeatedWrongTokensFromOneAddressAreSlowedEvenForTheRightOne) {
    start(1);
    // Each failure past the free ones doubles the wait; soon it outlasts any machine's pause
    // between two requests.
    Response r;
    // Stops at the first 429. The bound of 12 turns a server that never slows anyone down into a
    // failure instead of an endless loop.
    for (int attempt = 0; attempt < 12 && r.status != 429; ++attempt)
        r = act({{"action", "restart"}, {"device", "w1"}}, "wrong-token-of-nobody-here");
    ASSERT_EQ(r.status, 429) << r.head;
    EXPECT_NE(r.head.find("Retry-After: "), std::string::npos);
    // The wait belongs to the address, so even a valid token gets 429 while it runs.
    EXPECT_EQ(act({{"action", "restart"}, {"device", "w1"}}).status, 429);
    EXPECT_EQ(told(), "");
}

TEST_F(Actions, BehindAProxyOnThisHostTheForwardedAddressIsAuditedAndSlowed) {
    start(1);
    // The last address is the one the nearest proxy added, and it is the one expected in the audit
    // line; those to its left can be made up by the client.
    const std::string forwarded = "X-Forwarded-For: 203.0.113.9, 192.0.2.7\r\n";
    Response r;
    for (int attempt = 0; attempt < 12 && r.status != 429; ++attempt)
        r = act({{"action", "locate-on"}, {"device", "w1"}}, "wrong-token-of-nobody-here",
                forwarded);
    ASSERT_EQ(r.status, 429);
    EXPECT_NE(console().find("client=192.0.2.7 proxy=127.0.0.1 device=\"w1\" action=locate-on"),
              std::string::npos)
        << console();
    // Someone else behind the same proxy, and the proxy's own address, are not slowed.
    EXPECT_EQ(resultOf(act({{"action", "locate-on"}, {"device", "w1"}}, kAliceToken,
                           "X-Forwarded-For: 192.0.2.8\r\n"))["result"],
              "done");
    EXPECT_EQ(resultOf(act({{"action", "locate-off"}, {"device", "w1"}}))["result"], "done");
}

TEST_F(Actions, RestartsAndReboots_OnePerDevicePerBoundAndADailyCap) {
    // 900 s is the "15 min" of the refusal below; the cap of 4 is high enough that only the
    // spacing can refuse here.
    start(2, R"({"restartSpacingSeconds":900,"restartsPerDay":4})");
    EXPECT_EQ(resultOf(act({{"action", "restart"}, {"device", "w1"}}))["result"], "done");
    // Restart and reboot share one bound, and it belongs to the device: bob is held up by what
    // alice did.
    for (const char* action : {"restart", "reboot"}) {
        json again = resultOf(act({{"action", action}, {"device", "w1"}}, kBobToken));
        EXPECT_EQ(again["result"], "refused") << action;
        EXPECT_NE(again["reason"].get<std::string>().find(
                      "by alice; at most one restart or reboot in 15 min"),
                  std::string::npos)
            << again;
    }
    // This must be counted before the locate-on below, which would add a second write line for w1.
    // One line shows that the two refused attempts were not sent.
    EXPECT_EQ(countOf(told(), addresses["w1"] + ":4028 127.0.0.1 write "), 1u) << told();
    // Other actions and other devices are not held up by it.
    EXPECT_EQ(resultOf(act({{"action", "locate-on"}, {"device", "w1"}}))["result"], "done");
    EXPECT_EQ(resultOf(act({{"action", "restart"}, {"device", "w2"}}))["result"], "done");
}

TEST_F(Actions, TheDailyCapHoldsWhenTheSpacingIsShort) {
    // With no spacing, only the cap is left to refuse: a restart and a reboot use up the 2, and
    // the third request is over it.
    start(1, R"({"restartSpacingSeconds":0,"restartsPerDay":2})");
    EXPECT_EQ(resultOf(act({{"action", "restart"}, {"device", "w1"}}))["result"], "done");
    EXPECT_EQ(resultOf(act({{"action", "reboot"}, {"device", "w1"}}))["result"], "done");
    json third = resultOf(act({{"action", "restart"}, {"device", "w1"}}));
    EXPECT_EQ(third["result"], "refused");
    EXPECT_EQ(third["reason"], "2 restarts or reboots in the last 24 h, the most allowed");
}

TEST_F(Actions, WhatTheDeviceCannotDoIsRefusedBeforeAnythingIsSent) {
    start(1);
    // The argument is a string here and a number in the first test; the request accepts both
    // forms.
    json pool = resultOf(act({{"action", "switch-pool"}, {"device", "w1"}, {"argument", "7"}}));
    EXPECT_EQ(pool["result"], "refused");
    EXPECT_NE(pool["reason"].get<std::string>().find("the device has no pool 7 (it has 0, 1"),
              std::string::npos);
    // An unknown device is answered with a result line as well, not with an HTTP error.
    json unknown = resultOf(act({{"action", "restart"}, {"device", "nowhere"}}));
    EXPECT_EQ(unknown["result"], "refused");
    struct Bad {
        json body;
        int status;
    };
    // Requests that make no sense in themselves fail as a whole with 400: an unknown action, no
    // device, no pool to switch to, and a spread beyond the limit.
    const Bad bad[] = {
        {{{"action", "format-disk"}, {"device", "w1"}}, 400},
        {{{"action", "restart"}}, 400},
        {{{"action", "switch-pool"}, {"device", "w1"}}, 400},
        {{{"action", "restart"}, {"device", "w1"}, {"spreadSeconds", 99999}}, 400},
    };
    for (const Bad& b : bad) EXPECT_EQ(act(b.body).status, b.status) << b.body;
    EXPECT_EQ(told(), "");
}

TEST_F(Actions, TheAuditLineAndTheMetricCountEveryAction) {
    start(1);
    act({{"action", "locate-on"}, {"device", "w1"}});
    act({{"action", "switch-pool"}, {"device", "w1"}, {"argument", "9"}});
    // The log writer and the history store are other processes: on a loaded machine either
    // may lag the responses by seconds.
    ASSERT_TRUE(eventually([&] { return countOf(console(), "] Action 20") == 2; }, 20s));
    EXPECT_NE(console().find(" operator=\"alice\" client=127.0.0.1 device=\"w1\" action=locate-on "
                             "argument=\"\" result=done reply=\"STATUS=S Msg=ASC 0 set OK\""),
              std::string::npos)
        << console();
    EXPECT_NE(console().find("action=switch-pool argument=\"9\" result=refused"),
              std::string::npos);
    // The history store keeps them as events, after the console's journal has rotated.
    json events;
    EXPECT_TRUE(eventually(
        [&] {
            // Parsed without exceptions because an early reply may not be usable yet; events lives
            // outside the lambda so that the checks below see the last one.
            events =
                json::parse(bodyOf(httpGet(server->port, "/api/events?device=w1")), nullptr, false);
            return events.is_object() && events["events"].size() >= 2;
        },
        20s))
        << console() << events.dump();
    ASSERT_TRUE(events.is_object());
    // Events come newest first, so the refused switch-pool, sent second, is at index 0. An
    // action's event has the operator in "from" and the outcome in "to".
    json newest = events["events"][0];
    EXPECT_EQ(newest["kind"], "action");
    EXPECT_EQ(newest["from"], "alice");
    EXPECT_EQ(newest["to"], "refused");
    EXPECT_NE(newest["reasons"].get<std::string>().find("action=switch-pool argument=\"9\""),
              std::string::npos)
        << newest;
    std::string metrics = bodyOf(httpGet(server->port, "/metrics"));
    EXPECT_EQ(
        metricSample(metrics, "rigwarden_actions_total{action=\"locate-on\",result=\"done\"}"), 1);
    EXPECT_EQ(
        metricSample(metrics, "rigwarden_actions_total{action=\"switch-pool\",result=\"refused\"}"),
        1);
}

TEST_F(Actions, ABatchListsItsDevicesInADryRunThenRunsStaggered) {
    start(3);
    // A spread of 2 s over three devices leaves two gaps of 1 s, so their turns come at 0, 1 and 2
    // s, as the plan must list them.
    json batch = {{"action", "locate-on"}, {"devices", {"w1", "w2", "w3"}}, {"spreadSeconds", 2}};
    json dry = batch;
    dry["dryRun"] = true;
    Response plan = act(dry);
    ASSERT_EQ(plan.status, 200);
    json listed = plan.lines.at(0)["plan"]["devices"];
    ASSERT_EQ(listed.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["device"], "w" + std::to_string(i + 1));
        EXPECT_EQ(listed[i]["state"], "ok");
        EXPECT_EQ(listed[i]["at"], static_cast<double>(i));
    }
    // Checked before the real run, since a dry run must leave the devices alone.
    EXPECT_EQ(told(), "");

    Response run = act(batch);
    std::vector<double> times;
    for (const json& line : run.lines)
        if (line.contains("result")) {
            EXPECT_EQ(line["result"], "done");
            times.push_back(line["time"]);
        }
    ASSERT_EQ(times.size(), 3u);
    // Each waited for its turn: the second a second after the first, the third two.
    EXPECT_GE(times[1] - times[0], 0.95);
    // Both bounds allow 0.05 s less than the planned 1 s and 2 s for timer inaccuracy; there is no
    // upper bound, as a loaded machine may be late.
    EXPECT_GE(times[2] - times[0], 1.95);
    EXPECT_EQ(run.lines.back()["summary"]["done"], 3);
}

TEST_F(Actions, TheLocateLedGoesOffByItselfAfterItsBound) {
    start(1, R"({"locateSeconds":1})");
    EXPECT_EQ(resultOf(act({{"action", "locate-on"}, {"device", "w1"}}))["result"], "done");
    // No request asks for this: the server sends the off command itself once locateSeconds has
    // passed.
    EXPECT_TRUE(
        eventually([&] { return told().find("write ascset|0,led,1-0") != std::string::npos; }, 10s))
        << told();
    // The automatic action is audited like an operator's, with rigwarden as operator and "-" for
    // the client it does not have.
    EXPECT_TRUE(eventually([&] {
        return console().find("operator=\"rigwarden\" client=- device=\"w1\" action=locate-off") !=
               std::string::npos;
    }));
}

TEST_F(Actions, OnlyAPostOfTheSameOriginIsAnAction) {
    start(1);
    std::string get = roundTrip(server->port, "GET /api/actions HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseResponse(get).status, 405);
    EXPECT_NE(get.find("Allow: POST"), std::string::npos);
    // A browser asks this before a cross-origin POST with a JSON body; without an
    // Access-Control-Allow header in the answer it does not send the POST.
    std::string preflight =
        roundTrip(server->port,
                  "OPTIONS /api/actions HTTP/1.1\r\nOrigin: http://other.example\r\n"
                  "Access-Control-Request-Method: POST\r\n\r\n");
    EXPECT_EQ(parseResponse(preflight).status, 405);
    EXPECT_EQ(preflight.find("Access-Control-Allow"), std::string::npos);
    // The token is valid, so the 403 can only come from the foreign Origin.
    Response other = act({{"action", "restart"}, {"device", "w1"}}, kAliceToken,
                         "Origin: http://other.example\r\n");
    EXPECT_EQ(other.status, 403);
    // One byte over the limit, with a valid token, so that size alone decides.
    std::string big = postRequest(std::string(kMaxActionBody + 1, ' '), kAliceToken);
    EXPECT_EQ(parseResponse(roundTrip(server->port, big)).status, 413);
    EXPECT_EQ(told(), "");
}

TEST(ActionsOff, WithoutAnOperatorsFileTheRouteIsAnyUnknownTarget) {
    Server server;
    std::string response =
        roundTrip(server.port, postRequest("{\"action\":\"restart\"}", kAliceToken));
    // The whole text is compared, so a 401 or any other hint that the action route exists would
    // fail.
    EXPECT_EQ(response, kJsonHead);
}

TEST(ActionsOff, AnOperatorsFileThatOthersCanReadIsRefusedAtTheStart) {
    TempDir ops;
    ops.write("operators", "alice " + kAliceToken + "\n");
    // 0640 lets the group read the file; its content is valid, so the mode is the only reason to
    // refuse it.
    chmod(ops.file("operators").c_str(), 0640);
    TempDir cwd;
    // The process is started directly because it is expected to exit. The lambda is called on the
    // spot to build options that differ only in the working directory.
    Process server({RIGWARDEN_BIN, "-p", "0", "--operators", ops.file("operators")}, [&] {
        ProcessOptions o;
        o.cwd = cwd.path();
        return o;
    }());
    EXPECT_EQ(server.wait(10s), 1);
    EXPECT_NE(server.out().find("[CRIT] Cannot use the operators file"), std::string::npos)
        << server.out();
    // The refusal must not print the content of the file it complains about.
    EXPECT_EQ(server.out().find(kAliceToken), std::string::npos);
}

}  // namespace

namespace {

// The shipped nginx example on loopback: its port, backend and files put in, nothing else.
std::string nginxSite(const TempDir& dir, int port, int backend) {
    std::string site = readFile(std::string(DEPLOY_DIR) + "/nginx-rigwarden.conf");
    // Searches from the beginning after each replacement, so the new text must not contain the old
    // one or the loop would not end.
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at;
        while ((at = site.find(from)) != std::string::npos) site.replace(at, from.size(), to);
    };
    replace("listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
    replace("127.0.0.1:9070", "127.0.0.1:" + std::to_string(backend));
    replace("/etc/ssl/certs/rigwarden.pem", dir.file("cert.pem"));
    replace("/etc/ssl/private/rigwarden.key", dir.file("key.pem"));
    replace("/etc/nginx/rigwarden.htpasswd", dir.file("htpasswd"));
    return site;
}

std::string curlStatus(const std::string& arguments) {
    // Prints the status code alone; curl gives 000 when it gets no HTTP response. The arguments
    // pass through a shell, so callers quote what needs it.
    return shellOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + arguments);
}

}  // namespace

TEST_F(Actions, TheNginxExampleAddsTlsAndAPasswordAndPassesActionsOn) {
    // Debian puts nginx in /usr/sbin, which an ordinary user's PATH may lack.
    std::string nginxPath = shellOutput("PATH=$PATH:/usr/sbin command -v nginx");
    // Drops the newline that the shell command prints after the path.
    if (!nginxPath.empty()) nginxPath.pop_back();
    if (nginxPath.empty() ||
        shellOutput("command -v openssl >/dev/null && command -v curl >/dev/null && echo y") !=
            "y\n")
        GTEST_SKIP() << "nginx, openssl or curl is missing";
    start(1);
    TempDir dir;
    // curl checks the certificate against the address in the URL, which needs the IP entry in
    // subjectAltName. The tmp directory is for nginx's temporary files.
    shellOutput("cd '" + dir.path() +
                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null && "
                "printf 'alice:%s\\n' \"$(openssl passwd -apr1 opensesame)\" > htpasswd && "
                "mkdir tmp");
    int port = freeLoopbackPort();
    dir.write("site.conf", nginxSite(dir, port, server->port));
    std::string d = dir.path();
    // Every path lies in the test's directory, so nginx runs without root. With daemon and
    // master_process off it stays a single foreground process that the test can stop.
    dir.write("nginx.conf", "pid " + d + "/nginx.pid;\nerror_log " + d +
                                "/error.log;\nmaster_process off;\ndaemon off;\nevents {}\nhttp {\n"
                                "access_log " +
                                d +
                                "/access.log;\n"
                                "client_body_temp_path " +
                                d + "/tmp/body;\nproxy_temp_path " + d +
                                "/tmp/proxy;\nfastcgi_temp_path " + d +
                                "/tmp/fastcgi;\n"
                                "uwsgi_temp_path " +
                                d + "/tmp/uwsgi;\nscgi_temp_path " + d + "/tmp/scgi;\ninclude " +
                                d + "/site.conf;\n}\n");
    // -e names the error log for messages that come before the configuration is read; it is the
    // file shown if nginx does not start listening.
    Process nginx({nginxPath, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    ASSERT_TRUE(eventually(
        [&] {
            int fd = connectTo(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        10s))
        << readFile(d + "/error.log");

    std::string base = "--cacert '" + d + "/cert.pem' https://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(curlStatus(base + "/"), "401");
    EXPECT_EQ(curlStatus("-u alice:wrong " + base + "/api/devices"), "401");
    EXPECT_EQ(curlStatus("-u alice:opensesame " + base + "/api/devices"), "200");
    // Plain HTTP sent to the TLS port is turned away by nginx with 400 and never gets as far as
    // the server.
    EXPECT_EQ(curlStatus("-k http://127.0.0.1:" + std::to_string(port) + "/"), "400");
    // The action route: the token is the lock, the page's Origin matches the Host passed on.
    std::string act = "-X POST -H 'Content-Type: application/json' -H 'Origin: https://127.0.0.1:" +
                      std::to_string(port) +
                      "' --data '{\"action\":\"locate-on\",\"device\":\"w1\"}' ";
    EXPECT_EQ(curlStatus(act + base + "/api/actions"), "401");
    // Only the token is sent, no password: Basic and Bearer use the same Authorization header, so
    // the action route has to work without nginx's password.
    std::string body = shellOutput("curl -s --max-time 20 -H 'Authorization: Bearer " +
                                   kAliceToken + "' " + act + base + "/api/actions");
    EXPECT_NE(body.find("\"result\":\"done\""), std::string::npos) << body;
    EXPECT_NE(told().find("write ascset|0,led,1-1"), std::string::npos);
}
