// SPDX-License-Identifier: MIT
// The whole of norvex, as its main function runs it, and as the batch runs
// it in a child of its own in each directory.
#pragma once

// Runs norvex with the command line `argv` under the banner `title` and
// returns its exit status.
int packer_main(int argc, char** argv, const char* title);
