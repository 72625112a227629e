#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The run after one that was killed in the middle of appending a long
backlog of late records: a CRC.DAT of --records records packed, --late
records reaching the old file just before the replace, the run killed just
after it, the next run killed at the middle write of its append, and then
the run that is timed, which finds what landed and appends the rest. Run
by hand, as root (strace stops and kills the runs):

  bench/late_resume.py --build build/ci [--records 1000000] [--late 1000000]
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

DAY = 86400


def crc_file(dates):
    return b"HEADER-012345678" + b"".join(struct.pack("<Ii", 0xC0DE0000 + i, d) for i, d in enumerate(dates))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--late", type=int, default=1_000_000)
    args = ap.parse_args()
    norvex = os.path.join(os.path.abspath(args.build), "bin", "norvex")
    now = int(time.time())
    d = tempfile.mkdtemp(prefix="norvex-bench-")
    try:
        with open(os.path.join(d, "CRC.DAT"), "wb") as f:
            f.write(crc_file([0 if i % 5 == 0 else now - (i % 60) * DAY for i in range(args.records)]))
        late = b"".join(struct.pack("<Ii", 0x10000000 + i, 0) for i in range(args.late))
        # Killed at the sync of the directory after the rename (the new
        # file's, the note's, then the directory's): the new CRC.DAT, and
        # the old file under CRC.BAK with its note; then the late records
        # reach it.
        subprocess.run(["strace", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:signal=KILL:when=3",
                        norvex, "30"], cwd=d, stdout=subprocess.DEVNULL)
        if not os.path.exists(os.path.join(d, "CRC.BAK")):
            sys.exit("the run was not killed after the replace")
        with open(os.path.join(d, "CRC.BAK"), "ab") as f:
            f.write(late)
        writes = args.late * 8 // (256 * 1024) + 1
        subprocess.run(["strace", "-o", "/dev/null", "-e", "trace=write",
                        "-e", f"inject=write:signal=KILL:when={writes // 2}", norvex, "30"], cwd=d,
                       stdout=subprocess.DEVNULL)
        if not os.path.exists(os.path.join(d, "CRC.BAK")):
            sys.exit("the recovery was not killed in its append")
        landed = os.path.getsize(os.path.join(d, "CRC.DAT"))
        start = time.perf_counter()
        out = subprocess.run([norvex, "30"], cwd=d, capture_output=True, text=True)
        wall = time.perf_counter() - start
        size = os.path.getsize(os.path.join(d, "CRC.DAT"))
        ok = out.returncode == 0 and not os.path.exists(os.path.join(d, "CRC.BAK"))
        print(f"records {args.records}, late {args.late}, CRC.DAT {landed} bytes after the kill, "
              f"{size} after the run: {wall:.3f} s wall, status {out.returncode}, "
              f"{out.stdout.strip().splitlines()[-1]!r}{'' if ok else ' (FAILED)'}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
