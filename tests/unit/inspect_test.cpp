// SPDX-License-Identifier: MIT
// The inspection pass over memory files: both counting loops against a
// model written here record by record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "inspector/print.h"
#include "inspector/inspect.h"

namespace {

// Builds CRC files in memory, runs inspect_records over them and compares its counts and date
// limits with those that model() works out from the same bytes. BothCounters does this once for
// each counting loop, chosen by a switch that is set before the test and put back after it. The
// file contents come from a generator with a fixed seed, so both loops see the same data in every
// run. A separate table checks format_utc.
constexpr std::int64_t day = 86400;

// Works out the expected summary in one plain walk. A file of 37 bytes has records at 16 and 24;
// the walk stops at 32, as 40 is past the end, and (37 - 16) % 8 leaves a fragment of 5.
crc_summary model(const std::vector<unsigned char>& file, std::int64_t now, std::int32_t cutoff)
{
    crc_summary s;
    s.size = static_cast<std::int64_t>(file.size());
    s.header_bytes = std::min<std::size_t>(file.size(), 16);
    std::memcpy(s.header, file.data(), s.header_bytes);
    // Adding to the offset, not subtracting from the size, keeps this right for files shorter than
    // the header.
    for (std::size_t at = 16; at + 8 <= file.size(); at += 8) {
        std::int32_t date = 0;
        std::memcpy(&date, file.data() + at + 4, 4);  // this host is little-endian
        ++s.records;
        s.never_expire += date == 0;
        s.negative += date < 0;
        s.future += date > now;
        if (date > 0) {
            // positive still tells of the earlier records here, so the first positive date sets
            // both limits. It may be set only after both lines.
            s.oldest = s.positive ? std::min(s.oldest, date) : date;
            s.newest = s.positive ? std::max(s.newest, date) : date;
            s.positive = true;
        }
        // Future dates count for oldest and newest but get no age bucket.
        if (date > 0 && date <= now) {
            int bucket = 0;
            // A limit belongs to its bucket: an age of exactly limit * day stays, one second more
            // moves on. The last bucket takes whatever is older.
            while (bucket < age_bucket_count - 1 && now - date > age_bucket_days[bucket] * day)
                ++bucket;
            ++s.ages[bucket];
        }
        // A date equal to the cutoff is removed; 0 is kept whatever the cutoff.
        if (date > cutoff || date == 0)
            ++s.kept;
        else
            ++s.removed;
    }
    // Without the size check the unsigned subtraction would wrap for a file shorter than 16 bytes.
    s.fragment_bytes = file.size() > 16 ? static_cast<std::int64_t>((file.size() - 16) % 8) : 0;
    return s;
}

// The parameter is true for the portable loop. The switch outlives the test object, so TearDown
// sets it back for the tests that follow.
class BothCounters : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_portable_counting(GetParam()); }
    void TearDown() override { use_portable_counting(false); }
};

TEST_P(BothCounters, AgreeWithTheModelAtEveryBoundary)
{
    const std::int64_t now = 1800000000;
    const std::int32_t cutoff = static_cast<std::int32_t>(now - 30 * day);
    // Dates at every bucket limit and one second either side, the cutoff,
    // 0, negative, future and the extremes.
    std::vector<std::int32_t> dates = {0, -1, -5, INT32_MIN, INT32_MAX, 1, cutoff, cutoff + 1,
                                       static_cast<std::int32_t>(now), static_cast<std::int32_t>(now + 1)};
    // With off at -1 the record is one second older than the limit and falls in the next bucket;
    // with 0 and 1 it stays within the limit.
    for (const std::int64_t limit : age_bucket_days)
        for (const std::int64_t off : {-1, 0, 1})
            dates.push_back(static_cast<std::int32_t>(now - limit * day + off));
    std::uint64_t state = 99;
    // Record counts on both sides of 8 and of 32768, each with and without a trailing fragment.
    for (const std::size_t n : {0UL, 1UL, 7UL, 8UL, 9UL, 32767UL, 32768UL, 32769UL, 70001UL}) {
        for (const std::size_t fragment : {0UL, 5UL}) {
            std::vector<unsigned char> file(16, 0x41);
            for (std::size_t i = 0; i < n; ++i) {
                // A linear congruential step that relies on unsigned wrapping. The shift takes the
                // high bits, as the low bits of such a generator repeat after short periods.
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const auto r = static_cast<std::uint32_t>(state >> 33U);
                const std::int32_t date = dates[r % dates.size()];
                unsigned char rec[8];
                std::memcpy(rec, &r, 4);
                std::memcpy(rec + 4, &date, 4);
                file.insert(file.end(), rec, rec + 8);
            }
            file.insert(file.end(), fragment, 0xEE);
            const int fd = memfd_create("crc", MFD_CLOEXEC);
            ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
            // The write left the offset at the end of the file.
            ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
            crc_summary got;
            int error = 0;
            ASSERT_TRUE(inspect_records(fd, now, cutoff, &got, &error));
            close(fd);
            const crc_summary want = model(file, now, cutoff);
            const std::string what = std::to_string(n) + " records + " + std::to_string(fragment);
            EXPECT_EQ(got.size, want.size) << what;
            EXPECT_EQ(got.records, want.records) << what;
            EXPECT_EQ(got.fragment_bytes, want.fragment_bytes) << what;
            EXPECT_EQ(got.never_expire, want.never_expire) << what;
            EXPECT_EQ(got.negative, want.negative) << what;
            EXPECT_EQ(got.future, want.future) << what;
            EXPECT_EQ(got.positive, want.positive) << what;
            EXPECT_EQ(got.oldest, want.oldest) << what;
            EXPECT_EQ(got.newest, want.newest) << what;
            for (int b = 0; b < age_bucket_count; ++b)
                EXPECT_EQ(got.ages[b], want.ages[b]) << what << ", bucket " << b;
            EXPECT_EQ(got.kept, want.kept) << what;
            EXPECT_EQ(got.removed, want.removed) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Counters, BothCounters, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Portable") : std::string("Vector");
                         });

// 2000 is a leap year and 2100 is not: the last row would read 29 February if 2100 were taken for
// one. 951868799 is the last second of a leap day.
TEST(FormatUtc, CalendarDatesAcrossLeapYearsAndTheLimitOfDates)
{
    const struct {
        std::int64_t seconds;
        const char* text;
    } rows[] = {
        {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},  {1798761600, "2027-01-01T00:00:00Z"},
        {1800000000, "2027-01-15T08:00:00Z"}, {2147483647, "2038-01-19T03:14:07Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
    };
    for (const auto& row : rows) {
        char buf[64];
        format_utc(row.seconds, buf);
        EXPECT_STREQ(buf, row.text) << row.seconds;
    }
}

}  // namespace
