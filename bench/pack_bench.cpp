// SPDX-License-Identifier: MIT
// pack_records alone, in process: the input in a memory file (as a page-
// cached CRC file would be), the output to /dev/null, so that the numbers
// are the pass's own reading and judging.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "packer/pack.h"

namespace {

constexpr std::int32_t cutoff = 1700000000;
constexpr std::size_t records = 2'000'000;

// The alternating mix keeps half the records in a pattern that a branch predictor can learn;
// random_third keeps about a third in an order that it cannot.
enum class mix { all_kept, all_removed, alternating, random_third };

int make_input(mix m)
{
    std::vector<unsigned char> data(16 + records * 8, 0);
    // The fixed seed gives every run the same bytes, so timings of two builds compare.
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < records; ++i) {
        bool keep = false;
        switch (m) {
        case mix::all_kept: keep = true; break;
        case mix::all_removed: keep = false; break;
        case mix::alternating: keep = i % 2 == 0; break;
        case mix::random_third: keep = rng() % 3 == 0; break;
        }
        // 1700001000 is after the cutoff and stays, 1699999000 goes; neither is 0, the date that
        // never expires.
        const auto date = static_cast<std::uint32_t>(keep ? cutoff + 1000 : cutoff - 1000);
        unsigned char* rec = data.data() + 16 + i * 8;
        for (int b = 0; b < 4; ++b) {
            rec[b] = static_cast<unsigned char>(rng());
            // Least significant byte first, as record_date reads it.
            rec[4 + b] = static_cast<unsigned char>(date >> (8 * b));
        }
    }
    const int fd = memfd_create("bench", MFD_CLOEXEC);
    // A short write aborts too, since a truncated input would falsify the byte rate.
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        std::abort();
    // The offset now stands at the end of the data, so pack rewinds before each pass; the caller
    // closes the descriptor.
    return fd;
}

void pack(benchmark::State& state, mix m)
{
    const int in_fd = make_input(m);
    const int out_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        (void)lseek(in_fd, 0, SEEK_SET);
        pack_progress counts;
        if (pack_records(in_fd, out_fd, cutoff, &counts) != pack_status::ok)
            state.SkipWithError("pack_records failed");
        benchmark::DoNotOptimize(counts.kept);
    }
    // Counts input bytes, 16,000,016 a pass, however few records are kept, so the rates of the
    // mixes compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(16 + records * 8));
    close(in_fd);
    close(out_fd);
}

}  // namespace

BENCHMARK_CAPTURE(pack, all_kept, mix::all_kept);
BENCHMARK_CAPTURE(pack, all_removed, mix::all_removed);
BENCHMARK_CAPTURE(pack, alternating, mix::alternating);
BENCHMARK_CAPTURE(pack, random_third, mix::random_third);

BENCHMARK_MAIN();
