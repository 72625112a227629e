// SPDX-License-Identifier: MIT
// The packing pass over real descriptors: memory files for whole inputs,
// pipes for inputs that arrive in short reads, /dev/full for a full disk.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "outcome/outcome.h"
#include "packer/pack.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr std::int32_t cutoff = 1700000000;

void put_record(bytes* out, std::uint32_t crc, std::int32_t date)
{
    const auto d = static_cast<std::uint32_t>(date);
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<unsigned char>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<unsigned char>(d >> (8 * i)));
}

// What the packed file must be, written without the pass's block logic.
bytes model(const bytes& in, std::int32_t cut, std::int64_t* kept, std::int64_t* removed)
{
    bytes out(16, 0);
    std::memcpy(out.data(), in.data(), std::min<std::size_t>(in.size(), 16));
    *kept = *removed = 0;
    for (std::size_t at = 16; at + 8 <= in.size(); at += 8) {
        std::uint32_t u = 0;
        for (int i = 3; i >= 0; --i)
            u = (u << 8U) | in[at + 4 + static_cast<std::size_t>(i)];
        const auto date = static_cast<std::int32_t>(u);
        if (date > cut || date == 0) {
            out.insert(out.end(), in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + 8));
            ++*kept;
        } else {
            ++*removed;
        }
    }
    return out;
}

int memory_file(const bytes& content)
{
    const int fd = memfd_create("crc", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

bytes contents(int fd)
{
    bytes out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

struct packed {
    bytes out;
    pack_progress counts;
    pack_status status;
};

packed pack_bytes(const bytes& in, std::int32_t cut)
{
    const int in_fd = memory_file(in);
    const int out_fd = memfd_create("new", MFD_CLOEXEC);
    packed p;
    p.status = pack_records(in_fd, out_fd, cut, &p.counts);
    p.out = contents(out_fd);
    close(in_fd);
    close(out_fd);
    return p;
}

// Runs the pass on the read end of a pipe that `feed` fills from a thread.
pack_status pack_from_pipe(const std::function<void(int)>& feed, int out_fd, pack_progress* counts)
{
    (void)std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0)
        return pack_status::read_failed;
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
        feed(fds[1]);
        close(fds[1]);
    });
    const pack_status st = pack_records(fds[0], out_fd, cutoff, counts);
    // Closing the read end first ends a writer that the pass stopped
    // reading from; its writes then fail with EPIPE.
    close(fds[0]);
    writer.join();
    return st;
}

void expect_as_model(const bytes& in, std::int32_t cut, const std::string& what)
{
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    const bytes want = model(in, cut, &kept, &removed);
    const packed got = pack_bytes(in, cut);
    ASSERT_EQ(got.status, pack_status::ok) << what;
    EXPECT_EQ(got.counts.kept, kept) << what;
    EXPECT_EQ(got.counts.removed, removed) << what;
    EXPECT_TRUE(got.out == want) << what << ": output differs (" << got.out.size() << " bytes, want "
                                 << want.size() << ")";
}

TEST(PackRecords, DecidesEachRecordByItsOwnSignedDate)
{
    bytes in = {'H', 'E', 'A', 'D', 'E', 'R', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    put_record(&in, 0xAAAAAAAA, cutoff);              // at the cutoff: goes
    put_record(&in, 0xAAAAAAAA, cutoff + 1);          // after it: stays
    put_record(&in, 0xAAAAAAAA, 0);                   // never expires
    put_record(&in, 0xBBBBBBBB, -5);                  // negative: goes
    put_record(&in, 0xBBBBBBBB, -1);                  // FF FF FF FF: goes
    put_record(&in, 0xCCCCCCCC, 0x7FFFFFFF);          // far future: stays
    put_record(&in, 0xDDDDDDDD, cutoff - 86400 * 400);  // long gone
    put_record(&in, 0xAAAAAAAA, cutoff + 1);          // a duplicate stays as well
    const packed got = pack_bytes(in, cutoff);
    ASSERT_EQ(got.status, pack_status::ok);
    bytes want(in.begin(), in.begin() + 16);
    put_record(&want, 0xAAAAAAAA, cutoff + 1);
    put_record(&want, 0xAAAAAAAA, 0);
    put_record(&want, 0xCCCCCCCC, 0x7FFFFFFF);
    put_record(&want, 0xAAAAAAAA, cutoff + 1);
    EXPECT_TRUE(got.out == want);
    EXPECT_EQ(got.counts.kept, 4);
    EXPECT_EQ(got.counts.removed, 4);
}

TEST(PackRecords, ShortHeadersArePaddedAndFragmentsDropped)
{
    struct size_case {
        std::size_t size;
        std::size_t new_size;
    };
    // Every record of the filler is dated 0, so every whole record stays.
    const size_case cases[] = {{0, 16}, {1, 16}, {10, 16}, {15, 16}, {16, 16}, {17, 16},
                               {23, 16}, {24, 24}, {31, 24}, {16 + 8 * 5 + 7, 16 + 8 * 5}};
    for (const size_case& c : cases) {
        bytes in(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            in[i] = (i % 8 >= 4 && i >= 16) ? 0 : static_cast<unsigned char>(i + 1);
        const packed got = pack_bytes(in, cutoff);
        ASSERT_EQ(got.status, pack_status::ok);
        ASSERT_EQ(got.out.size(), c.new_size) << "input of " << c.size << " bytes";
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(got.out[i], i < c.size ? in[i] : 0) << "header byte " << i;
        EXPECT_EQ(got.counts.kept, static_cast<std::int64_t>((c.new_size - 16) / 8));
        EXPECT_EQ(got.counts.removed, 0);
    }
}

// Both compaction kernels, the vector one (where the CPU has it) and the
// plain one, must give the model's output at every block boundary: the pass
// reads 32768 records at a time with the header inside the first block,
// and writes whole blocks of kept records until the last write.
class BothKernels : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_portable_compaction(GetParam()); }
    void TearDown() override { use_portable_compaction(false); }
};

TEST_P(BothKernels, MatchesTheModelAtEveryBlockBoundary)
{
    std::uint64_t state = 12345;
    const std::size_t counts[] = {1, 3, 4, 5, 32765, 32766, 32767, 32768, 65533, 65534, 65535, 65536, 100000};
    for (const bool all_kept : {false, true}) {
        for (const std::size_t n : counts) {
            for (const std::size_t fragment : {0U, 3U, 7U}) {
                bytes in(16, 0x5A);
                for (std::size_t i = 0; i < n; ++i) {
                    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                    const auto r = static_cast<std::uint32_t>(state >> 33U);
                    std::int32_t date = r % 7 == 0 ? 0 : cutoff - 50000 + static_cast<std::int32_t>(r % 100000);
                    if (all_kept)
                        date = cutoff + 1 + static_cast<std::int32_t>(r % 1000);
                    put_record(&in, r, date);
                }
                in.insert(in.end(), fragment, 0xEE);
                expect_as_model(in, cutoff,
                                std::to_string(n) + " records + " + std::to_string(fragment) +
                                    (all_kept ? ", all kept" : ", mixed"));
            }
        }
    }
}

TEST_P(BothKernels, EveryKeepPatternOfFourRecords)
{
    // The vector kernel judges four records at once: all 16 patterns, at
    // every offset of the group within the block.
    for (int lead = 0; lead < 4; ++lead) {
        bytes in(16, 0x33);
        for (int i = 0; i < lead; ++i)
            put_record(&in, 0xEEEE, 0);
        for (int mask = 0; mask < 16; ++mask)
            for (int r = 0; r < 4; ++r)
                put_record(&in, static_cast<std::uint32_t>(mask * 4 + r),
                           (mask >> r) & 1 ? cutoff + mask : cutoff - mask);
        expect_as_model(in, cutoff, std::to_string(lead) + " leading records");
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BothKernels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& kernel) {
                             return kernel.param ? "portable" : "default";
                         });

// The old file grows while it is packed: the pass reads to its end, then
// pack_more takes what came since, a record cut in two by the first end
// included. Whatever the cut, the result is that of one pass over the whole.
TEST(PackRecords, GoesOnWhereTheGrownFileLeftOff)
{
    constexpr std::size_t block = 32768 * 8;
    bytes in(16, 0x33);
    for (std::uint32_t i = 0; i < 70000; ++i)
        put_record(&in, i, i % 4 == 0 ? cutoff : cutoff + static_cast<std::int32_t>(i));
    const std::size_t cuts[] = {16, 19, 16 + 8 * 1000, 16 + 8 * 1000 + 5, block - 3, block, block + 1,
                                2 * block + 7, in.size() - 1};
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    const bytes want = model(in, cutoff, &kept, &removed);
    for (const std::size_t cut : cuts) {
        const int in_fd = memory_file(bytes(in.begin(), in.begin() + static_cast<long>(cut)));
        const int out_fd = memfd_create("new", MFD_CLOEXEC);
        pack_progress counts;
        ASSERT_EQ(pack_records(in_fd, out_fd, cutoff, &counts), pack_status::ok);
        EXPECT_EQ(counts.input.bytes_read, static_cast<std::int64_t>(cut));
        ASSERT_EQ(pwrite(in_fd, in.data() + cut, in.size() - cut, static_cast<off_t>(cut)),
                  static_cast<ssize_t>(in.size() - cut));
        ASSERT_EQ(pack_more(in_fd, out_fd, cutoff, &counts), pack_status::ok);
        EXPECT_EQ(counts.kept, kept) << "cut at " << cut;
        EXPECT_EQ(counts.removed, removed) << "cut at " << cut;
        EXPECT_TRUE(contents(out_fd) == want) << "cut at " << cut;
        // Nothing new: nothing more is written or counted.
        ASSERT_EQ(pack_more(in_fd, out_fd, cutoff, &counts), pack_status::ok);
        EXPECT_EQ(counts.kept + counts.removed, kept + removed);
        EXPECT_EQ(contents(out_fd).size(), want.size());
        close(in_fd);
        close(out_fd);
    }
}

TEST(PackRecords, HandlesShortReadsFromAPipe)
{
    bytes in(16, 1);
    for (int i = 0; i < 50000; ++i)
        put_record(&in, static_cast<std::uint32_t>(i), i % 3 == 0 ? cutoff : cutoff + i);
    in.insert(in.end(), 5, 0xEE);
    const int out_fd = memfd_create("new", MFD_CLOEXEC);
    pack_progress counts;
    const pack_status st = pack_from_pipe(
        [&](int fd) {
            // Odd-sized writes so that no read lines up with a record.
            for (std::size_t at = 0; at < in.size(); at += 4093)
                (void)!write(fd, in.data() + at, std::min<std::size_t>(4093, in.size() - at));
        },
        out_fd, &counts);
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    const bytes want = model(in, cutoff, &kept, &removed);
    ASSERT_EQ(st, pack_status::ok);
    EXPECT_EQ(counts.kept, kept);
    EXPECT_EQ(counts.removed, removed);
    EXPECT_TRUE(contents(out_fd) == want);
    close(out_fd);
}

TEST(PackRecords, ReportsReadAndWriteFailuresApart)
{
    const int dir_fd = open(".", O_RDONLY | O_DIRECTORY);  // read() gives EISDIR
    const int out_fd = memfd_create("new", MFD_CLOEXEC);
    pack_progress counts;
    EXPECT_EQ(pack_records(dir_fd, out_fd, cutoff, &counts), pack_status::read_failed);
    EXPECT_EQ(counts.error, EISDIR);
    close(dir_fd);
    close(out_fd);

    bytes in(16 + 8 * 10, 0);
    const int in_fd = memory_file(in);
    const int full_fd = open("/dev/full", O_WRONLY);  // write() gives ENOSPC
    EXPECT_EQ(pack_records(in_fd, full_fd, cutoff, &counts), pack_status::write_failed);
    EXPECT_EQ(counts.error, ENOSPC);
    close(in_fd);
    close(full_fd);
}

// More records than a 32-bit count holds, generated on the fly through a
// pipe so that nothing touches the disk. Slow: registered on its own.
TEST(PackRecordsSlow, CountsPast32Bits)
{
    constexpr std::int64_t zero_dated = (std::int64_t{1} << 31) + 5;  // kept
    constexpr std::int64_t expired = 3;                                 // removed
    const int out_fd = open("/dev/null", O_WRONLY);
    pack_progress counts;
    const pack_status st = pack_from_pipe(
        [&](int fd) {
            bytes block(1 << 20, 0);
            std::int64_t left = 16 + zero_dated * 8;
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(block)));
                if (write(fd, block.data(), n) != static_cast<ssize_t>(n))
                    return;
                left -= static_cast<std::int64_t>(n);
            }
            bytes tail;
            for (std::int64_t i = 0; i < expired; ++i)
                put_record(&tail, 7, 1);
            (void)!write(fd, tail.data(), tail.size());
        },
        out_fd, &counts);
    close(out_fd);
    ASSERT_EQ(st, pack_status::ok);
    EXPECT_EQ(counts.kept, zero_dated);
    EXPECT_EQ(counts.removed, expired);

    // And the report prints them whole.
    run_result result;
    result.what = outcome::packed;
    result.kept = counts.kept;
    result.removed = counts.removed;
    char* text = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&text, &len);
    EXPECT_EQ(report(f, result), 0);
    std::fclose(f);
    EXPECT_EQ(std::string(text, len), "Records Kept: 2147483653   Removed: 3\n");
    std::free(text);
}

}  // namespace
