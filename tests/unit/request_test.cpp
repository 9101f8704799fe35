/*
 * Checks how a raw HTTP request is taken apart: its target, the content type chosen for it,
 * whether gzip may be sent, which part of the metrics is asked for, and the script path built from
 * it. Most tests run a table of inputs through one function and print the input when a row fails.
 * The target and path tests also pin the buffer limits, at the last length that fits and the first
 * that does not.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <string>

// Only a space ends a token. A tab therefore leaves "GET\t/x" as the first token and makes
// HTTP/1.1 the target, and a line end is carried along until the next space, as in "/\r\nHost:".
TEST(RequestTarget, SecondTokenSplitAtSpacesOnly) {
    struct Case {
        const char* request;
        const char* target;
    } cases[] = {
        {"GET /index.js HTTP/1.1\r\nHost: x\r\n\r\n", "/index.js"},
        {"   GET    /a   HTTP/1.1", "/a"},
        {"GET", ""},
        {"", ""},
        {"GET ", ""},
        {"GET /\r\nHost: x y", "/\r\nHost:"},
        {"GET\t/x HTTP/1.1", "HTTP/1.1"},
        {"POST /?q=1 HTTP/1.1", "/?q=1"},
    };
    for (const auto& c : cases) {
        char target[kTargetBufferSize];
        // A request without a second token is no failure: the result is still true and the target
        // is an empty string.
        EXPECT_TRUE(extractRequestTarget(target, sizeof target, requestTargetToken(c.request, " ")))
            << c.request;
        EXPECT_STREQ(target, c.target) << c.request;
    }
}

TEST(RequestTarget, LongTargetIsReportedAsCut) {
    std::string fits(1023, 'a'), tooLong(1024, 'b');
    char target[kTargetBufferSize];
    // The temporary request string lives until the end of this statement, so the token has to be
    // used up within it.
    EXPECT_TRUE(extractRequestTarget(target, sizeof target,
                                     requestTargetToken(("GET " + fits + " H").c_str(), " ")));
    EXPECT_EQ(std::string(target), fits);
    EXPECT_FALSE(extractRequestTarget(target, sizeof target,
                                      requestTargetToken(("GET " + tooLong).c_str(), " ")));
    // A cut target is still a terminated string of the first 1023 bytes, which leaves one byte of
    // 1024 for the zero.
    EXPECT_EQ(std::string(target), std::string(1023, 'b'));
    // The token itself keeps its full 1024 bytes; the limit applies when it is copied into the
    // buffer.
    EXPECT_EQ(requestTargetToken(("GET " + tooLong + " H").c_str(), " ").size(), 1024u);
}

// "/api/" counts at any place and needs both slashes, so "/api" is a page. ".js" need not end the
// target either: "/asics.json" is served as a script.
TEST(ContentType, ApiBeatsScriptBeatsPage) {
    EXPECT_EQ(contentTypeLine("/api/getstats"), kJsonContentType);
    EXPECT_EQ(contentTypeLine("/api/x.js"), kJsonContentType);
    EXPECT_EQ(contentTypeLine("/x/api/"), kJsonContentType);
    EXPECT_EQ(contentTypeLine("/index.js"), kScriptContentType);
    EXPECT_EQ(contentTypeLine("/asics.json"), kScriptContentType);
    EXPECT_EQ(contentTypeLine("/"), kPageContentType);
    EXPECT_EQ(contentTypeLine(""), kPageContentType);
    EXPECT_EQ(contentTypeLine("/api"), kPageContentType);
}

// A weight given to gzip by name overrides the wildcard, so "*, gzip;q=0" refuses it. Repeated
// headers count together, and a coding has to match as a whole name: "gzipx" does not.
TEST(AcceptEncoding, GzipOnlyWhenTheClientAcceptsIt) {
    struct Case {
        const char* request;
        bool gzip;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", true},
        // Prometheus's own header, and names in any case.
        {"GET /metrics HTTP/1.1\r\nHost: a\r\naccept-encoding: gzip\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nACCEPT-ENCODING:deflate, GZIP;q=0.5 , br\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nAccept-Encoding: x-gzip\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nAccept-Encoding: *\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n", true},
        // Lines ended by a bare line feed, as a proxy in front reads them too.
        {"GET / HTTP/1.1\nHost: a\nAccept-Encoding: gzip\n\n", true},
        // Refused by weight, or not named at all.
        {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nAccept-Encoding: gzip; q=0.000\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nAccept-Encoding: *, gzip;q=0\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nAccept-Encoding: *;q=0\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nAccept-Encoding: identity, deflate\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nAccept-Encoding: gzipx, xgzip\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"", false},
        // Malformed weights never turn it on; other headers and the body do not count.
        {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=2\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=abc\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Accept-Encoding: gzip\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nUser-Agent: Accept-Encoding: gzip\r\n\r\n", false},
        {"GET /?Accept-Encoding:gzip HTTP/1.1\r\n\r\n", false},
        {"POST / HTTP/1.1\r\n\r\nAccept-Encoding: gzip\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.request), c.gzip) << c.request;
}

// Digits are read as decimal, so "03" is 3, and parts may be 256 at most. 99999999999999999999 is
// beyond 64 bits and has to be refused rather than wrapped to a smaller number.
TEST(MetricsPart, OnlyAWholeNumberBelowPartsNamesAPart) {
    struct Case {
        const char* target;
        bool valid;
        uint64_t part, parts;
        // Tells a plain request from part 0 of 1: both give the same two numbers, but only the one
        // without a part query is whole.
        bool whole;
    } cases[] = {
        {"/metrics", true, 0, 1, true},
        {"/metrics?from=test", true, 0, 1, true},
        {"/metrics?part=0&parts=1", true, 0, 1, false},
        {"/metrics?parts=8&part=7", true, 7, 8, false},
        {"/metrics?part=3&parts=256", true, 3, 256, false},
        {"/metrics?part=03&parts=8", true, 3, 8, false},
        // One without the other, beyond the last part, none at all, or not a plain number.
        {"/metrics?part=1", false, 0, 0, false},
        {"/metrics?parts=8", false, 0, 0, false},
        {"/metrics?part=8&parts=8", false, 0, 0, false},
        {"/metrics?part=0&parts=0", false, 0, 0, false},
        {"/metrics?part=0&parts=257", false, 0, 0, false},
        {"/metrics?part=-1&parts=8", false, 0, 0, false},
        {"/metrics?part=+1&parts=8", false, 0, 0, false},
        {"/metrics?part=1x&parts=8", false, 0, 0, false},
        {"/metrics?part=&parts=8", false, 0, 0, false},
        {"/metrics?part=1&parts=99999999999999999999", false, 0, 0, false},
    };
    for (const auto& c : cases) {
        std::optional<MetricsPart> got = metricsPartOf(c.target);
        ASSERT_EQ(got.has_value(), c.valid) << c.target;
        // Rows expected to be refused end here, so their zero part and parts are never compared.
        if (!got) continue;
        EXPECT_EQ(got->part, c.part) << c.target;
        EXPECT_EQ(got->parts, c.parts) << c.target;
        EXPECT_EQ(got->whole, c.whole) << c.target;
    }
}

// Only a segment that is exactly ".." is refused, wherever it stands: "..js", "a..b.js" and "..."
// are ordinary names. "./a/.." is refused too, although it would not leave the starting directory.
TEST(ScriptPath, DotDotSegmentsAreRefused) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"./index.js", true},
        {"./a/b.js", true},
        {"./..js", true},
        {"./a..b.js", true},
        {"./.../x.js", true},
        {"./../x.js", false},
        {"./a/../../x.js", false},
        {"./a/..", false},
        {"../x.js", false},
        {"..", false},
        {"./x.js/..", false},
        {"./a//..//b.js", false},
        {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scriptPathIsSafe(c.path), c.safe) << c.path;

    // A target that begins with "./" joins the leading dot into "..".
    char path[kScriptPathBufferSize];
    ASSERT_TRUE(buildScriptPath(path, sizeof path, "./etc/x.js"));
    EXPECT_STREQ(path, "../etc/x.js");
    // The target "./etc/x.js" has no ".." segment of its own; it appears only once the path is
    // built. The check therefore has to run on the built path, not on the target.
    EXPECT_FALSE(scriptPathIsSafe(path));
}

// The leading dot and the closing zero take two bytes, so 510 characters need 512.
TEST(ScriptPath, PathMustFitItsBuffer) {
    char path[kScriptPathBufferSize];
    std::string longest(510, 'a'), tooLong(511, 'a');
    EXPECT_TRUE(buildScriptPath(path, sizeof path, longest));
    EXPECT_EQ(std::string(path), "." + longest);
    EXPECT_FALSE(buildScriptPath(path, sizeof path, tooLong));
    // After a refusal the buffer still holds a terminated but cut path, so the result must be
    // looked at before the path is used.
    EXPECT_EQ(std::string(path).size(), 511u);
}
