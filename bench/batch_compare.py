# SPDX-License-Identifier: MIT
"""Times norvex-batch against `find -execdir norvex` and `xargs -P 8` over
many directories, side by side in one run: wall time (the syncs of each
run dominate) and the CPU of everything each started; then the dry run
(`-n`) against the real run, and optionally another build's batch (the
previous commit's).

  batch_compare.py --build BUILD_DIR [--previous OTHER_BUILD] [--work DIR]
                   [--dirs 2000] [--records 1000] [--empty 98000]

Each tool runs on a fresh copy of the same tree: first DIRS directories of
RECORDS records each, then the same spread through a tree with EMPTY more
directories that hold no CRC file (walked with --recursive).
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time


def make_tree(root, dirs, records, empty, sample):
    os.makedirs(root)
    template = os.path.join(root, "template")
    subprocess.run([sample, template, str(records)], check=True)
    with open(template, "rb") as f:
        data = f.read()
    os.unlink(template)
    total = dirs + empty
    every = max(1, total // max(1, dirs))
    placed = 0
    for i in range(total):
        d = os.path.join(root, f"{i // 1000:03}", f"{i % 1000:03}")
        os.makedirs(d, exist_ok=True)
        if placed < dirs and i % every == 0:
            with open(os.path.join(d, "CRC.DAT"), "wb") as f:
                f.write(data)
            placed += 1


def timed(argv):
    """Wall seconds, CPU seconds of it and all it waited for, status."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--previous", default=None, help="another build tree whose batch runs beside")
    parser.add_argument("--work", default=None, help="where the trees go (default: a temporary directory);"
                        " /dev/shm times the runs without the cost of the syncs")
    parser.add_argument("--dirs", type=int, default=2000)
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--empty", type=int, default=98000)
    args = parser.parse_args()
    bin_dir = os.path.abspath(os.path.join(args.build, "bin"))
    norvex = os.path.join(bin_dir, "norvex")
    batch = os.path.join(bin_dir, "norvex-batch")
    sample = os.path.join(bin_dir, "make-crc-sample")
    work = tempfile.mkdtemp(prefix="norvex-batch-bench-", dir=args.work)
    try:
        for label, empty in (("flat", 0), ("sparse", args.empty)):
            master = os.path.join(work, f"master-{label}")
            make_tree(master, args.dirs, args.records, empty, sample)
            xargs = ("find \"$1\" -name CRC.DAT -printf '%h\\0' | "
                     "xargs -0 -P 8 -I{} sh -c 'cd \"$1\" && exec \"$2\" 30' sh {} \"$2\"")
            runs = [
                ("find -execdir norvex 30 \\;", ["find", "{root}", "-name", "CRC.DAT", "-execdir", norvex, "30", ";"]),
                ("find | xargs -P 8 norvex 30", ["sh", "-c", xargs, "sh", "{root}", norvex]),
                ("norvex-batch --jobs 1 -r 30", [batch, "--jobs", "1", "-r", "30", "{root}"]),
                ("norvex-batch --jobs 8 -r 30", [batch, "--jobs", "8", "-r", "30", "{root}"]),
                ("norvex-batch --jobs 32 -r 30", [batch, "--jobs", "32", "-r", "30", "{root}"]),
                ("norvex-batch --jobs 8 -n -r 30", [batch, "--jobs", "8", "-n", "-r", "30", "{root}"]),
            ]
            if args.previous:
                previous = os.path.join(os.path.abspath(args.previous), "bin", "norvex-batch")
                runs += [("previous norvex-batch --jobs 8 -r 30", [previous, "--jobs", "8", "-r", "30", "{root}"]),
                         ("previous norvex-batch --jobs 8 -n -r 30",
                          [previous, "--jobs", "8", "-n", "-r", "30", "{root}"])]
            print(f"\n{label}: {args.dirs} CRC files of {args.records} records"
                  + (f" among {args.dirs + empty} directories" if empty else ""))
            print("| run | wall s | directories/s | CPU s | status, speed vs the first |")
            print("|---|---|---|---|---|")
            base = None
            took = {}
            for name, argv in runs:
                root = os.path.join(work, "run")
                shutil.rmtree(root, ignore_errors=True)
                shutil.copytree(master, root)
                subprocess.run(["sync"], check=True)
                seconds, cpu, status = timed([a.replace("{root}", root) for a in argv])
                took[name] = (seconds, cpu)
                base = base or seconds
                print(f"| {name} | {seconds:.2f} | {args.dirs / seconds:.0f} | {cpu:.2f} | status {status}, "
                      f"{base / seconds:.1f}x |")
            xargs_wall, xargs_cpu = took["find | xargs -P 8 norvex 30"]
            j8_wall, j8_cpu = took["norvex-batch --jobs 8 -r 30"]
            print(f"\n--jobs 8 against xargs -P 8: {xargs_wall / j8_wall:.2f}x as fast, {j8_cpu / xargs_cpu:.2f} of its CPU;"
                  f" the dry run's CPU {took['norvex-batch --jobs 8 -n -r 30'][1] / j8_cpu:.2f} of the real run's")
            if label == "flat":
                # --check of one entry per directory: read and checked, no walk.
                conf = os.path.join(work, "batch.conf")
                with open(conf, "w") as f:
                    for top, _, files in os.walk(master):
                        if "CRC.DAT" in files:
                            f.write(f"30 {top}\n")
                seconds, _, status = timed([batch, "--check", "--config", conf])
                print(f"\n--check of {args.dirs} entries: {seconds:.3f} s, status {status}")
            shutil.rmtree(master, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
