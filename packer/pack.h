// SPDX-License-Identifier: MIT
// The packing pass: one sequential read of the old CRC file and one
// sequential write of the new one, which can be resumed when the old file
// has grown since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crcfile/blocks.h"
#include "platform/os.h"

enum class pack_status { ok, read_failed, write_failed };

// Where the pass stands: how many records it kept and removed, how far it
// read the old file, whether the header is written, and the code of the
// last failure. It is carried from one call to the next, so that records
// appended to the old file after a call are packed by the next one, and a
// record cut in two by the end of the file is completed.
struct pack_progress {
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    int error = 0;  // the platform's code of the failed read or write
    block_reader input;  // where the reading of the old file stands
    bool header_written = false;
    std::int64_t written = 0;         // bytes of the new file written
    std::int64_t written_back = 0;    // of those, how many are on their way to disk
};

// Copies the header of `in` to `out` (padded with zero bytes to 16), then
// every record dated 0 or later than cutoff, in order, up to the end of the
// input; other records are dropped, and a trailing fragment is neither
// written nor counted. Both files stay open: the caller syncs and closes
// them. On failure the output holds a partial file that the caller must
// discard.
pack_status pack_records(os_handle in, os_handle out, std::int32_t cutoff, pack_progress* progress);

// Goes on where an earlier call on the same input left off: packs whatever
// the input has gained since, the completion of a fragment included, into
// `out`, and adds to the counts of `progress`. Writes no header when one
// was written.
pack_status pack_more(os_handle in, os_handle out, std::int32_t cutoff, pack_progress* progress);

// Copies those of the n records at `from` that a run at `cutoff` keeps to
// `to`, in order, and returns how many they are. `to` has room for n
// records and 24 bytes more.
std::size_t compact_records(unsigned char* to, const unsigned char* from, std::size_t n, std::int32_t cutoff);

// Selects the plain per-record compaction even where the CPU offers the
// vector one, so that tests and benchmarks can hold both to the same
// results. The vector kernel is the default where the CPU has it.
void use_portable_compaction(bool portable);
