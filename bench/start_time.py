#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How long `norvex` takes to start and end, against C programs: with no
argument, against one that prints the same lines; and on a tiny CRC.DAT
with nothing to remove, against one that prints the same lines and against
the floor (bench/floor.c, the smallest correct packer in C). This is the
fixed cost of each run of a batch over many small files. Run by hand;
needs a C compiler (cc). Time both the build a distribution makes (a plain
`cmake -B DIR`) and the presets'.

  bench/start_time.py --build BUILD [--floor build/bench/bin/norvex-floor] [--runs 400]
"""

import argparse
import os
import shutil
import subprocess
import struct
import tempfile
import time

# Prints its argument: the same lines as norvex, at the cost of a C start.
C_SOURCE = r"""#include <stdio.h>
int main(int argc, char** argv)
{
    fputs(argc > 1 ? argv[1] : "", stdout);
    return 0;
}
"""


def per_run(argv, runs, cwd=None, before=None):
    """The best of five rounds of `runs` starts, in seconds per start."""
    best = None
    for _ in range(5):
        took = 0.0
        for _ in range(runs):
            if before:
                before()
            start = time.perf_counter()
            subprocess.run(argv, stdout=subprocess.DEVNULL, check=True, cwd=cwd)
            took += time.perf_counter() - start
        took /= runs
        best = took if best is None else min(best, took)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--floor", default=None, help="the floor program (default: BUILD/bin/norvex-floor if built)")
    ap.add_argument("--runs", type=int, default=400)
    args = ap.parse_args()
    norvex = os.path.abspath(os.path.join(args.build, "bin", "norvex"))
    floor = os.path.abspath(args.floor or os.path.join(args.build, "bin", "norvex-floor"))
    work = tempfile.mkdtemp(prefix="norvex-start-")
    try:
        with open(os.path.join(work, "same.c"), "w") as f:
            f.write(C_SOURCE)
        same = os.path.join(work, "same")
        subprocess.run(["cc", "-O2", "-o", same, os.path.join(work, "same.c")], check=True)
        said = subprocess.run([norvex], capture_output=True, text=True).stdout
        c = per_run([same, said], args.runs)
        ran = per_run([norvex], args.runs)
        print(f"no argument: C {c * 1e3:.3f} ms, norvex {ran * 1e3:.3f} ms: {ran / c:.2f}x")

        tiny = os.path.join(work, "tiny")
        os.mkdir(tiny)
        record = b"\x01\x00\x00\x00" + struct.pack("<I", int(time.time()))
        content = b"H" * 16 + record

        def fresh():
            with open(os.path.join(tiny, "CRC.DAT"), "wb") as f:
                f.write(content)

        fresh()
        said = subprocess.run([norvex, "30"], cwd=tiny, capture_output=True, text=True, check=True).stdout
        c = per_run([same, said], args.runs, cwd=tiny, before=fresh)
        ran = per_run([norvex, "30"], args.runs, cwd=tiny, before=fresh)
        line = f"tiny CRC.DAT: C printing the same {c * 1e3:.3f} ms, norvex {ran * 1e3:.3f} ms: {ran / c:.2f}x"
        if os.path.exists(floor):
            bottom = per_run([floor, "30"], args.runs, cwd=tiny, before=fresh)
            line += f"; floor {bottom * 1e3:.3f} ms: {ran / bottom:.2f}x the floor"
        print(line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
