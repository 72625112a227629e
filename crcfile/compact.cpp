// SPDX-License-Identifier: MIT
#include "crcfile/compact.h"

#include <cstring>

#include "crcfile/crc_file.h"
#include "platform/cpu.h"

#ifdef NORVEX_HAVE_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace {

// A compaction kernel copies those of the n records at `from` that stay to
// `to`, in order, and returns the end of the kept records. It may store up
// to 24 bytes past that end, within room for all n records. Both kernels
// copy every record and advance the output only for a kept one, so neither
// has a branch that depends on the data.
using compact_fn = unsigned char* (*)(unsigned char* to, const unsigned char* from, std::size_t n,
                                      std::int32_t cutoff);

unsigned char* compact_portable(unsigned char* to, const unsigned char* from, std::size_t n,
                                std::int32_t cutoff)
{
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* rec = from + i * record_size;
        const bool keep = keep_record(record_date(rec), cutoff);
        std::memcpy(to, rec, record_size);
        to += static_cast<std::size_t>(keep) * record_size;
    }
    return to;
}

#ifdef NORVEX_HAVE_AVX2_KERNELS
// Four records per step: a record is two 32-bit lanes, its date the upper
// one, which is also the sign half of the record's 64-bit lane, so one
// movemask yields a 4-bit keep mask. A table of lane permutations packs the
// kept records to the front, and the whole 32 bytes are stored.
struct permutations {
    alignas(32) std::int32_t lanes[16][8];
};

constexpr permutations make_permutations()
{
    permutations p{};
    for (int mask = 0; mask < 16; ++mask) {
        int at = 0;
        for (int r = 0; r < 4; ++r) {
            if ((mask >> r) & 1) {
                p.lanes[mask][at++] = 2 * r;
                p.lanes[mask][at++] = 2 * r + 1;
            }
        }
        while (at < 8) {
            p.lanes[mask][at] = at;
            ++at;
        }
    }
    return p;
}

constexpr permutations keep_permutations = make_permutations();

__attribute__((target("avx2,popcnt"))) unsigned char* compact_avx2(unsigned char* to,
                                                                   const unsigned char* from,
                                                                   std::size_t n, std::int32_t cutoff)
{
    // The dates are decoded as they lie in memory; x86 is little-endian
    // like the file.
    const __m256i cut = _mm256_set1_epi32(cutoff);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i * record_size));
        const __m256i keep = _mm256_or_si256(_mm256_cmpgt_epi32(v, cut), _mm256_cmpeq_epi32(v, zero));
        const int mask = _mm256_movemask_pd(_mm256_castsi256_pd(keep));
        const __m256i perm =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(keep_permutations.lanes[mask]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permutevar8x32_epi32(v, perm));
        to += static_cast<std::size_t>(_mm_popcnt_u32(static_cast<unsigned>(mask))) * record_size;
    }
    return compact_portable(to, from + i * record_size, n - i, cutoff);
}
#endif

compact_fn choose_kernel(bool portable)
{
#ifdef NORVEX_HAVE_AVX2_KERNELS
    if (!portable && cpu_runs_avx2_kernels())
        return compact_avx2;
#endif
    (void)portable;
    return compact_portable;
}

compact_fn compact = choose_kernel(false);

}  // namespace

std::size_t compact_records(unsigned char* to, const unsigned char* from, std::size_t n, std::int32_t cutoff)
{
    return static_cast<std::size_t>(compact(to, from, n, cutoff) - to) / record_size;
}

void use_portable_compaction(bool portable)
{
    compact = choose_kernel(portable);
}
