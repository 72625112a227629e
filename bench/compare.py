#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole runs of `norvex 30`, side by side and interleaved, on two shapes of
a page-cached CRC file: the README's sample (random dates over 120 days,
two thirds removed) and the nightly shape (records in the order they were
appended over 31 days, the oldest 3% removed). Against it: the floor (the
smallest correct packer in C, bench/floor.c), `cp` of the same file alone
and followed by a sync of the copy, the record-at-a-time yardstick,
`norvex-info --days 30`, and optionally the `norvex` of another build (the
previous commit's). Then peak memory on three sizes. Run by hand; prints
Markdown tables.

  bench/compare.py --build build/bench [--previous OTHER_BUILD]
                   [--records 20000000] [--repeat 15]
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
    ap.add_argument("--previous", default=None, help="another build tree whose norvex runs beside")
    ap.add_argument("--records", type=int, default=20_000_000)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--memory-records", default="2000000,20000000,200000000",
                    help="sizes for the peak-memory runs (comma-separated record counts)")
    ap.add_argument("--work", default=None, help="scratch directory (default: a temporary one)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    norvex = os.path.join(build, "bin", "norvex")
    info = os.path.join(build, "bin", "norvex-info")
    floor = os.path.join(build, "bin", "norvex-floor")
    sample_maker = os.path.join(build, "bin", "make-crc-sample")
    yardstick = os.path.join(build, "bin", "record-at-a-time")
    work = tempfile.mkdtemp(prefix="norvex-bench-", dir=args.work)
    try:
        now = int(time.time())
        run_dir = os.path.join(work, "run")
        os.mkdir(run_dir)
        target = os.path.join(run_dir, "CRC.DAT")
        copy = os.path.join(run_dir, "copy")
        cutoff = str(now - 30 * DAY)
        for shape, flags in (("sample", []), ("nightly", ["--nightly"])):
            sample = os.path.join(work, f"{shape}.dat")
            subprocess.run([sample_maker, *flags, sample, str(args.records), str(now)], check=True)
            compare_shape(args, shape, sample, run_dir, target, copy, cutoff, {
                "norvex 30": [norvex, "30"],
                **({"previous norvex 30": [os.path.join(os.path.abspath(args.previous), "bin", "norvex"), "30"]}
                   if args.previous else {}),
                "floor 30": [floor, "30"],
                "cp --reflink=never": ["cp", "--reflink=never", sample, copy],
                "cp, then sync of the copy": ["sh", "-c", 'cp --reflink=never "$1" "$2" && sync "$2"', "sh",
                                              sample, copy],
                "record at a time": [yardstick, sample, copy, cutoff],
                "norvex-info --days 30": [info, "--days", "30", sample],
            })
            os.remove(sample)

        print("| input | peak resident memory of norvex 30 |")
        print("|---|---|")
        for count in (int(x) for x in args.memory_records.split(",") if x):
            for p in (target, copy):
                if os.path.exists(p):
                    os.remove(p)
            subprocess.run([sample_maker, target, str(count), str(now)], check=True)
            size = os.path.getsize(target)
            kib = peak_memory_kib([norvex, "30"], run_dir)
            print(f"| {size / 1e6:.0f} MB | {kib / 1024:.2f} MiB |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compare_shape(args, shape, sample, run_dir, target, copy, cutoff, contenders):
    """Times each contender on the shape, interleaved; prints its table."""
    size_mb = os.path.getsize(sample) / 1e6

    def prepare(argv):
        for p in (target, copy, os.path.join(run_dir, "CRC.BAK"), os.path.join(run_dir, "CRC.TMP")):
            if os.path.exists(p):
                os.remove(p)
        if os.path.basename(argv[0]) in ("norvex", "norvex-floor"):
            shutil.copyfile(sample, target)

    cpu = {name: [] for name in contenders}
    wall = {name: [] for name in contenders}
    names = list(contenders)
    with open(sample, "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    for r in range(args.repeat):
        order = names[r % len(names):] + names[:r % len(names)]  # interleaved
        for name in order:
            prepare(contenders[name])
            os.sync()  # no writeback of the preparation left to run during the timing
            c, w = timed(contenders[name], run_dir)
            cpu[name].append(c)
            wall[name].append(w)

    med = {n: (statistics.median(cpu[n]), statistics.median(wall[n])) for n in names}
    print(f"Shape {shape}: {args.records} records ({size_mb:.0f} MB), page-cached; "
          f"medians of {args.repeat} interleaved runs.\n")
    print("| run | CPU s (user+sys) | wall s | MB/s (wall) | CPU vs norvex | wall vs norvex |")
    print("|---|---|---|---|---|---|")
    base_cpu, base_wall = med["norvex 30"]
    for n in names:
        c, w = med[n]
        print(f"| {n} | {c:.3f} | {w:.3f} | {size_mb / w:.0f} | {c / base_cpu if base_cpu else float('inf'):.2f}x"
              f" | {w / base_wall:.2f}x |")
    print()

    def ratio(a, b, what):
        return med[a][what] / med[b][what] if med[b][what] else float("inf")

    print(f"norvex / floor: {ratio('norvex 30', 'floor 30', 1):.2f} wall, {ratio('norvex 30', 'floor 30', 0):.2f} CPU")
    print(f"norvex / cp, then sync: {ratio('norvex 30', 'cp, then sync of the copy', 1):.2f} wall")
    print(f"norvex / cp: {ratio('norvex 30', 'cp --reflink=never', 1):.2f} wall,"
          f" {ratio('norvex 30', 'cp --reflink=never', 0):.2f} CPU")
    if "previous norvex 30" in med:
        print(f"norvex / previous: {ratio('norvex 30', 'previous norvex 30', 1):.2f} wall,"
              f" {ratio('norvex 30', 'previous norvex 30', 0):.2f} CPU")
    print(f"record-at-a-time CPU / norvex CPU: {ratio('record at a time', 'norvex 30', 0):.1f}")
    print(f"norvex-info CPU / norvex CPU: {ratio('norvex-info --days 30', 'norvex 30', 0):.2f}\n")


if __name__ == "__main__":
    main()
