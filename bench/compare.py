#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole runs of `norvex 30` against `cp` of the same file and against the
record-at-a-time yardstick, and `norvex-info --days 30` on the same file, on
a page-cached sample CRC file; then peak memory on three sizes. Run by hand;
prints a Markdown table.

  bench/compare.py --build build/bench [--records 20000000] [--repeat 15]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DAY = 86400


def timed(argv, cwd):
    """Runs argv; returns (CPU seconds user+sys, wall seconds)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return usage.ru_utime + usage.ru_stime, wall


def peak_memory_kib(argv, cwd):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], cwd=cwd, capture_output=True,
                         text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", required=True, help="build tree with the programs and benchmarks")
    ap.add_argument("--records", type=int, default=20_000_000)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--memory-records", default="2000000,20000000,200000000",
                    help="sizes for the peak-memory runs (comma-separated record counts)")
    ap.add_argument("--work", default=None, help="scratch directory (default: a temporary one)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    norvex = os.path.join(build, "bin", "norvex")
    info = os.path.join(build, "bin", "norvex-info")
    sample_maker = os.path.join(build, "bin", "make-crc-sample")
    yardstick = os.path.join(build, "bin", "record-at-a-time")
    work = tempfile.mkdtemp(prefix="norvex-bench-", dir=args.work)
    try:
        now = int(time.time())
        sample = os.path.join(work, "sample.dat")
        subprocess.run([sample_maker, sample, str(args.records), str(now)], check=True)
        size_mb = os.path.getsize(sample) / 1e6
        run_dir = os.path.join(work, "run")
        os.mkdir(run_dir)
        target = os.path.join(run_dir, "CRC.DAT")
        copy = os.path.join(run_dir, "copy")
        cutoff = str(now - 30 * DAY)

        def prepare_norvex():
            shutil.copyfile(sample, target)

        def prepare_other():
            for p in (target, copy):
                if os.path.exists(p):
                    os.remove(p)

        contenders = {
            "norvex 30": (prepare_norvex, [norvex, "30"]),
            "cp --reflink=never": (prepare_other, ["cp", "--reflink=never", sample, copy]),
            "record at a time": (prepare_other, [yardstick, sample, copy, cutoff]),
            "norvex-info --days 30": (prepare_other, [info, "--days", "30", sample]),
        }
        cpu = {name: [] for name in contenders}
        wall = {name: [] for name in contenders}
        names = list(contenders)
        with open(sample, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        for r in range(args.repeat):
            order = names[r % len(names):] + names[:r % len(names)]  # interleaved
            for name in order:
                prepare, argv = contenders[name]
                prepare()
                os.sync()  # no writeback of the preparation left to run during the timing
                c, w = timed(argv, run_dir)
                cpu[name].append(c)
                wall[name].append(w)

        med = {n: (statistics.median(cpu[n]), statistics.median(wall[n])) for n in names}
        print(f"Input: {args.records} records ({size_mb:.0f} MB), page-cached; "
              f"medians of {args.repeat} interleaved runs.\n")
        print("| run | CPU s (user+sys) | wall s | MB/s (wall) | CPU vs norvex |")
        print("|---|---|---|---|---|")
        base = med["norvex 30"][0]
        for n in names:
            c, w = med[n]
            print(f"| {n} | {c:.3f} | {w:.3f} | {size_mb / w:.0f} | {c / base if base else float('inf'):.2f}x |")
        print()
        print(f"norvex CPU / cp CPU: {base / med['cp --reflink=never'][0]:.2f}"
              f" (goal: at most 1.0)")
        print(f"record-at-a-time CPU / norvex CPU: {med['record at a time'][0] / base:.1f}"
              f" (goal: at least 6)")
        print(f"norvex-info CPU / norvex CPU: {med['norvex-info --days 30'][0] / base:.2f}"
              f" (goal: at most 1.0)\n")

        print("| input | peak resident memory of norvex 30 |")
        print("|---|---|")
        for count in (int(x) for x in args.memory_records.split(",") if x):
            prepare_other()
            subprocess.run([sample_maker, target, str(count), str(now)], check=True)
            kib = peak_memory_kib([norvex, "30"], run_dir)
            print(f"| {os.path.getsize(sample) * count // args.records / 1e6:.0f} MB | {kib / 1024:.2f} MiB |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
