// SPDX-License-Identifier: MIT
// Entry point of norvex-info.
#include "inspector/program.h"

int main(int argc, char** argv)
{
    return info_main(argc, argv);
}
