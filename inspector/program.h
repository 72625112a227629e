// SPDX-License-Identifier: MIT
// The whole of norvex-info, as its main function runs it, and as the batch
// runs it in a child of its own for a dry run.
#pragma once

// Runs norvex-info with the command line `argv` (argv[0] its name) and
// returns its exit status; ends the process itself on a wrong command
// line or a failure, as the program does.
int info_main(int argc, char** argv);
