// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "outcome/outcome.h"
#include "platform/os.h"

namespace {

// Prints run results into a memory stream and compares report()'s text and return value with what
// is expected, to the last character. The results are filled in by hand, apart from the owner's
// name, which comes from os_owner_name.
std::string printed(const run_result& r, int* status)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    *status = report(f, r);
    // Closing the stream brings buf and len up to date, so it comes before they are read.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(Report, CountsPrintInFullPast32Bits)
{
    run_result r;
    r.what = outcome::packed;
    // 2^32 + 5, which would print as 5 if cut to 32 bits; 2^31 below would turn negative.
    r.kept = 4294967301LL;
    r.removed = 2147483648LL;
    int status = -1;
    EXPECT_EQ(printed(r, &status), "Records Kept: 4294967301   Removed: 2147483648\n");
    EXPECT_EQ(status, 0);
}

TEST(Report, RefusalOfAnotherUsersFileNamesTheOwnerByNameOrNumber)
{
    run_result r;
    r.what = outcome::crc_file_not_owned;
    os_file_info of;
    of.owner = 0;
    r.named = os_owner_name(no_handle, of);
    int status = -1;
    EXPECT_EQ(printed(r, &status),
              "Error in checking CRC.DAT - it belongs to root; run as that user or as root,"
              " so that the new file keeps its owner\n\n");
    EXPECT_EQ(status, 3);
    // Above 2^31, so a signed 32-bit print would show -294967296.
    of.owner = 4000000000U;  // no such user
    r.named = os_owner_name(no_handle, of);
    EXPECT_EQ(printed(r, &status),
              "Error in checking CRC.DAT - it belongs to 4000000000; run as that user or as root,"
              " so that the new file keeps its owner\n\n");
}

}  // namespace
