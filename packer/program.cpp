// SPDX-License-Identifier: MIT
// The whole of norvex and norvex2: the banner, the run, and its one result
// turned into a message and an exit status.
#include "packer/program.h"

#include <cstdio>

#include "crcfile/crc_file.h"
#include "outcome/outcome.h"
#include "packer/run.h"
#include "platform/os.h"

int packer_main(int argc, char** argv, const char* title)
{
    // Termination is caught before anything else: a signal, or on Windows
    // a logoff or a shutdown, that came before the lock and ended the run
    // by the default handler would leave only the banner and, on Windows,
    // status 0, which reads as "nothing to do". Until the run changes a
    // name there is nothing to undo, and a signal ends it as by default.
    os_catch_termination(backup_file_name, temp_file_name);
    print_banner(stdout, title);
    argv = os_arguments(&argc, argv);
    const run_result result = run_packer(argc > 1 ? argv[1] : nullptr);
    int status = report(stdout, result);
    // Standard output is the only channel to the caller; if even that
    // fails, the caller must not take the run for a success. The error flag
    // of the stream keeps a failure of any earlier print.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && status == status_ok)
        status = status_file_error;
    return status;
}
