/*
 * Checks metrics text from its smallest parts upwards: label values, numbers, then whole families
 * under their HELP and TYPE heads. Expected strings are written out in full, so a change in
 * escaping, number format or line order fails here. Families collect their samples first and are
 * appended to one string afterwards, which also shows what is left out.
 */
#include "device/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A text with its zero bytes.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the literal's closing zero, so N - 1 drops that one and keeps the zeros inside;
    // building from a bare pointer would stop at the first.
    return std::string(text, N - 1);
}

}  // namespace

TEST(MetricsLabel, ValuesAreEscapedRepairedAndFreeOfControlBytes) {
    struct Case {
        std::string text, label;
    } cases[] = {
        {"rack1-a", "rack1-a"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"a\\b\"c", "a\\\\b\\\"c"},
        // Control bytes read back as the console shows them, the format's own escapes on top.
        {"a\nb\rc\td", R"(a\\nb\\rc\\td)"},
        {bytes("nul\0esc\x1b[2Jdel\x7f"), R"(nul\\x00esc\\x1B[2Jdel\\x7F)"},
        // Each kind alone in an otherwise plain text, a quote beside it.
        {"del\x7f\"", R"(del\\x7F\")"},
        {"\x1b\\", R"(\\x1B\\)"},
        {"csi\xc2\x9b"
         "2J nel\xc2\x85",
         R"(csi\\xC2\\x9B2J nel\\xC2\\x85)"},
        // Invalid UTF-8 becomes U+FFFD, a stray C1 byte included.
        {"bad \xff\xc3( \x9b", "bad \xef\xbf\xbd\xef\xbf\xbd( \xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(metricsLabelValue(c.text), c.label) << c.text;
    std::string labels;
    appendMetricsLabel(labels, "device", "a\"");
    // An empty value still gives its label, and the comma comes in with the second label.
    appendMetricsLabel(labels, "site", "");
    EXPECT_EQ(labels, "device=\"a\\\"\",site=\"\"");
}

// 80000000120000 stays plain while 1e16 takes an exponent; 0.1 + 0.2 needs all 17 digits to read
// back as the same double.
TEST(MetricsNumber, ShortTextThatReadsBack) {
    for (const auto& [value, text] :
         {std::pair{1.0, "1"}, std::pair{0.0, "0"}, std::pair{-3.0, "-3"}, std::pair{0.25, "0.25"},
          std::pair{80000000.12 * 1e6, "80000000120000"},
          std::pair{0.1 + 0.2, "0.30000000000000004"}, std::pair{1766239200.1, "1766239200.1"},
          std::pair{1e16, "1e+16"}, std::pair{2.5e-7, "2.5e-07"}})
        EXPECT_EQ(metricsNumber(value), text) << text;
}

TEST(MetricsFamily, HeadOnceAndNoSampleThatIsNotANumberOrBelowZero) {
    MetricsFamily counter{"x_total", "counter", "Things."};
    counter.sample("device=\"a\"", 2);
    counter.sample("device=\"b\"", "pool=\"0\"", 3.5);
    counter.sample({}, std::optional<double>());
    for (double bad : {-1.0, double(NAN), double(INFINITY)}) counter.sample("device=\"c\"", bad);
    MetricsFamily temperature{"t_celsius", "gauge", "Degrees.", MetricsFamily::Sign::Any};
    temperature.sample({}, -12.5);
    // Sign::Any lets -12.5 through, but an infinity is dropped all the same.
    temperature.sample({}, -double(INFINITY));
    MetricsFamily empty{"e", "gauge", "Nothing."};
    std::string out;
    // The family without samples leaves no head either.
    for (const MetricsFamily* f : {&counter, &empty, &temperature}) f->appendTo(out);
    EXPECT_EQ(out,
              "# HELP x_total Things.\n# TYPE x_total counter\n"
              "x_total{device=\"a\"} 2\nx_total{device=\"b\",pool=\"0\"} 3.5\n"
              "# HELP t_celsius Degrees.\n# TYPE t_celsius gauge\nt_celsius -12.5\n");
}
