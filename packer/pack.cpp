// SPDX-License-Identifier: MIT
#include "packer/pack.h"

#include <cstddef>
#include <cstring>

#include "crcfile/blocks.h"
#include "crcfile/compact.h"
#include "crcfile/crc_file.h"

namespace {

// The output: the kept records of one input block always fit behind less
// than a block of output still waiting.
alignas(64) unsigned char output[2 * block_size];

// How much of the new file is written before its writeback is started.
constexpr std::int64_t writeback_step = std::int64_t{8} << 20;

}  // namespace

pack_status pack_more(os_handle in, os_handle out, std::int32_t cutoff, pack_progress* progress)
{
    std::size_t pending = 0;  // bytes in `output` not yet written
    for (;;) {
        crc_block block;
        if (!read_block(in, &progress->input, &block, &progress->error))
            return pack_status::read_failed;
        if (block.header != nullptr && !progress->header_written) {
            // The header is written whole whatever the input supplied.
            std::memcpy(output, block.header, header_size);
            pending = header_size;
            progress->header_written = true;
        }
        const std::size_t kept = compact_records(output + pending, block.records, block.count, cutoff);
        progress->kept += static_cast<std::int64_t>(kept);
        progress->removed += static_cast<std::int64_t>(block.count - kept);
        pending += kept * record_size;
        // Whole blocks only until the end, so that every write but the
        // last covers whole pages of the new file.
        const std::size_t ready = block.at_end ? pending : pending / block_size * block_size;
        if (ready > 0) {
            if (!os_write_all(out, output, ready, &progress->error))
                return pack_status::write_failed;
            pending -= ready;
            std::memmove(output, output + ready, pending);
            progress->written += static_cast<std::int64_t>(ready);
            // What is written is sent on to the disk as the file grows, so
            // that the sync before the rename finds little left to do; the
            // sync alone still makes it durable.
            if (progress->written - progress->written_back >= writeback_step) {
                os_start_writeback(out, progress->written_back, progress->written - progress->written_back);
                progress->written_back = progress->written;
            }
        }
        if (block.at_end)
            return pack_status::ok;  // a fragment waits for the rest of its record
    }
}

pack_status pack_records(os_handle in, os_handle out, std::int32_t cutoff, pack_progress* progress)
{
    *progress = pack_progress{};
    return pack_more(in, out, cutoff, progress);
}
