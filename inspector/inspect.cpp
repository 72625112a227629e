// SPDX-License-Identifier: MIT
#include "inspector/inspect.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "crcfile/blocks.h"
#include "crcfile/crc_file.h"
#include "late/note.h"
#include "late/owed.h"
#include "platform/cpu.h"

#ifdef NORVEX_HAVE_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Counts of one block, in 32 bits, with every test a comparison of 32-bit
// dates, so that the loop has no branch that depends on the data and the
// compiler turns it into vector code.
struct block_counts {
    std::uint32_t never_expire = 0;
    std::uint32_t negative = 0;
    std::uint32_t future = 0;
    std::uint32_t past = 0;                        // 0 < date <= now
    std::uint32_t older[age_bucket_count - 1] = {};  // past, and older than a bucket's limit
    std::uint32_t kept = 0;
    std::uint32_t oldest_less_one = UINT32_MAX;    // the smallest positive date - 1
    std::int32_t newest = INT32_MIN;
};

std::int32_t clamp_to_date(std::int64_t t)
{
    return t < INT32_MIN ? INT32_MIN : t > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(t);
}

void count_records(const unsigned char* records, std::size_t n, std::int32_t now, const std::int32_t* limits,
                   std::int32_t cutoff, block_counts* c)
{
    block_counts k = *c;  // in registers, not through the pointer
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t date = record_date(records + i * record_size);
        const bool past = date > 0 && date <= now;
        k.never_expire += date == 0;
        k.negative += date < 0;
        k.future += date > now;
        k.past += past;
        for (int b = 0; b < age_bucket_count - 1; ++b)
            k.older[b] += past && date <= limits[b];
        k.kept += keep_record(date, cutoff);
        // Positive dates map below every other one: 1 to 0, 2^31 - 1 to
        // 2^31 - 2, and 0 and the negative dates to 2^31 - 1 and up.
        const std::uint32_t less_one = static_cast<std::uint32_t>(date) - 1U;
        k.oldest_less_one = less_one < k.oldest_less_one ? less_one : k.oldest_less_one;
        k.newest = date > k.newest ? date : k.newest;
    }
    *c = k;
}

using count_fn = void (*)(const unsigned char*, std::size_t, std::int32_t, const std::int32_t*, std::int32_t,
                          block_counts*);

#ifdef NORVEX_HAVE_AVX2_KERNELS
// Eight records per step: their dates, the odd 32-bit lanes of two 32-byte
// loads, are gathered into one vector, and every test is a vector compare
// whose all-ones lanes are subtracted from per-lane counts. The order of
// the dates in the vector does not matter to a count, a minimum or a
// maximum. What is left over goes through the plain loop.
__attribute__((target("avx2"))) std::uint32_t lane_sum(__m256i v)
{
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    std::uint32_t sum = 0;
    for (const std::uint32_t x : lanes)
        sum += x;
    return sum;
}

__attribute__((target("avx2"))) void count_avx2(const unsigned char* records, std::size_t n, std::int32_t now,
                                                const std::int32_t* limits, std::int32_t cutoff,
                                                block_counts* c)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i now_v = _mm256_set1_epi32(now);
    const __m256i cut_v = _mm256_set1_epi32(cutoff);
    __m256i limit_v[age_bucket_count - 1];
    __m256i older[age_bucket_count - 1];
    for (int b = 0; b < age_bucket_count - 1; ++b) {
        limit_v[b] = _mm256_set1_epi32(limits[b]);
        older[b] = zero;
    }
    __m256i never = zero, negative = zero, future = zero, past = zero, kept = zero;
    __m256i oldest_less_one = _mm256_set1_epi32(-1);
    __m256i newest = _mm256_set1_epi32(INT32_MIN);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 lo = _mm256_loadu_ps(reinterpret_cast<const float*>(records + i * record_size));
        const __m256 hi = _mm256_loadu_ps(reinterpret_cast<const float*>(records + i * record_size + 32));
        const __m256i d = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m256i is_zero = _mm256_cmpeq_epi32(d, zero);
        const __m256i is_future = _mm256_cmpgt_epi32(d, now_v);
        const __m256i is_past = _mm256_andnot_si256(is_future, _mm256_cmpgt_epi32(d, zero));
        never = _mm256_sub_epi32(never, is_zero);
        negative = _mm256_sub_epi32(negative, _mm256_cmpgt_epi32(zero, d));
        future = _mm256_sub_epi32(future, is_future);
        past = _mm256_sub_epi32(past, is_past);
        for (int b = 0; b < age_bucket_count - 1; ++b)
            older[b] = _mm256_sub_epi32(older[b], _mm256_andnot_si256(_mm256_cmpgt_epi32(d, limit_v[b]), is_past));
        kept = _mm256_sub_epi32(kept, _mm256_or_si256(_mm256_cmpgt_epi32(d, cut_v), is_zero));
        oldest_less_one = _mm256_min_epu32(oldest_less_one, _mm256_sub_epi32(d, one));
        newest = _mm256_max_epi32(newest, d);
    }
    c->never_expire += lane_sum(never);
    c->negative += lane_sum(negative);
    c->future += lane_sum(future);
    c->past += lane_sum(past);
    for (int b = 0; b < age_bucket_count - 1; ++b)
        c->older[b] += lane_sum(older[b]);
    c->kept += lane_sum(kept);
    alignas(32) std::uint32_t low[8];
    alignas(32) std::int32_t high[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(low), oldest_less_one);
    _mm256_store_si256(reinterpret_cast<__m256i*>(high), newest);
    for (int l = 0; l < 8; ++l) {
        c->oldest_less_one = low[l] < c->oldest_less_one ? low[l] : c->oldest_less_one;
        c->newest = high[l] > c->newest ? high[l] : c->newest;
    }
    count_records(records + i * record_size, n - i, now, limits, cutoff, c);
}
#endif

count_fn choose_counter(bool portable)
{
#ifdef NORVEX_HAVE_AVX2_KERNELS
    if (!portable && cpu_runs_avx2_kernels())
        return count_avx2;
#endif
    (void)portable;
    return count_records;
}

count_fn count_block = choose_counter(false);

}  // namespace

void use_portable_counting(bool portable)
{
    count_block = choose_counter(portable);
}

bool inspect_records(os_handle in, std::int64_t now, std::int32_t cutoff, crc_summary* s, int* error)
{
    *s = crc_summary{};
    // A past date is older than a bucket's limit L when now - date > L,
    // that is when date <= now - L - 1; outside the range of dates, the
    // bounds hold for every date or for none.
    const std::int32_t now_date = clamp_to_date(now);
    std::int32_t limits[age_bucket_count - 1];
    for (int b = 0; b < age_bucket_count - 1; ++b)
        limits[b] = clamp_to_date(now - age_bucket_days[b] * seconds_per_day - 1);
    block_reader reader;
    block_counts total;
    for (;;) {
        crc_block block;
        if (!read_block(in, &reader, &block, error))
            return false;
        if (block.header != nullptr) {
            std::memcpy(s->header, block.header, block.header_bytes);
            s->header_bytes = block.header_bytes;
        }
        block_counts c;
        count_block(block.records, block.count, now_date, limits, cutoff, &c);
        s->records += static_cast<std::int64_t>(block.count);
        s->never_expire += c.never_expire;
        s->negative += c.negative;
        s->future += c.future;
        s->kept += c.kept;
        s->removed += static_cast<std::int64_t>(block.count - c.kept);
        s->ages[0] += c.past - c.older[0];
        for (int b = 1; b < age_bucket_count - 1; ++b)
            s->ages[b] += c.older[b - 1] - c.older[b];
        s->ages[age_bucket_count - 1] += c.older[age_bucket_count - 2];
        total.oldest_less_one = c.oldest_less_one < total.oldest_less_one ? c.oldest_less_one : total.oldest_less_one;
        total.newest = c.newest > total.newest ? c.newest : total.newest;
        if (block.at_end)
            break;
    }
    s->size = reader.bytes_read;
    s->fragment_bytes = s->size > std::int64_t{header_size} ? (s->size - std::int64_t{header_size}) % std::int64_t{record_size} : 0;
    s->positive = total.newest > 0;
    if (s->positive) {
        s->oldest = static_cast<std::int32_t>(total.oldest_less_one + 1U);
        s->newest = total.newest;
    }
    return true;
}

void add_late_records(const char* file, os_handle in, const os_file_info& file_info, std::int64_t now,
                      std::int32_t cutoff, crc_summary* summary)
{
    // CRC.BAK in the directory of `file`, which must be a CRC.DAT. (A
    // backslash ends a directory's name on Windows; elsewhere a name that
    // holds one finds no CRC.BAK whose note fits.)
    const std::string name = file;
    const std::size_t base = name.find_last_of("/\\");
    const std::size_t start = base == std::string::npos ? 0 : base + 1;
    if (name.compare(start, std::string::npos, crc_file_name) != 0)
        return;
    const std::string backup = name.substr(0, start) + backup_file_name;
    os_handle bak = no_handle;
    os_file_info bak_info;
    int error = 0;
    if (!os_open_to_inspect(backup.c_str(), &bak, &bak_info, &error) || bak == no_handle)
        return;
    late_note note;
    std::int64_t from = 0;
    // What is owed is judged as the run judges it, reading CRC.DAT where
    // the note points: a begun append counts only what did not land.
    if (read_note(bak, backup.c_str(), &note, &error) == note_read::found &&
        judge_owed(bak, bak_info, note, in, file_info, now, &from, &error) == owed_verdict::owed &&
        os_seek(bak, from, &error)) {
        block_reader reader;
        reader.bytes_read = from;
        for (;;) {
            crc_block block;
            if (!read_block(bak, &reader, &block, &error))
                break;
            for (std::size_t i = 0; i < block.count; ++i) {
                const std::int32_t date = record_date(block.records + i * record_size);
                if (keep_record(date, note.cutoff) && keep_record(date, cutoff))
                    ++summary->kept;
                else
                    ++summary->removed;
            }
            if (block.at_end)
                break;
        }
    }
    int ignored = 0;
    (void)os_close(bak, &ignored);
}
