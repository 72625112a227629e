#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How long `norvex` takes to start and end with no argument, against a C
program that prints the same lines: the fixed cost of each run of a batch
over many small files. Run by hand; needs a C compiler (cc).

  bench/start_time.py --build build/ci [--runs 400]
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

C_SOURCE = r"""#include <stdio.h>
int main(void)
{
    fputs("\nNORVEX 1.0 - CRC file packer\nMissing parameter - # of days to keep\n\n", stdout);
    return 0;
}
"""


def per_run(argv, runs):
    """The best of five rounds of `runs` starts, in seconds per start."""
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(runs):
            subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        took = (time.perf_counter() - start) / runs
        best = took if best is None else min(best, took)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=400)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="norvex-start-")
    try:
        with open(os.path.join(work, "same.c"), "w") as f:
            f.write(C_SOURCE)
        same = os.path.join(work, "same")
        subprocess.run(["cc", "-O2", "-o", same, os.path.join(work, "same.c")], check=True)
        c = per_run([same], args.runs)
        norvex = per_run([os.path.join(args.build, "bin", "norvex")], args.runs)
        print(f"C {c * 1e3:.3f} ms, norvex {norvex * 1e3:.3f} ms: {norvex / c:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
