# SPDX-License-Identifier: MIT
"""The command line and run sequence as a caller meets them: each row a
situation, the status and text it ends with, and the files it leaves."""

import os
import socket
import subprocess
import unittest

from harness import (BAD_PARAMETER, DAY, MISSING, OPEN_OUTPUT, PROGRAM, RUNNER, TOO_LARGE, Suite,
                     crc_file, frozen_clock, packed, posix_only, record, report)

NOW = 1700000000
OLD = crc_file([NOW - 40 * DAY, NOW - 3 * DAY, 0, NOW - 8 * DAY, NOW - 6 * DAY])
# A backup left by an earlier run whose records have all expired since: a
# run may remove it, as it holds nothing that CRC.DAT would still keep.
STALE = b"stale backup 16b" + record(1, crc=0x5CA1E) * 2


class Untouched(Suite):
    """Runs that must end before any file changes."""

    def test_table(self):
        huge = "99999999999999999999"
        rows = [
            # (arguments, files before, expected text, expected status)
            ((), {"CRC.DAT": OLD}, MISSING, 0),
            ((), {}, MISSING, 0),
            (("0",), {"CRC.DAT": OLD}, BAD_PARAMETER, 1),
            (("-1",), {"CRC.DAT": OLD, "CRC.BAK": STALE}, BAD_PARAMETER, 1),
            (("abc",), {"CRC.DAT": OLD}, BAD_PARAMETER, 1),
            (("",), {"CRC.DAT": OLD}, BAD_PARAMETER, 1),
            (("-" + huge,), {"CRC.DAT": OLD}, BAD_PARAMETER, 1),
            # A bad argument is reported even when there is no CRC file.
            (("0",), {}, BAD_PARAMETER, 1),
            (("abc",), {"CRC.BAK": STALE}, BAD_PARAMETER, 1),
            # No CRC file: nothing to do, whatever the size of the count.
            (("30",), {}, "", 0),
            (("30",), {"CRC.BAK": STALE}, "", 0),
            ((huge,), {"CRC.BAK": STALE}, "", 0),
            # A cutoff at or before 1970 cannot be judged.
            (("19676",), {"CRC.DAT": OLD, "CRC.BAK": STALE}, TOO_LARGE, 2),
            (("365000000",), {"CRC.DAT": OLD}, TOO_LARGE, 2),
            (("2147483647",), {"CRC.DAT": OLD}, TOO_LARGE, 2),
            ((huge,), {"CRC.DAT": OLD}, TOO_LARGE, 2),
        ]
        for args, files, text, status in rows:
            with self.subTest(args=args, files=sorted(files)):
                d = self.workdir(files)
                result = d.run(*args, env=frozen_clock(NOW))
                self.assert_banner_then(result, text, status)
                self.assertEqual(d.files(), files)

    def test_a_run_meant_for_another_directory_changes_nothing(self):
        # As norvex-batch starts it, naming the directory it means; where
        # Windows started it elsewhere, it must not pack what is there.
        elsewhere = ("Error in entering the directory - norvex was started in another directory than the one meant "
                     "for it; nothing was changed\n\n")
        for meant, files in (("0:0", {"CRC.DAT": OLD}), ("0:0", {}), ("not a number", {"CRC.DAT": OLD})):
            with self.subTest(meant=meant, files=sorted(files)):
                d = self.workdir(files)
                result = d.run("30", env=dict(frozen_clock(NOW), NORVEX_DIRECTORY_ID=meant))
                self.assert_banner_then(result, elsewhere, 3)
                self.assertEqual(d.files(), files)

    def test_cutoff_of_exactly_zero_is_refused(self):
        # 19675 days before this clock is 1970-01-01 00:00:00 itself.
        for days, status in (("19675", 2), ("19674", 0)):
            with self.subTest(days=days):
                d = self.workdir({"CRC.DAT": OLD})
                result = d.run(days, env=frozen_clock(19675 * DAY))
                self.assertEqual(result.status, status, result.stdout)
                if status == 2:
                    self.assert_banner_then(result, TOO_LARGE, 2)
                    self.assertEqual(d.files(), {"CRC.DAT": OLD})

    def test_clock_past_2038_is_refused(self):
        for now in (2**31, 2**31 + 400 * DAY):
            with self.subTest(now=now):
                d = self.workdir({"CRC.DAT": OLD, "CRC.BAK": STALE})
                result = d.run("30", env=frozen_clock(now))
                self.assertEqual(result.status, 2, result.stdout)
                self.assertRegex(result.after_banner, r"^Error in system clock - .*2038.*\n\n$")
                self.assertEqual(d.files(), {"CRC.DAT": OLD, "CRC.BAK": STALE})


class Packs(Suite):
    """Runs that do the job."""

    def test_argument_forms_mean_the_same_count(self):
        expected, kept, removed = packed(OLD, NOW - 7 * DAY)
        self.assertEqual((kept, removed), (3, 2))
        for args in (("7",), ("   7",), ("\t7",), ("+7",), ("7days",), ("7", "99"), ("7", "abc")):
            with self.subTest(args=args):
                d = self.workdir({"CRC.DAT": OLD})
                result = d.run(*args, env=frozen_clock(NOW))
                self.assert_banner_then(result, report(kept, removed), 0)
                self.assertEqual(d.files(), {"CRC.DAT": expected})

    def test_report_follows_the_title_line_directly(self):
        d = self.workdir({"CRC.DAT": OLD})
        result = d.run("5", env=frozen_clock(NOW))
        lines = result.stdout.split("\n")
        self.assertEqual(lines[0], "")
        self.assertTrue(lines[1].startswith("NORVEX 1.0 - CRC file packer"))
        self.assertEqual(lines[2], "Records Kept: 2   Removed: 3")
        self.assertEqual(lines[3:], [""])

    def test_stale_backup_is_replaced_and_gone_afterwards(self):
        d = self.workdir({"CRC.DAT": OLD, "CRC.BAK": STALE, "CRC.TMP": b"left by a killed run"})
        result = d.run("30", env=frozen_clock(NOW))
        expected, kept, removed = packed(OLD, NOW - 30 * DAY)
        self.assert_banner_then(result, report(kept, removed), 0)
        self.assertEqual(d.files(), {"CRC.DAT": expected})

    def test_latest_clock_that_dates_can_hold(self):
        now = 2**31 - 1
        data = crc_file([now - DAY, now - DAY + 1, 0, now])
        d = self.workdir({"CRC.DAT": data})
        result = d.run("1", env=frozen_clock(now))
        self.assert_banner_then(result, report(3, 1), 0)
        self.assertEqual(d.files(), {"CRC.DAT": packed(data, now - DAY)[0]})

    @posix_only
    def test_new_file_keeps_the_permission_bits(self):
        for mode in (0o600, 0o640, 0o604, 0o444):
            with self.subTest(mode=oct(mode)):
                d = self.workdir({"CRC.DAT": OLD})
                os.chmod(os.path.join(d.path, "CRC.DAT"), mode)
                with open(os.path.join(d.path, "CRC.DAT"), "rb"):
                    pass
                old_umask = os.umask(0o077)
                try:
                    result = d.run("30", env=frozen_clock(NOW))
                finally:
                    os.umask(old_umask)
                self.assertEqual(result.status, 0, result.stdout)
                self.assertEqual(d.mode("CRC.DAT"), mode)

    def test_temporary_name_that_cannot_be_taken(self):
        # A directory squats the temporary name: the message names it and
        # the system's reason, and the data stays whole in CRC.DAT alone.
        d = self.workdir({"CRC.DAT": OLD})
        os.mkdir(os.path.join(d.path, "CRC.TMP"))
        result = d.run("30", env=frozen_clock(NOW))
        self.assertEqual(result.status, 3, result.stdout)
        self.assertRegex(result.after_banner, r"^Error in deleting old CRC\.TMP - [^\n]+\n\n\Z")
        self.assertEqual(d.files(), {"CRC.DAT": OLD, "CRC.TMP": "dir"})

    def test_output_that_cannot_be_written_is_no_success(self):
        # Standard output is the only channel; a caller that got no report
        # must not see status 0.
        d = self.workdir({"CRC.DAT": OLD})
        with open("/dev/full", "w") as full:
            proc = subprocess.run([*RUNNER, PROGRAM, "30"], cwd=d.path, stdout=full,
                                  env=dict(os.environ, **frozen_clock(NOW)))
        self.assertEqual(proc.returncode, 3)
        self.assertEqual(d.files(), {"CRC.DAT": packed(OLD, NOW - 30 * DAY)[0]})

    @posix_only
    def test_symbolic_link_at_the_temporary_name_is_not_followed(self):
        d = self.workdir({"CRC.DAT": OLD, "victim": b"must stay"})
        os.symlink("victim", os.path.join(d.path, "CRC.TMP"))
        result = d.run("30", env=frozen_clock(NOW))
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(d.files(), {"CRC.DAT": packed(OLD, NOW - 30 * DAY)[0], "victim": b"must stay"})


def bound_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


@posix_only
class NotARegularFile(Suite):
    """A CRC.DAT that is not a regular file is refused before any file is
    touched, at once: nothing waits on a FIFO or reads a device."""

    def test_table(self):
        is_a = "Error in checking CRC.DAT - it is a {}, not a regular file\n\n"
        link = ("Error in checking CRC.DAT - it is a symbolic link, not a regular file;"
                " run in the directory of the file it names\n\n")
        elsewhere = self.workdir({"CRC.DAT": OLD})
        rows = [
            # (how CRC.DAT is made, arguments, expected text, status)
            (os.mkfifo, ("30",), is_a.format("FIFO"), 3),
            (os.mkdir, ("30",), is_a.format("directory"), 3),
            (bound_socket, ("30",), is_a.format("socket"), 3),
            (lambda p: os.symlink("/dev/zero", p), ("30",), link, 3),
            (lambda p: os.symlink(os.path.join(elsewhere.path, "CRC.DAT"), p), ("30",), link, 3),
            (lambda p: os.symlink("CRC.OLD", p), ("30",), link, 3),  # dangling
            # The argument and the count are judged first, as for any CRC file.
            (os.mkfifo, ("0",), BAD_PARAMETER, 1),
            (lambda p: os.symlink("/dev/zero", p), ("365000000",), TOO_LARGE, 2),
        ]
        for make, args, text, status in rows:
            d = self.workdir({"CRC.BAK": STALE})
            make(os.path.join(d.path, "CRC.DAT"))
            before = d.files()
            with self.subTest(kind=before["CRC.DAT"], args=args):
                result = d.run(*args, env=frozen_clock(NOW))
                self.assert_banner_then(result, text, status)
                self.assertEqual(d.files(), before)
        self.assertEqual(elsewhere.files(), {"CRC.DAT": OLD})


if __name__ == "__main__":
    unittest.main()
