// The pure helpers of the actions: the operators file's text and the token look-up, the
// request head, the reading of a device's reply to an action, and the guards' rules.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "actions/action_device.h"
#include "actions/action_state.h"
#include "actions/operators.h"
#include "http/request_head.h"

namespace {

// Each text goes through operatorsParse, and an empty error in the table stands for success.
// Sixteen characters is the shortest token accepted, which is the length of alice's.
TEST(Operators, TheFileNamesOperatorsOrSaysWhichLineIsWrong) {
    struct Case {
        std::string text;
        size_t operators;
        std::string error;
    };
    // In the first text the comment and the blank line are skipped, and leading blanks, the tab
    // and the trailing carriage return are not part of bob's fields, so two operators remain. Line
    // numbers in the errors count from 1.
    const Case cases[] = {
        {"alice 0123456789abcdef\n# bob\n\n  bob\tfedcba9876543210  \r\n", 2, ""},
        {"alice 0123456789abcdef", 1, ""},
        {"alice short\n", 0, "the token of line 1 is shorter than 16 characters"},
        {"alice 0123456789abcdef\nbob\n", 0, "line 2 is not \"NAME TOKEN\""},
        {"alice 0123456789abcdef extra\n", 0, "line 1 is not \"NAME TOKEN\""},
        {"# nobody\n", 0, "it names no operator"},
        {"", 0, "it names no operator"},
    };
    for (const Case& c : cases) {
        std::vector<Operator> ops;
        std::string error;
        bool ok = operatorsParse(c.text, &ops, &error);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // After a failure the count is taken as 0, so nothing is demanded of what operatorsParse
        // leaves in ops.
        EXPECT_EQ(ok ? ops.size() : 0u, c.operators) << c.text;
    }
}

TEST(Operators, ATokenNamesItsOperatorOnlyWhenWhole) {
    std::vector<Operator> ops = {{"alice", "0123456789abcdef"}, {"bob", "fedcba9876543210"}};
    EXPECT_EQ(operatorForToken(ops, "fedcba9876543210")->name, "bob");
    // In turn: no token, one character short, one too many, the last letter in the other case, and
    // a changed first character. A prefix must not match in either direction.
    for (const char* wrong :
         {"", "0123456789abcde", "0123456789abcdefg", "0123456789abcdeF", "x123456789abcdef"})
        EXPECT_EQ(operatorForToken(ops, wrong), nullptr) << wrong;
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
    // The view is four bytes long, the last a NUL: a comparison that stopped at the NUL would
    // wrongly find the two equal.
    EXPECT_FALSE(constantTimeEqual("abc", std::string_view("abc\0", 4)));
}

TEST(RequestHead, MethodHeadersLengthAndOrigin) {
    std::string head =
        "POST /api/actions HTTP/1.1\r\nhost: a:9070\r\nAUTHORIZATION:  Bearer  tok123 \r\n"
        "Content-Length: 42\r\nOrigin: http://a:9070\r\n\r\n";
    // The result is the offset just past the blank line, so the two body bytes are not counted;
    // without a blank line there is no value.
    EXPECT_EQ(requestHeadEnd(head + "{}"), head.size());
    EXPECT_FALSE(requestHeadEnd("POST / HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_EQ(requestMethod(head), "POST");
    EXPECT_EQ(*requestHeader(head, "Host"), "a:9070");
    EXPECT_EQ(bearerToken(*requestHeader(head, "authorization")), "tok123");
    EXPECT_FALSE(requestHeader(head, "Cookie"));
    // A field after the blank line belongs to the body and must not be found, also when the blank
    // line is made of bare line feeds, as in the next check.
    EXPECT_FALSE(requestHeader("GET / HTTP/1.1\r\n\r\nHost: body\r\n", "Host"));
    EXPECT_FALSE(requestHeader("GET / HTTP/1.1\n\nHost: body\r\n", "Host"));
    EXPECT_EQ(requestHeader("GET / HTTP/1.1\nX: a\nOrigin: http://b\r\n\r\n", "Origin"),
              "http://b");
    // Every field of a name, in order.
    size_t from = 0;
    // The cursor moves past each field found: the first call gives 1, the second skips B and gives
    // 3 despite the lower-case name and the missing space, and the third stops at the blank line
    // before the body's A.
    std::string twice = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na:3\r\n\r\nA: body\r\n";
    EXPECT_EQ(nextRequestHeader(twice, "A", from), "1");
    EXPECT_EQ(nextRequestHeader(twice, "A", from), "3");
    EXPECT_FALSE(nextRequestHeader(twice, "A", from));
    EXPECT_EQ(bearerToken("Basic YWxpY2U6cHc="), "");
    EXPECT_EQ(bearerToken("Bearer"), "");
    bool valid = false;
    EXPECT_EQ(contentLength(head, &valid), 42u);
    EXPECT_TRUE(valid);
    // valid is still true from the check above, so the first round also shows that contentLength
    // clears it. The last value is all digits and is refused for its size.
    for (const char* bad : {"-1", "4 2", "0x10", "", "9999999999"}) {
        contentLength(std::string("POST / HTTP/1.1\r\nContent-Length: ") + bad + "\r\n\r\n",
                      &valid);
        EXPECT_FALSE(valid) << bad;
    }
    // With several addresses the last entry counts, without the blanks around it.
    EXPECT_EQ(lastForwardedFor("203.0.113.9, 192.0.2.7 "), "192.0.2.7");
    EXPECT_EQ(lastForwardedFor("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(originHost("https://dash.example:8443"), "dash.example:8443");
    // Browsers send the word null for an origin that has no host to name, and it yields an empty
    // host.
    EXPECT_EQ(originHost("null"), "");
}

TEST(RequestHead, IfNoneMatchNamesTheTagWeaklyInAListOrByStar) {
    struct Case {
        const char* header;
        bool names;
    };
    // The W/ prefix makes no difference to the match, but the quoted text must agree in full: 1.50
    // is not 1.5, an unclosed quote names nothing, and a tag split over two list entries is not
    // joined.
    for (Case c : std::vector<Case>{{"W/\"1.5\"", true},
                                    {"\"1.5\"", true},
                                    {" \"0\" , W/\"1.5\" ", true},
                                    {"*", true},
                                    {"\"1.50\"", false},
                                    {"\"1.5", false},
                                    {"W/\"1.\", \"5\"", false},
                                    {"", false},
                                    {",", false}})
        EXPECT_EQ(ifNoneMatchNames(c.header, "W/\"1.5\""), c.names) << c.header;
    // With no current tag even the star matches nothing.
    EXPECT_FALSE(ifNoneMatchNames("*", ""));
}

TEST(ActionReply, EachFixtureReadsAsExpected) {
    std::ifstream in(std::string(FIXTURES_DIR) + "/action-replies.json");
    nlohmann::json cases = nlohmann::json::parse(in);
    // A fixture file cut down to an empty array would otherwise pass without checking a single
    // reply.
    ASSERT_GE(cases.size(), 8u);
    for (const nlohmann::json& c : cases) {
        SCOPED_TRACE(c["what"].get<std::string>());
        ActionKind kind;
        ASSERT_TRUE(actionByName(c["action"].get<std::string>(), &kind));
        const ActionWay* way = findActionWay(c["type"].get<std::string>(), kind);
        // This has to end the test on failure, since way is dereferenced below.
        ASSERT_NE(way, nullptr);
        std::string reply = c["reply"];
        EXPECT_EQ(actionResultName(judgeActionReply(*way, reply)), c["result"].get<std::string>());
        ReplyStatus status = readReplyStatus(reply);
        EXPECT_EQ(status.status, c["status"].get<std::string>());
        EXPECT_EQ(status.message, c["message"].get<std::string>());
    }
}

// One device's history is walked through on a clock passed in as t, so no real time elapses.
// guardRefusal only answers; guardReserve is what enters an action in the state.
TEST(ActionGuards, SpacingDailyCapAndTheirRelease) {
    ActionSettings settings;
    settings.restartSpacingSeconds = 900;
    settings.restartsPerDay = 2;
    nlohmann::json state = nlohmann::json::object();
    double t = 1766239100;
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::Restart, t, settings), "");
    guardReserve(state, "a", ActionKind::Restart, "alice", t);
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::Reboot, t + 60, settings),
              "restart 1 min ago by alice; at most one restart or reboot in 15 min");
    // Only restarts and reboots share the spacing, and each device has its own: locating "a" and
    // restarting "b" are both free after 60 s.
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::LocateOn, t + 60, settings), "");
    EXPECT_EQ(guardRefusal(state, "b", ActionKind::Restart, t + 60, settings), "");
    // The spacing ends exactly at 900 s, not one second later.
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::Restart, t + 900, settings), "");
    guardReserve(state, "a", ActionKind::Reboot, "bob", t + 900);
    // The latest action is 900 s old, so the spacing is met and only the cap of 2 a day can
    // refuse.
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::Restart, t + 1800, settings),
              "2 restarts or reboots in the last 24 h, the most allowed");
    // A day later the first no longer counts; a released one never did.
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::Restart, t + 86400 + 900, settings), "");
    // The time of the reservation picks the one to release. That leaves the entry at t alone, one
    // below the cap.
    guardRelease(state, "a", t + 900);
    EXPECT_EQ(guardRefusal(state, "a", ActionKind::Restart, t + 1800, settings), "");
    // The remaining entry is exactly 86400 s old here, and that age is already enough to be
    // dropped.
    statePrune(state, t + 86400);
    EXPECT_TRUE(state["disruptions"].empty());
}

TEST(ActionGuards, WrongTokensWaitLongerEachTimeAndARightOneClears) {
    nlohmann::json state = nlohmann::json::object();
    double t = 1000;
    // The wait is read before each failure is recorded, so it is 0 up to and including the last
    // free attempt. One failure more gives 1, the next 2, and the twenty after that reach the
    // ceiling.
    for (int i = 0; i < kFreeSignInFailures; ++i) {
        EXPECT_EQ(signInWait(state, "10.0.0.1", t), 0) << i;
        signInFailed(state, "10.0.0.1", t);
    }
    EXPECT_EQ(signInWait(state, "10.0.0.1", t), 1);
    EXPECT_EQ(signInWait(state, "10.0.0.2", t), 0);
    signInFailed(state, "10.0.0.1", t);
    EXPECT_EQ(signInWait(state, "10.0.0.1", t), 2);
    for (int i = 0; i < 20; ++i) signInFailed(state, "10.0.0.1", t);
    EXPECT_EQ(signInWait(state, "10.0.0.1", t), kMaxSignInWait);
    // Asking also marks the warning as given, so the second call for the same address answers
    // false.
    EXPECT_TRUE(signInWaitWarningDue(state, "10.0.0.1"));
    EXPECT_FALSE(signInWaitWarningDue(state, "10.0.0.1"));
    signInSucceeded(state, "10.0.0.1");
    EXPECT_EQ(signInWait(state, "10.0.0.1", t), 0);
}

TEST(ActionGuards, TheMetricWritesOnlyTheNamesRigwardenWrites) {
    nlohmann::json state = nlohmann::json::object();
    actionCounted(state, "restart", "done");
    actionCounted(state, "restart", "done");
    actionCounted(state, "other", "unauthorized");
    // These names are put into the state directly, past actionCounted. Written out, the quote
    // would end the label early and the line feed would break the sample's line, so neither may
    // appear in the text, even though reboot itself is a known action.
    state["counts"]["evil\"}"] = {{"done", 1}};
    state["counts"]["reboot"]["bad\nresult"] = 1;
    EXPECT_EQ(actionMetricsText(state),
              "# HELP rigwarden_actions_total Actions asked of devices, by action and result.\n"
              "# TYPE rigwarden_actions_total counter\n"
              "rigwarden_actions_total{action=\"other\",result=\"unauthorized\"} 1\n"
              "rigwarden_actions_total{action=\"restart\",result=\"done\"} 2\n");
    EXPECT_EQ(actionMetricsText(nlohmann::json::object()), "");
}

}  // namespace
