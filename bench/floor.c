/* SPDX-License-Identifier: MIT */
/* The floor: the smallest correct packer, in C, with the reads, writes,
 * syncs and names that norvex uses on the same file, and nothing else (no
 * checks, no late records, no recovery), and a branch-free filter that
 * the compiler vectorises. What norvex costs above it is what its
 * guarantees cost. Little-endian machines only, as the benchmarks run.
 *
 *   norvex-floor DAYS     (in the directory of CRC.DAT)
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define BLOCK (256 * 1024)

static int fail(const char* what)
{
    perror(what);
    return 1;
}

int main(int argc, char** argv)
{
    static unsigned char in[BLOCK];
    static unsigned char out[BLOCK];
    if (argc != 2)
        return 2;
    const int64_t cutoff = (int64_t)time(NULL) - (int64_t)atol(argv[1]) * 86400;
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || flock(dir, LOCK_EX | LOCK_NB) != 0)
        return fail("lock");
    const int old = open("CRC.DAT", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (old < 0 || fstat(old, &st) != 0)
        return fail("CRC.DAT");
    if (link("CRC.DAT", "CRC.BAK") != 0)
        return fail("CRC.BAK");
    const int tmp = open("CRC.TMP", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tmp < 0 || fchmod(tmp, st.st_mode & 07777) != 0)
        return fail("CRC.TMP");
    unsigned long long kept = 0, removed = 0;
    size_t have = 0; /* bytes of a record carried over */
    int header = 16;
    for (;;) {
        const ssize_t n = read(old, in + have, BLOCK - have);
        if (n < 0)
            return fail("read");
        if (n == 0)
            break;
        size_t len = have + (size_t)n, at = 0, put = 0;
        if (header > 0) {
            const size_t h = len < (size_t)header ? len : (size_t)header;
            memcpy(out, in, h);
            put = at = h;
            header -= (int)h;
        }
        /* Branch-free: every record is stored, and the output moves on
         * only past the kept ones. */
        for (; len - at >= 8; at += 8) {
            uint64_t record;
            memcpy(&record, in + at, 8);
            const uint32_t date = (uint32_t)(record >> 32);
            const unsigned keep = date == 0 || (int64_t)date > cutoff;
            memcpy(out + put, &record, 8);
            put += 8 * keep;
            kept += keep;
        }
        have = len - at;
        memmove(in, in + at, have);
        if (write(tmp, out, put) != (ssize_t)put)
            return fail("write");
    }
    {
        const unsigned long long records = st.st_size > 16 ? (unsigned long long)(st.st_size - 16) / 8 : 0;
        removed = records - kept;
    }
    if (fsync(tmp) != 0 || close(tmp) != 0)
        return fail("sync");
    if (rename("CRC.TMP", "CRC.DAT") != 0 || fsync(dir) != 0)
        return fail("rename");
    if (unlink("CRC.BAK") != 0)
        return fail("unlink");
    printf("\nNORVEX 1.0 - CRC file packer\nRecords Kept: %llu   Removed: %llu\n", kept, removed);
    return 0;
}
