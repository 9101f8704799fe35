/*
 * Checks the parsing of miner summary replies, which arrive either as text made of sections and
 * key=value pairs or as JSON. One test runs a table of replies through readSummary and compares
 * every field listed for each case, including replies that are damaged or empty. The other
 * exercises splitReplyText and readNumber directly.
 */
#include "stats/summary.h"

#include <gtest/gtest.h>

namespace {

const std::string kText =
    "STATUS=S,When=1797748509,Code=11,Msg=Summary,Description=cgminer 4.9.2|"
    "SUMMARY,Elapsed=3600,MHS av=80000000.12,MHS 30s=79000000.50,MHS 1m=79500000.00,"
    "Accepted=2700,Rejected=7,Hardware Errors=1,Utility=45.00|";

}  // namespace

TEST(Summary, ReadsTheTextAndTheJsonForm) {
    struct Figures {
        // Order matters: the cases fill these by position, so {3, {}, {}, 60} means accepted 3 and
        // elapsed 60, with the middle two absent rather than zero.
        std::optional<double> accepted, rejected, hwErrors, elapsed;
    };
    struct Case {
        std::string reply;
        bool success;
        std::string description;
        std::vector<std::pair<std::string, double>> hashrates;
        Figures figures;  // none when {}
    } cases[] = {
        {kText,
         true,
         "cgminer 4.9.2",
         {{"av", 80000000.12}, {"30s", 79000000.5}, {"1m", 79500000}},
         {2700, 7, 1, 3600}},
        {R"({"STATUS":[{"STATUS":"S","When":1,"Code":11,"Msg":"Summary","Description":"bmminer 1.0"}],)"
         R"("SUMMARY":[{"Elapsed":60,"MHS av":100.25,"MHS 5s":99.5,"Accepted":3}],"id":1})",
         true,
         "bmminer 1.0",
         {{"av", 100.25}, {"5s", 99.5}},
         {3, {}, {}, 60}},
        // A value missing, or one that is no number, gives no figure.
        {"STATUS=S,Description=x|SUMMARY,Elapsed=,MHS av=fast,MHS 5s=12|",
         true,
         "x",
         {{"5s", 12}},
         {}},
        {"STATUS=E,When=1,Code=14,Msg=Invalid command,Description=cgminer 4.9.2|",
         false,
         "cgminer 4.9.2",
         {},
         {}},
        {"STATUS=S,When=\xff\xfe,Msg=\x01|SUMMARY,MHS av=\xe2\x82|\x7f\x80", false, "", {}, {}},
        {"", false, "", {}, {}},
        {"{\"STATUS\":[{\"STATUS\":\"S\"}],\"SUMMARY\":", false, "", {}, {}},
        {"SUMMARY,MHS av=5|", false, "", {{"av", 5}}, {}},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the streamed reply shows which one
    // failed.
    for (const auto& c : cases) {
        DeviceSummary s = readSummary(c.reply);
        EXPECT_EQ(s.success, c.success) << c.reply;
        EXPECT_EQ(s.description, c.description) << c.reply;
        // Labels are the key without its "MHS " prefix, and the vector comparison also fixes their
        // order.
        EXPECT_EQ(s.hashratesMhs, c.hashrates) << c.reply;
        EXPECT_EQ(s.accepted, c.figures.accepted) << c.reply;
        EXPECT_EQ(s.rejected, c.figures.rejected) << c.reply;
        EXPECT_EQ(s.hardwareErrors, c.figures.hwErrors) << c.reply;
        EXPECT_EQ(s.elapsed, c.figures.elapsed) << c.reply;
    }
}

TEST(Summary, SplitsSectionsPairsAndTheFirstEquals) {
    auto sections = splitReplyText("A=1,B=x=y|SUMMARY,C=|");
    // ASSERT stops here on a wrong count, since the lines below index both sections. The final "|"
    // must not add a third.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], (ReplySection{{"A", "1"}, {"B", "x=y"}}));
    // A bare word such as SUMMARY becomes a key with an empty value, just as "C=" does.
    EXPECT_EQ(sections[1], (ReplySection{{"SUMMARY", ""}, {"C", ""}}));
    EXPECT_EQ(readNumber(" 12.50 "), 12.5);
    EXPECT_EQ(readNumber("12a"), std::nullopt);
    EXPECT_EQ(readNumber("nan"), std::nullopt);
}
