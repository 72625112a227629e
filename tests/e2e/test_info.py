# SPDX-License-Identifier: MIT
"""norvex-info as a user meets it: every field it reports computed again
here from the bytes of the file, its preview held to what norvex itself
prints on a copy at the same frozen clock, and the file and its directory
unchanged after every case."""

import datetime
import json
import os
import struct
import subprocess
import unittest

from harness import DAY, Suite, crc_file, frozen_clock, posix_only, record, snapshot

INFO = os.path.abspath(os.environ.get("NORVEX_INFO", ""))
NOW = 1800000000  # 2027-01-15T08:00:00Z
BUCKETS = (1, 7, 30, 90, 365, 3650, None)


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def model(data, days=None):
    """Every field of the JSON report, from the rules of the format."""
    dates = [struct.unpack_from("<i", data, at + 4)[0] for at in range(16, len(data) - 7, 8)]
    positive = [d for d in dates if d > 0]
    ages = [0] * len(BUCKETS)
    for d in positive:
        if d <= NOW:
            age = NOW - d
            ages[next(i for i, b in enumerate(BUCKETS) if b is None or age <= b * DAY)] += 1
    m = {
        "size": len(data), "header": data[:16].hex(), "records": len(dates),
        "fragment_bytes": (len(data) - 16) % 8 if len(data) > 16 else 0,
        "never_expire": dates.count(0), "negative": sum(d < 0 for d in dates),
        "future": sum(d > NOW for d in dates),
        "oldest": iso(min(positive)) if positive else None,
        "newest": iso(max(positive)) if positive else None,
        "ages": [{"up_to_days": b, "records": n} for b, n in zip(BUCKETS, ages)],
    }
    if days is not None:
        cutoff = NOW - days * DAY
        kept = sum(d > cutoff or d == 0 for d in dates)
        m.update(days=days, cutoff=cutoff, kept=kept, removed=len(dates) - kept)
    return m


class Info(Suite):
    def setUp(self):
        super().setUp()
        if not os.access(INFO, os.X_OK):
            self.fail("NORVEX_INFO must name norvex-info")

    def info(self, d, *args, now=NOW):
        return d.run(*args, env=frozen_clock(now), program=INFO, timeout=60)

    def snapshot(self, d):
        return snapshot(d.path)

    def test_fields_agree_with_the_model(self):
        cutoff = NOW - 30 * DAY
        every_bucket = [NOW - b * DAY + off for b in (1, 7, 30, 90, 365, 3650) for off in (-1, 0, 1)]
        rows = [
            ("empty", b""),
            ("10 bytes", b"0123456789"),
            ("header only", b"HEADER-ONLY-16by"),
            ("fragment", crc_file([0, NOW - DAY], tail=b"\x01\x02\x03")),
            ("at the cutoff", crc_file([cutoff - 1, cutoff, cutoff + 1, 0])),
            ("negative and future", crc_file([-1, -(2**31), NOW, NOW + 1, 2**31 - 1, 1])),
            ("every age bucket", crc_file(every_bucket + [NOW - 5000 * DAY, NOW])),
            ("non-printable header", bytes(range(250, 256)) + b"\t\n" + bytes(8) + record(NOW - 40 * DAY)),
        ]
        for name, data in rows:
            for days in (None, 30, 1):
                with self.subTest(file=name, days=days):
                    d = self.workdir({"CRC.DAT": data})
                    before = self.snapshot(d)
                    args = ["--json"] + ([] if days is None else ["--days", str(days)])
                    result = self.info(d, *args)
                    self.assertEqual((result.status, result.stderr), (0, ""))
                    got = json.loads(result.stdout)
                    self.assertEqual(got, dict(file="CRC.DAT", **model(data, days)))
                    self.assertEqual(self.snapshot(d), before)

    def test_preview_is_what_norvex_prints(self):
        dates = [0 if i % 9 == 0 else NOW - (i % 45) * DAY - (i % 3) + 1 for i in range(50_000)]
        data = crc_file(dates, tail=b"\x07")
        for days in ("1", "30", "44", "45"):
            with self.subTest(days=days):
                d = self.workdir({"CRC.DAT": data})
                preview = self.info(d, "--days", days)
                copy = self.workdir({"CRC.DAT": data})
                packed = copy.run(days, env=frozen_clock(NOW))
                self.assertEqual(packed.status, 0, packed.stdout)
                self.assertIn(f"norvex {days} now: {packed.after_banner}", preview.stdout)
                self.assertEqual(d.files(), {"CRC.DAT": data})

    def test_text_report(self):
        data = b"HEADER\x00\x01" + b"-0123456" + b"".join(
            record(d) for d in [0, 0, NOW - 2 * DAY, NOW - 2 * DAY, NOW - 3 * DAY, NOW - 40 * DAY, -3])
        d = self.workdir({"CRC.DAT": data})
        result = self.info(d, "--days", "30")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, "".join(line + "\n" for line in [
            "File:            CRC.DAT",
            f"Size:            {len(data)} bytes",
            "Header:          48 45 41 44 45 52 00 01 2d 30 31 32 33 34 35 36  |HEADER..-0123456|",
            "Records:         7",
            "Fragment:        0 bytes",
            "Never expire:    2 (dated 0)",
            "Negative dates:  1",
            "Future dates:    0",
            f"Oldest date:     {iso(NOW - 40 * DAY)}",
            f"Newest date:     {iso(NOW - 2 * DAY)}",
            "",
            "Ages of the past dates:",
            "  up to 1 day                                              0",
            "  up to 7 days    ######################################## 3",
            "  up to 30 days                                            0",
            "  up to 90 days   #############                            1",
            "  up to 365 days                                           0",
            "  up to 3650 days                                          0",
            "  older                                                    0",
            "",
            "With --days 30:",
            f"Cutoff:          {NOW - 30 * DAY} ({iso(NOW - 30 * DAY)})",
            "norvex 30 now: Records Kept: 5   Removed: 2",
        ]))

    def test_any_path_and_a_link_are_read(self):
        d = self.workdir({"data": crc_file([0, NOW - DAY])})
        os.symlink("data", os.path.join(d.path, "CRC.DAT"))
        before = self.snapshot(d)
        for args in ((), ("CRC.DAT",), ("data",), (os.path.join(d.path, "data"),), ("--", "data")):
            with self.subTest(args=args):
                result = self.info(d, "--json", *args)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout)["records"], 2)
        self.assertEqual(self.snapshot(d), before)

    def test_refusals(self):
        usage = "Usage: norvex-info [--days N] [--json] [FILE]"
        rows = [
            # (arguments, status, start of the message on standard error)
            (("--days", "7x"), 1, "norvex-info: --days takes a whole number from 1 to 2147483647: 7x"),
            (("--days", "0"), 1, "norvex-info: --days takes a whole number"),
            (("--days", "-3"), 1, "norvex-info: --days takes a whole number"),
            (("--days=+3",), 1, "norvex-info: --days takes a whole number"),
            (("--days", "2147483648"), 1, "norvex-info: --days takes a whole number"),
            (("--days",), 1, "norvex-info: --days needs a number of days"),
            (("--verbose",), 1, "norvex-info: unknown option: --verbose"),
            (("CRC.DAT", "other"), 1, "norvex-info: only one file can be looked at: other"),
            (("--days", "2147483647"), 2, "norvex-info: Error in parameter - days to keep too large or 0"),
            (("absent",), 3, "norvex-info: absent: "),  # and the system's reason
            (("dir",), 3, "norvex-info: dir: a directory, not a regular file"),
        ]
        for args, status, message in rows:
            with self.subTest(args=args):
                d = self.workdir({"CRC.DAT": crc_file([0])})
                os.mkdir(os.path.join(d.path, "dir"))
                before = self.snapshot(d)
                result = self.info(d, *args)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                # A mistake in the command line is one line, and where help is.
                self.assertNotIn(usage, result.stderr)
                if status == 1:
                    self.assertEqual(result.stderr.splitlines()[1:], ["Try 'norvex-info --help'."])
                self.assertEqual(self.snapshot(d), before)

    @posix_only
    def test_a_fifo_is_refused_at_once(self):
        d = self.workdir()
        os.mkfifo(os.path.join(d.path, "fifo"))
        result = self.info(d, "fifo")
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stderr, "norvex-info: fifo: a FIFO, not a regular file\n")
        self.assertEqual(d.files(), {"fifo": "fifo"})

    def test_clock_outside_the_dates_is_refused_for_a_preview(self):
        d = self.workdir({"CRC.DAT": crc_file([0])})
        result = self.info(d, "--days", "30", now=2**31)
        self.assertEqual(result.status, 2)
        self.assertRegex(result.stderr, r"^norvex-info: Error in system clock - .*2038")

    @posix_only
    def test_control_characters_of_a_name_never_reach_the_terminal(self):
        name = "odd\nname\twith\x1b[31m"
        d = self.workdir({name: crc_file([0, NOW - DAY])})
        shown = "odd\\nname\\twith\\033[31m"
        text = self.info(d, name)
        self.assertEqual(text.status, 0, text.stderr)
        self.assertIn(f"File:            {shown}\n", text.stdout)
        self.assertNotIn("\x1b", text.stdout)
        as_json = self.info(d, "--json", name)
        self.assertEqual(json.loads(as_json.stdout)["file"], name)
        missing = self.info(d, name + "\r")
        self.assertEqual(missing.status, 3)
        self.assertTrue(missing.stderr.startswith(f"norvex-info: {shown}\\r: "), missing.stderr)

    @posix_only
    def test_a_report_that_cannot_be_written_is_a_failure(self):
        d = self.workdir({"CRC.DAT": crc_file([0])})
        for args in ((), ("--json",)):
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    proc = subprocess.run([INFO, *args], cwd=d.path, stdout=full, stderr=subprocess.PIPE,
                                          env=dict(os.environ, **frozen_clock(NOW)))
                self.assertEqual(proc.returncode, 3)
                self.assertEqual(proc.stderr, b"norvex-info: cannot write the report\n")

    def test_help(self):
        d = self.workdir()
        result = self.info(d, "--help")
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertTrue(result.stdout.startswith("Usage: norvex-info [--days N] [--json] [FILE]\n"))


if __name__ == "__main__":
    unittest.main()
