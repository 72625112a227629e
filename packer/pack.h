// The packing pass: one sequential read of the old CRC file and one
// sequential write of the new one.
#pragma once

#include <cstdint>

enum class pack_status { ok, read_failed, write_failed };

struct pack_counts {
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    int error = 0;  // errno of the failed read or write
};

// Copies the header of in_fd to out_fd (padded with zero bytes to 16), then
// every record dated 0 or later than cutoff, in order; other records are
// dropped and a trailing fragment is neither written nor counted. Both
// descriptors stay open: the caller syncs and closes them. On failure the
// output holds a partial file that the caller must discard.
pack_status pack_records(int in_fd, int out_fd, std::int32_t cutoff, pack_counts* counts);

// Selects the plain per-record compaction even where the CPU offers the
// vector one, so that tests and benchmarks can hold both to the same
// results. The vector kernel is the default where the CPU has it.
void use_portable_compaction(bool portable);
