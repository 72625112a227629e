// SPDX-License-Identifier: MIT
#include "crcfile/blocks.h"

#include <cstring>

#include "crcfile/crc_file.h"

namespace {

static_assert(block_size % header_size == 0, "the header fills whole records");

alignas(64) unsigned char input[block_size];

}  // namespace

bool read_block(os_handle in, block_reader* reader, crc_block* block, int* error)
{
    // A fragment left by the last read is the start of this block; the
    // records begin 16 bytes into the file, and blocks hold whole records,
    // so a fragment can only be left at the end of the input.
    const std::int64_t block_start = reader->bytes_read;
    const auto header_end = static_cast<std::int64_t>(header_size);
    const std::size_t carried =
        block_start > header_end ? static_cast<std::size_t>(block_start - header_end) % record_size : 0;
    std::memcpy(input, reader->fragment, carried);
    const std::int64_t got = os_read_full(in, input + carried, block_size - carried, error);
    if (got < 0)
        return false;
    reader->bytes_read += got;
    const std::size_t len = carried + static_cast<std::size_t>(got);
    const std::int64_t at = block_start - static_cast<std::int64_t>(carried);  // file offset of input[0]
    std::size_t start = 0;
    *block = crc_block{};
    if (at < header_end) {
        const auto header_left = header_size - static_cast<std::size_t>(at);
        if (at == 0) {
            block->header = input;
            block->header_bytes = len < header_size ? len : header_size;
            std::memset(input + block->header_bytes, 0, header_size - block->header_bytes);
        }
        start = header_left < len ? header_left : len;
    }
    block->records = input + start;
    block->count = (len - start) / record_size;
    const std::size_t rest = len - start - block->count * record_size;
    std::memcpy(reader->fragment, block->records + block->count * record_size, rest);
    block->at_end = static_cast<std::size_t>(got) < block_size - carried;
    return true;
}
