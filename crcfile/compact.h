// SPDX-License-Identifier: MIT
// The keep rule over a block of records: the kernels that copy the records
// a run keeps, one plain and one with vector instructions where the CPU
// has them, shared by the packing pass and the appending of late records.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies those of the n records at `from` that a run at `cutoff` keeps to
// `to`, in order, and returns how many they are. `to` has room for n
// records and 24 bytes more.
std::size_t compact_records(unsigned char* to, const unsigned char* from, std::size_t n, std::int32_t cutoff);

// Selects the plain per-record compaction even where the CPU offers the
// vector one, so that tests and benchmarks can hold both to the same
// results. The vector kernel is the default where the CPU has it.
void use_portable_compaction(bool portable);
