#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The programs that a batch starts in every directory need only the C
library at run time: a start loads no C++ runtime.

  check_needed.py OBJDUMP PROGRAM...
"""

import re
import subprocess
import sys


def main():
    objdump, programs = sys.argv[1], sys.argv[2:]
    wrong = []
    for program in programs:
        headers = subprocess.run([objdump, "-p", program], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.M)
        if not needed:
            wrong.append(f"{program}: no NEEDED entries to judge by (linked statically?)")
        others = [n for n in needed if not n.startswith("libc.so.")]
        if others:
            wrong.append(f"{program} needs {', '.join(others)} besides the C library")
        else:
            print(f"{program}: needs {', '.join(needed)}")
    if wrong:
        sys.exit("\n".join(wrong))


if __name__ == "__main__":
    main()
