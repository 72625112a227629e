// SPDX-License-Identifier: MIT
// Prints the fixed text of every message a run of norvex can end with, one
// a line (a line break inside one as \n), for the check that the
// documents name each.
#include <cstdio>

#include "outcome/outcome.h"

int main()
{
    for (int i = 0; i < static_cast<int>(outcome::count); ++i) {
        const char* text = outcome_text(static_cast<outcome>(i));
        if (text == nullptr || text[0] == '\0')
            continue;
        for (const char* c = text; *c != '\0'; ++c) {
            if (*c == '\n')
                std::fputs("\\n", stdout);
            else
                std::putchar(*c);
        }
        std::putchar('\n');
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
