// The row printer's line form: the check it reads from a ratio and a target,
// and text that survives the trip through JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "table.h"

namespace {

// Returns what one row() call printed in line form, with the raw column fixed to "raw". The
// setting goes in before the call and comes out after it, so it does not stay on for a later test.
std::string line_of(const char *work, const std::string &lib, const std::string &ratio, const char *target) {
    setenv("NUV_BENCH_LINES", "1", 1);
    testing::internal::CaptureStdout();
    nuv::bench::row(work, lib, "raw", ratio, target);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("NUV_BENCH_LINES");
    return out;
}

struct Case {
    const char *ratio, *target, *lib;
    const char *checks;  // the expected "checks" array
};

TEST(BenchRow, ReadsTheCheckFromRatioAndTarget) {
    // A ratio text without a finite number, such as "-" or "×inf", still yields a check, but with
    // value null. The lib text "FAILED (3)" does the same even though ×0.93 is readable. An empty
    // checks array comes only from a target that holds no × limit.
    const Case cases[] = {
        {"p50 ×1.11", "p50 ≤ ×1.2", "69 µs", R"("checks": [{"name": "ratio", "value": 1.11, "op": "<=", "limit": 1.2}])"},
        {"×0.93", "≥ ×0.9", "80 MB/s", R"("checks": [{"name": "ratio", "value": 0.93, "op": ">=", "limit": 0.9}])"},
        {"×0.93", "-", "80 MB/s", R"("checks": [])"},             // information row
        {"-", "< 4 KB", "1558 B", R"("checks": [])"},             // a unit, not a ratio: no check read
        {"×0.93", "≥ ×0.9", "FAILED (3)", R"("checks": [{"name": "ratio", "value": null, "op": ">=", "limit": 0.9}])"},
        {"-", "≥ ×0.9", "1 MB/s", R"("checks": [{"name": "ratio", "value": null, "op": ">=", "limit": 0.9}])"},
        {"p50 ×inf", "p50 ≤ ×1.2", "1 µs", R"("checks": [{"name": "ratio", "value": null, "op": "<=", "limit": 1.2}])"},
    };
    for (const Case &c : cases) {
        std::string out = line_of("w", c.lib, c.ratio, c.target);
        // rfind with start 0 can match only at index 0, so this asks whether the output begins
        // with the marker.
        EXPECT_EQ(out.rfind("@row {", 0), 0u) << out;
        EXPECT_NE(out.find(c.checks), std::string::npos) << c.ratio << " / " << c.target << ": " << out;
    }
}

TEST(BenchRow, EscapesTextForJson) {
    std::string out = line_of("download (\"*W\" \\ windows)", "a\tb", "×1", "-");
    // The x delimiter is needed because the expected text contains )" itself, which would end a
    // plain raw string early.
    EXPECT_NE(out.find(R"x("work": "download (\"*W\" \\ windows)")x"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("lib": "a\u0009b")"), std::string::npos) << out;
}

TEST(BenchRow, MarkdownWithoutTheSetting) {
    unsetenv("NUV_BENCH_LINES");
    testing::internal::CaptureStdout();
    nuv::bench::row("w", "l", "r", "×1", "≥ ×0.9", {{"x", 1, ">=", 0.9}});
    // The check passed in the braces must leave no trace in the markdown form.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "| w | l | r | ×1 | ≥ ×0.9 |\n");
}

}  // namespace
