// SPDX-License-Identifier: MIT
// Reading a CRC file block by block, the way every pass over it reads: the
// header where it lies in the block, then whole records; the bytes of a
// record that the end of the file cuts in two wait for the next read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crcfile/crc_file.h"
#include "platform/os.h"

// Where the reading of one file stands; carried from one read to the next,
// so that a file that grew since the last read is read on where it ended.
struct block_reader {
    std::int64_t bytes_read = 0;     // from the file's first byte
    unsigned char fragment[record_size] = {};  // the read bytes of an incomplete record
};

// One block as read. Its bytes lie in one buffer that every reader of the
// process shares: they are valid until the next read_block by any reader,
// so a pass finishes with a block before it reads the next one.
struct crc_block {
    // The 16-byte header, padded with zero bytes, when the block begins at
    // the start of the file, else null; header_bytes says how many of its
    // bytes the file held.
    unsigned char* header = nullptr;
    std::size_t header_bytes = 0;
    const unsigned char* records = nullptr;
    std::size_t count = 0;  // whole records at `records`
    bool at_end = false;    // the file ended within this block
};

// Reads the next block of `in`. Bytes that come later to a header that was
// short at an earlier read stay the header's: the records begin at byte 16
// of the file whatever the first read saw.
bool read_block(os_handle in, block_reader* reader, crc_block* block, int* error);

// Where a pass over an old file stands: how many records it kept and
// removed, how far it read the old file, whether the header is written,
// and the code of the last failure. It is carried from one call to the
// next, so that records appended to the old file after a call are packed
// by the next one (or appended after the replace), and a record cut in two
// by the end of the file is completed.
struct pack_progress {
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    int error = 0;  // the platform's code of the failed read or write
    block_reader input;  // where the reading of the old file stands
    bool header_written = false;
    std::int64_t written = 0;       // bytes of the new file written
    std::int64_t written_back = 0;  // of those, how many are on their way to disk
};
