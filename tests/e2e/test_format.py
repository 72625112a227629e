# SPDX-License-Identifier: MIT
"""The file format and the keep rule, end to end through the program with a
frozen clock: what goes in as CRC.DAT and what comes out under that name."""

import random
import unittest

from harness import DAY, Suite, crc_file, frozen_clock, packed, record, report

NOW = 1750000000
CUTOFF = NOW - 10 * DAY


class Format(Suite):
    def run_pack(self, data):
        d = self.workdir({"CRC.DAT": data})
        result = d.run("10", env=frozen_clock(NOW))
        return d, result

    def test_sizes(self):
        header = bytes(range(1, 17))
        rows = [
            # (old file, new file, kept, removed)
            (b"", b"\0" * 16, 0, 0),
            (header[:10], header[:10] + b"\0" * 6, 0, 0),
            (header[:15], header[:15] + b"\0", 0, 0),
            (header, header, 0, 0),
            (header + b"\xAA" * 7, header, 0, 0),
            (header + record(0) + record(CUTOFF) + b"\x01\x02\x03", header + record(0), 1, 1),
            (header + record(0) * 3 + b"\xFF" * 7, header + record(0) * 3, 3, 0),
        ]
        for old, new, kept, removed in rows:
            with self.subTest(size=len(old)):
                d, result = self.run_pack(old)
                self.assert_banner_then(result, report(kept, removed), 0)
                self.assertEqual(d.files(), {"CRC.DAT": new})

    def test_keep_rule_on_signed_dates(self):
        dates_kept = [
            (CUTOFF, False),
            (CUTOFF + 1, True),
            (0, True),
            (-5, False),
            (-1, False),            # bytes FF FF FF FF
            (-(2**31), False),
            (2**31 - 1, True),      # far in the future
            (CUTOFF - 1, False),
            (NOW, True),
            (1, False),
        ]
        header = b"\xFE" * 16
        old = header + b"".join(record(date, crc=0xABCD) for date, _ in dates_kept)
        d, result = self.run_pack(old)
        new = header + b"".join(record(date, crc=0xABCD) for date, keep in dates_kept if keep)
        kept = sum(keep for _, keep in dates_kept)
        self.assert_banner_then(result, report(kept, len(dates_kept) - kept), 0)
        # Records with one and the same CRC are judged each by its own date.
        self.assertEqual(d.files(), {"CRC.DAT": new})

    def test_large_file_keeps_order_across_blocks(self):
        rng = random.Random(7)
        dates = [rng.choice((0, CUTOFF, CUTOFF + 1, NOW - rng.randrange(40 * DAY)))
                 for _ in range(150_000)]
        old = crc_file(dates, tail=b"\x09" * 5)
        d, result = self.run_pack(old)
        new, kept, removed = packed(old, CUTOFF)
        self.assertEqual(kept + removed, len(dates))
        self.assert_banner_then(result, report(kept, removed), 0)
        self.assertEqual(d.files(), {"CRC.DAT": new})


if __name__ == "__main__":
    unittest.main()
