// SPDX-License-Identifier: MIT
// The yardstick for the benchmarks: the packing pass written the plain way,
// one stdio read and one stdio write call per 8-byte record.
//
//   record-at-a-time OLD NEW CUTOFF
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: record-at-a-time OLD NEW CUTOFF\n", stderr);
        return 2;
    }
    const auto cutoff = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr)
        return 1;
    unsigned char header[16] = {};
    (void)std::fread(header, 1, sizeof header, in);
    std::fwrite(header, 1, sizeof header, out);
    unsigned char rec[8];
    while (std::fread(rec, sizeof rec, 1, in) == 1) {
        std::int32_t date = 0;
        std::memcpy(&date, rec + 4, 4);
        if (date > cutoff || date == 0)
            std::fwrite(rec, sizeof rec, 1, out);
    }
    const bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    return std::fclose(out) == 0 && std::fclose(in) == 0 && ok ? 0 : 1;
}
