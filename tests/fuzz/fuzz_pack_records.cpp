// SPDX-License-Identifier: MIT
// libFuzzer target: random bytes as the old CRC file and a random cutoff
// through pack_records, checked against a plain model of the format written
// here independently of the pass. The file grows while it is packed: the
// pass reads a first part, then pack_more each part appended after it.
//
// Input: 4 bytes of cutoff (little-endian; the top bit picks the compaction
// kernel, the rest made positive), 2 x 2 bytes of where the file is cut
// into parts (little-endian, modulo its size plus one; 0 cuts nowhere),
// then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <utility>
#include <unistd.h>
#include <vector>

#include "packer/pack.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int filled_memory_file(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("old", MFD_CLOEXEC);
    check(fd >= 0);
    check(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    // The pass reads from the start; later parts are written at their offsets.
    check(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::uint32_t raw = 0;
    std::memcpy(&raw, data, 4);
    const auto cutoff = static_cast<std::int32_t>(raw & 0x7FFFFFFFU) + (raw == 0 ? 1 : 0);
    const std::uint8_t* file = data + 8;
    const std::size_t file_size = size - 8;
    std::size_t cuts[3] = {file_size, file_size, file_size};
    for (int i = 0; i < 2; ++i) {
        const auto at = static_cast<std::size_t>(data[4 + 2 * i] | data[5 + 2 * i] << 8U);
        if (at != 0)
            cuts[i] = at % (file_size + 1);
    }
    if (cuts[1] < cuts[0])
        std::swap(cuts[0], cuts[1]);

    // The model: the first 16 bytes padded with zeros, then each whole
    // record dated 0 or after the cutoff, in order; the fragment dropped.
    // The header is what the first part holds of it: bytes that come later
    // to a short header are not the records'.
    std::vector<std::uint8_t> want(16, 0);
    std::memcpy(want.data(), file, cuts[0] < 16 ? cuts[0] : 16);
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    for (std::size_t at = 16; at + 8 <= file_size; at += 8) {
        std::int32_t date = 0;
        std::memcpy(&date, file + at + 4, 4);  // this host is little-endian
        if (date == 0 || date > cutoff) {
            want.insert(want.end(), file + at, file + at + 8);
            ++kept;
        } else {
            ++removed;
        }
    }

    // The top bit of the cutoff word picks the compaction kernel.
    use_portable_compaction((raw & 0x80000000U) != 0);
    const int in_fd = filled_memory_file(file, cuts[0]);
    const int out_fd = memfd_create("new", MFD_CLOEXEC);
    check(out_fd >= 0);
    pack_progress counts;
    check(pack_records(in_fd, out_fd, cutoff, &counts) == pack_status::ok);
    for (std::size_t part = 0; part < 2; ++part) {
        const std::size_t from = cuts[part];
        const std::size_t to = cuts[part + 1];
        check(to == from || pwrite(in_fd, file + from, to - from, static_cast<off_t>(from)) ==
                                static_cast<ssize_t>(to - from));
        check(pack_more(in_fd, out_fd, cutoff, &counts) == pack_status::ok);
    }
    check(counts.input.bytes_read == static_cast<std::int64_t>(file_size));
    std::vector<std::uint8_t> got(static_cast<std::size_t>(lseek(out_fd, 0, SEEK_END)));
    check(pread(out_fd, got.data(), got.size(), 0) == static_cast<ssize_t>(got.size()));
    close(in_fd);
    close(out_fd);

    check(counts.kept == kept);
    check(counts.removed == removed);
    check(got == want);
    return 0;
}
