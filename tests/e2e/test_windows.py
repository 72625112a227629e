# SPDX-License-Identifier: MIT
"""End states that real files can stage for the Windows programs under
wine: the strace matrices stay with the Linux build. Each case checks the
status, the text and every file left in the directory."""

import os
import signal
import subprocess
import time
import unittest

from harness import (DAY, PROGRAM, RUNNER, Suite, crc_file, frozen_clock, packed,
                     report)

HOLD_LOCK = os.environ.get("NORVEX_HOLD_LOCK", "")
NOW = 1800000000
OLD = crc_file([0 if i % 4 == 0 else NOW - (i % 50) * DAY for i in range(500)])
NEW, KEPT, REMOVED = packed(OLD, NOW - 30 * DAY)


class WindowsEndStates(Suite):
    def setUp(self):
        super().setUp()
        if not RUNNER:
            self.fail("NORVEX_RUNNER must name the wine loader")

    def pack(self, d):
        return d.run("30", env=frozen_clock(NOW))

    def test_leftovers_and_refusals(self):
        rows = [
            # (files before, extra directories, expected text, status, files after)
            ({"CRC.DAT": OLD, "CRC.TMP": b"left by a killed run"}, (), report(KEPT, REMOVED), 0,
             {"CRC.DAT": NEW}),
            ({"CRC.DAT": OLD, "CRC.BAK": b"stale"}, (), report(KEPT, REMOVED), 0, {"CRC.DAT": NEW}),
            # A stale CRC.BAK that is a directory is not deleted, and nothing else is touched.
            ({"CRC.DAT": OLD}, ("CRC.BAK",), None, 3, {"CRC.DAT": OLD, "CRC.BAK": "dir"}),
            # A CRC.TMP that is a directory is named as the cause.
            ({"CRC.DAT": OLD}, ("CRC.TMP",), "Error in deleting old CRC.TMP - Access denied\n\n", 3,
             {"CRC.DAT": OLD, "CRC.TMP": "dir"}),
            ({}, ("CRC.DAT",), "Error in checking CRC.DAT - it is a directory, not a regular file\n\n", 3,
             {"CRC.DAT": "dir"}),
        ]
        for files, dirs, text, status, after in rows:
            with self.subTest(files=sorted(files), dirs=dirs):
                d = self.workdir(files)
                for name in dirs:
                    os.mkdir(os.path.join(d.path, name))
                result = self.pack(d)
                if text is None:
                    self.assertEqual(result.status, status, result.stdout)
                    self.assertRegex(result.after_banner, r"^Error in deleting old CRC.BAK - .+\n\n$")
                else:
                    self.assert_banner_then(result, text, status)
                self.assertEqual(d.files(), after)

    def test_read_only_crc_file_is_packed_and_stays_read_only(self):
        # Also when a killed run left CRC.BAK as its second name, which
        # shares the attribute.
        for second_name in (False, True):
            with self.subTest(second_name=second_name):
                d = self.workdir({"CRC.DAT": OLD})
                path = os.path.join(d.path, "CRC.DAT")
                os.chmod(path, 0o444)  # wine shows it as the read-only attribute
                if second_name:
                    os.link(path, os.path.join(d.path, "CRC.BAK"))
                result = self.pack(d)
                self.assert_banner_then(result, report(KEPT, REMOVED), 0)
                self.assertEqual(d.files(), {"CRC.DAT": NEW})
                self.assertEqual(os.stat(path).st_mode & 0o222, 0)

    def test_a_second_run_beside_one_that_holds_the_lock(self):
        d = self.workdir({"CRC.DAT": OLD, "CRC.BAK": b"stale"})
        holder = subprocess.Popen([*RUNNER, HOLD_LOCK], cwd=d.path, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            result = self.pack(d)
            self.assert_banner_then(
                result, "Error in locking the directory - another run is packing CRC.DAT here\n\n", 3)
            self.assertEqual(d.files(), {"CRC.DAT": OLD, "CRC.BAK": b"stale"})
        finally:
            holder.communicate("", timeout=60)
        # Once the lock is gone the next run packs.
        self.assert_banner_then(self.pack(d), report(KEPT, REMOVED), 0)
        self.assertEqual(d.files(), {"CRC.DAT": NEW})

    def settled_files(self, d):
        """The files once wine has carried out the removals of a process
        that has ended: a name it deleted can still be listed for a moment."""
        for _ in range(200):
            try:
                return d.files()
            except FileNotFoundError:
                time.sleep(0.01)
        return d.files()

    def test_ctrl_c_mid_run_leaves_the_crc_file_whole(self):
        # Wine turns SIGINT into the Ctrl-C event of a console program. Sent
        # once the new file is being written, the run ends as a Ctrl-C ends
        # a console program, with the old data alone under CRC.DAT. On a
        # busy machine the run may finish before the event lands; it is
        # then tried again, and must have packed.
        big = crc_file([0 if i % 4 == 0 else NOW - (i % 50) * DAY for i in range(8_000_000)])
        big_new, _, _ = packed(big, NOW - 30 * DAY)
        env = dict(os.environ, **frozen_clock(NOW))
        interrupted = False
        for _ in range(5):
            d = self.workdir({"CRC.DAT": big})
            proc = subprocess.Popen([*RUNNER, PROGRAM, "30"], cwd=d.path, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            temp = os.path.join(d.path, "CRC.TMP")
            deadline = time.monotonic() + 60
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    writing = os.stat(temp).st_size > 0
                except FileNotFoundError:
                    writing = False
                if writing:
                    proc.send_signal(signal.SIGINT)
                    break
                time.sleep(0.001)
            proc.wait(timeout=60)
            if proc.returncode == 0:
                self.assertEqual(d.files(), {"CRC.DAT": big_new})
                d.remove()
                continue
            self.assertEqual(proc.returncode, 0xC000013A & 0xFF)  # STATUS_CONTROL_C_EXIT
            self.assertEqual(self.settled_files(d), {"CRC.DAT": big})
            interrupted = True
            break
        self.assertTrue(interrupted, "no run was still working when Ctrl-C came")

    def test_killed_mid_run_then_run_again(self):
        # A file of a few MB, killed at a spread of moments: CRC.DAT is whole
        # each time, and the next run finishes the job.
        big = crc_file([0 if i % 4 == 0 else NOW - (i % 50) * DAY for i in range(600_000)])
        big_new, kept, removed = packed(big, NOW - 30 * DAY)
        env = dict(os.environ, **frozen_clock(NOW))
        for delay in (0.05, 0.15, 0.3, 0.5, 0.8):
            with self.subTest(delay=delay):
                d = self.workdir({"CRC.DAT": big})
                proc = subprocess.Popen([*RUNNER, PROGRAM, "30"], cwd=d.path, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(delay)
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=60)
                after = d.files()
                self.assertIn(after.get("CRC.DAT"), (big, big_new))
                self.assertLessEqual(set(after), {"CRC.DAT", "CRC.BAK", "CRC.TMP"})
                again = self.pack(d)
                self.assertEqual(again.status, 0, again.stdout)
                self.assertEqual(d.files(), {"CRC.DAT": big_new})


if __name__ == "__main__":
    unittest.main()
