// SPDX-License-Identifier: MIT
// Entry point of norvex and norvex2, which differ in their banner alone.
#include "outcome/outcome.h"
#include "packer/program.h"

#ifndef NORVEX_TITLE
#define NORVEX_TITLE norvex_title
#endif

int main(int argc, char** argv)
{
    return packer_main(argc, argv, NORVEX_TITLE);
}
