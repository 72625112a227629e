// SPDX-License-Identifier: MIT
#include "crcfile/cutoff.h"

#include <limits>

#include "platform/os.h"

namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t latest_date = std::numeric_limits<std::int32_t>::max();

}  // namespace

const char* cutoff_verdict_text(cutoff_verdict verdict)
{
    switch (verdict) {
    case cutoff_verdict::too_large:
        return too_large_text;
    case cutoff_verdict::clock_unreadable:
        return clock_unreadable_text;
    case cutoff_verdict::clock_past_limit:
        return clock_past_limit_text;
    case cutoff_verdict::usable:
        break;
    }
    return nullptr;
}

std::int64_t compute_cutoff(std::int64_t now, std::int32_t days)
{
    return now - std::int64_t{days} * seconds_per_day;
}

cutoff_verdict judge_time(std::int64_t now, std::int32_t days, std::int64_t* cutoff)
{
    // Dates are 32-bit, so a clock past 2038 cannot be judged against them:
    // every dated record would look expired. A 32-bit time_t reports such a
    // clock as too large or, from code that wraps it, as before 1970; both
    // are refused alike.
    if (now < 0 || now > latest_date)
        return cutoff_verdict::clock_past_limit;
    *cutoff = compute_cutoff(now, days);
    return *cutoff <= 0 ? cutoff_verdict::too_large : cutoff_verdict::usable;
}

cutoff_verdict judge_cutoff(std::int32_t days, std::int64_t* now, std::int64_t* cutoff, int* error)
{
    switch (os_now(now, error)) {
    case os_clock_result::ok:
        break;
    case os_clock_result::past_limit:
        return cutoff_verdict::clock_past_limit;
    case os_clock_result::unreadable:
        return cutoff_verdict::clock_unreadable;
    }
    *error = 0;
    return judge_time(*now, days, cutoff);
}
