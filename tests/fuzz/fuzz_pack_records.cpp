// libFuzzer target: random bytes as the old CRC file and a random cutoff
// through pack_records, checked against a plain model of the format written
// here independently of the pass.
//
// Input: 4 bytes of cutoff (little-endian; the top bit picks the compaction
// kernel, the rest made positive), then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "pack.h"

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
    check(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t raw = 0;
    std::memcpy(&raw, data, 4);
    const auto cutoff = static_cast<std::int32_t>(raw & 0x7FFFFFFFU) + (raw == 0 ? 1 : 0);
    const std::uint8_t* file = data + 4;
    const std::size_t file_size = size - 4;

    // The model: the first 16 bytes padded with zeros, then each whole
    // record dated 0 or after the cutoff, in order; the fragment dropped.
    std::vector<std::uint8_t> want(16, 0);
    std::memcpy(want.data(), file, file_size < 16 ? file_size : 16);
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
    const int in_fd = filled_memory_file(file, file_size);
    const int out_fd = memfd_create("new", MFD_CLOEXEC);
    check(out_fd >= 0);
    pack_counts counts;
    check(pack_records(in_fd, out_fd, cutoff, &counts) == pack_status::ok);
    std::vector<std::uint8_t> got(static_cast<std::size_t>(lseek(out_fd, 0, SEEK_END)));
    check(pread(out_fd, got.data(), got.size(), 0) == static_cast<ssize_t>(got.size()));
    close(in_fd);
    close(out_fd);

    check(counts.kept == kept);
    check(counts.removed == removed);
    check(got == want);
    return 0;
}
