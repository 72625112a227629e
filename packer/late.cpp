// SPDX-License-Identifier: MIT
#include "packer/late.h"

#include "packer/pack.h"


namespace {

// How often the new file is synced and the old one read again for records
// that arrived meanwhile, before the rename. A writer that never pauses
// cannot keep the run going: what it adds past the last round before the
// rename is appended after it.
constexpr int catch_up_rounds = 4;

}  // namespace

outcome failure_of(pack_status st)
{
    return st == pack_status::read_failed ? outcome::read_failed : outcome::write_failed;
}

outcome sync_and_catch_up(late_source* source, os_handle out, int* error)
{
    for (int round = 0;; ++round) {
        if (!os_sync(out, error))
            return outcome::sync_failed;
        if (round == catch_up_rounds)
            return outcome::no_failure;
        os_file_info now;
        if (!os_describe(source->file, &now, error))
            return outcome::read_failed;
        if (now.size <= source->progress.input.bytes_read)
            return outcome::no_failure;
        const pack_status st = pack_more(source->file, out, source->cutoff, &source->progress);
        if (st != pack_status::ok) {
            *error = source->progress.error;
            return failure_of(st);
        }
    }
}
