# SPDX-License-Identifier: MIT
"""A CRC file past 4 GiB: a header, then 2^29 records dated 0 as a sparse
hole, then three expired records and a fragment at its very end. Nothing may
read it as absent, unopenable or shorter than it is. Slow: about 4 GiB are
written and compared."""

import os
import subprocess
import unittest

from harness import Suite, record, report

ZERO_DATED = 2**29  # 4 GiB of records
HEADER = b"LARGE-FILE-TEST!"


class LargeFile(Suite):
    def test_packs_past_4_gib(self):
        d = self.workdir()
        path = os.path.join(d.path, "CRC.DAT")
        tail = record(1) * 3 + b"\x05" * 5
        with open(path, "wb") as f:
            f.write(HEADER)
            f.truncate(16 + 8 * ZERO_DATED)
            f.seek(0, os.SEEK_END)
            f.write(tail)
        self.assertGreater(os.path.getsize(path), 2**32)

        result = d.run("30")
        self.assert_banner_then(result, report(ZERO_DATED, 3), 0)
        self.assertEqual(sorted(os.listdir(d.path)), ["CRC.DAT"])
        self.assertEqual(os.path.getsize(path), 16 + 8 * ZERO_DATED)

        reference = os.path.join(d.path, "expected")
        with open(reference, "wb") as f:
            f.write(HEADER)
            f.truncate(16 + 8 * ZERO_DATED)
        same = subprocess.run(["cmp", reference, path], capture_output=True, timeout=600)
        self.assertEqual(same.returncode, 0, same.stdout)


if __name__ == "__main__":
    unittest.main()
