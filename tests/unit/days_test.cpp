// SPDX-License-Identifier: MIT
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

#include "crcfile/cutoff.h"
#include "crcfile/days.h"

namespace {

// Runs tables of text arguments through the two day-count parsers and checks the cutoff computed
// from a count. parse_days must give a number for whatever text it gets, held within the 32-bit
// range, while parse_day_count says whether it accepts the text and hands the count back through a
// pointer. compute_cutoff is held to results that fit only in 64 bits.
struct parse_case {
    const char* arg;
    std::int32_t days;
};

constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

TEST(ParseDays, ReadsLikeTheCommandLineAlwaysHas)
{
    // The last row is 2^32 + 30, which cut to 32 bits would read as 30 days.
    const parse_case cases[] = {
        {"30", 30},
        {"  7", 7},
        {"\t\n\v\f\r 7", 7},
        {"+7", 7},
        {"7days", 7},
        {"-1", -1},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"- 7", 0},
        {"+-7", 0},
        {"007", 7},
        {"2147483647", max32},
        {"2147483648", max32},
        {"99999999999999999999999", max32},
        {"-2147483648", min32},
        {"-2147483649", min32},
        {"-99999999999999999999999", min32},
        // A count past the range must not wrap to a small positive count.
        {"4294967326", max32},
    };
    for (const parse_case& c : cases)
        EXPECT_EQ(parse_days(c.arg), c.days) << "argument \"" << c.arg << "\"";
}

TEST(ParseDayCount, TakesWholeNumbersAndNothingElse)
{
    const struct {
        const char* arg;
        // 0 can stand for a refusal because "0" is itself refused.
        std::int32_t days;  // 0: refused
    } cases[] = {
        {"30", 30}, {"1", 1}, {"2147483647", max32}, {"007", 7},
        {"3O", 0}, {"", 0}, {"0", 0}, {"2147483648", 0}, {"+3", 0}, {" 3", 0}, {"3 ", 0}, {"-3", 0},
    };
    for (const auto& c : cases) {
        std::int32_t days = 0;
        EXPECT_EQ(parse_day_count(c.arg, &days), c.days != 0) << "argument \"" << c.arg << "\"";
        if (c.days != 0) {
            EXPECT_EQ(days, c.days) << "argument \"" << c.arg << "\"";
        }
    }
}

TEST(ComputeCutoff, NeverWraps)
{
    EXPECT_EQ(compute_cutoff(1700000000, 30), 1700000000 - 30 * 86400);
    EXPECT_EQ(compute_cutoff(86400, 1), 0);
    EXPECT_EQ(compute_cutoff(max32, max32), std::int64_t{max32} - std::int64_t{max32} * 86400);
    // 24856 * 86400 is 2147558400, so the cutoff is -447558400; a product wrapped to 32 bits would
    // turn it positive.
    EXPECT_LT(compute_cutoff(1700000000, 24856), 0);  // 24856 days > 2^31 seconds
}

}  // namespace
