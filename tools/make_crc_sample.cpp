// SPDX-License-Identifier: MIT
// Writes a deterministic sample CRC file: a 16-byte header, then records of
// random CRC values of which about 5% are dated 0 (never expire) and the
// rest are spread evenly over the 120 days before a reference time.
// With --nightly, the shape of a file packed every night: the records in
// the order they were appended, dated evenly over the 31 days before the
// reference time, so that a run with 30 days removes the oldest 3%.
//
//   make-crc-sample [--nightly] FILE RECORDS [NOW]
//
// NOW is in seconds since 1970-01-01 UTC and defaults to the current time.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

std::uint64_t next_random(std::uint64_t* state)
{
    // xorshift64*: fast, and the same file on every machine.
    std::uint64_t x = *state;
    x ^= x >> 12U;
    x ^= x << 25U;
    x ^= x >> 27U;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

void put_le32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv)
{
    const bool nightly = argc > 1 && std::strcmp(argv[1], "--nightly") == 0;
    if (nightly) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 4) {
        std::fputs("usage: make-crc-sample [--nightly] FILE RECORDS [NOW]\n", stderr);
        return 2;
    }
    char* end = nullptr;
    const unsigned long long records = std::strtoull(argv[2], &end, 10);
    if (*end != '\0') {
        std::fputs("make-crc-sample: RECORDS must be a whole number\n", stderr);
        return 2;
    }
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (argc == 4)
        now = std::strtoll(argv[3], nullptr, 10);

    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "make-crc-sample: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    static const unsigned char header[16] = {'N', 'O', 'R', 'V', 'E', 'X', ' ', 'S',
                                             'A', 'M', 'P', 'L', 'E', 0, 1, 0};
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;

    const std::int64_t span = (nightly ? 31LL : 120LL) * 86400;
    const unsigned long long nightly_span = 31ULL * 86400;
    unsigned long long made = 0;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::vector<unsigned char> block(65536 * 8);
    unsigned long long left = records;
    while (ok && left > 0) {
        const std::size_t n = left < 65536 ? static_cast<std::size_t>(left) : 65536;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = next_random(&state);
            unsigned char* rec = block.data() + i * 8;
            put_le32(rec, static_cast<std::uint32_t>(r));
            std::int64_t date = 0;
            if (nightly)
                date = now - span + static_cast<std::int64_t>((made + i) * nightly_span / records);
            else if ((r >> 32U) % 100 >= 5)
                date = now - 1 - static_cast<std::int64_t>((r >> 40U) % static_cast<std::uint64_t>(span));
            put_le32(rec + 4, static_cast<std::uint32_t>(date));
        }
        ok = std::fwrite(block.data(), 8, n, f) == n;
        left -= n;
        made += n;
    }
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "make-crc-sample: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
