#include "pack.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "crc_file.h"
#include "sys_io.h"

namespace {

// One block of whole records, large enough that the per-call cost of read
// and write vanishes, small enough to stay in the L2 cache.
constexpr std::size_t block_records = 32768;
constexpr std::size_t block_size = block_records * record_size;
static_assert(block_size % header_size == 0, "the header fills whole records");

alignas(64) unsigned char block[block_size];

// Compacts the n records at block + from towards block + to, keeping those
// that stay. Every record is copied and the output position moves only for
// a kept one, so the loop has no branch that depends on the data.
std::size_t compact(std::size_t to, std::size_t from, std::size_t n, std::int32_t cutoff)
{
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* rec = block + from + i * record_size;
        std::uint64_t bytes;
        std::memcpy(&bytes, rec, record_size);
        const bool keep = keep_record(record_date(rec), cutoff);
        std::memcpy(block + to, &bytes, record_size);
        to += static_cast<std::size_t>(keep) * record_size;
    }
    return to;
}

}  // namespace

pack_status pack_records(int in_fd, int out_fd, std::int32_t cutoff, pack_counts* counts)
{
    *counts = pack_counts{};
    bool first = true;
    for (;;) {
        const ssize_t got = read_full(in_fd, block, block_size);
        if (got < 0) {
            counts->error = errno;
            return pack_status::read_failed;
        }
        const auto len = static_cast<std::size_t>(got);
        std::size_t start = 0;
        if (first) {
            // The header is written whole whatever the input supplied.
            if (len < header_size)
                std::memset(block + len, 0, header_size - len);
            start = header_size;
            first = false;
        }
        const std::size_t records = len > start ? (len - start) / record_size : 0;
        const std::size_t out = compact(start, start, records, cutoff);
        const std::size_t kept = (out - start) / record_size;
        counts->kept += static_cast<std::int64_t>(kept);
        counts->removed += static_cast<std::int64_t>(records - kept);
        if (out > 0 && write_all(out_fd, block, out) < 0) {
            counts->error = errno;
            return pack_status::write_failed;
        }
        if (len < block_size)
            return pack_status::ok;  // end of input; any fragment is dropped
    }
}
