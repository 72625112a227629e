#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""norvex's seam build on Linux (NORVEX_SEAM_PROGRAM): what strace cannot
make happen to the real program. The tables shared with the Windows seam
(seam_tables.py: reads and writes that move fewer bytes than asked, a kill
at each call of one run), leases refused with each error the kernel gives,
the owner who cannot see another user's writers, a writer without leases
and one in the middle of a record, each with the files on disk checked.

  NORVEX_SEAM_PROGRAM=build/ci/bin/norvex-seam test_posix_seam.py
"""

import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

from harness import (DAY, PROGRAM, Suite, append_record, crc_file, packed, posix_only, reachable, record, report,
                     seam_setting, wait_until)
from seam_tables import EVERY, SeamTables

SEAM_PROGRAM = os.path.abspath(os.environ.get("NORVEX_SEAM_PROGRAM", ""))
# The clock runs: a run's waits for writers end by it. No date lies within
# a day of the cutoff.
NOW = int(time.time()) // DAY * DAY + DAY // 2
# More than one block of the reading (256 KiB), with the dates mixed.
DATES = [NOW - (i % 45) * DAY - DAY // 4 if i % 7 else 0 for i in range(40_000)]
OLD = crc_file(DATES)
NEW, KEPT, REMOVED = packed(OLD, NOW - 30 * DAY)


@posix_only
@unittest.skipUnless(os.path.exists(SEAM_PROGRAM), "needs the seam build (NORVEX_SEAM_PROGRAM)")
class PosixSeam(SeamTables, Suite):
    CALLS = {"read": "read", "write": "write"}
    KILLED = -9
    # Each step that changes a file or a name.
    KILL_LANDMARKS = ["linkat", "open64", "write", "fsetxattr", "fsync", "rename", "unlink"]
    POLLS = ()
    SIDE_FILES = ()
    seam_before = {"CRC.DAT": OLD}
    seam_new = NEW
    seam_report = report(KEPT, REMOVED)

    def shipped_run(self, d):
        return d.run("30", program=PROGRAM)

    def settled(self, d, fine):
        return d.files()

    def seam_run(self, d, faults=(), trace=None, pause=None, prefix=(), program=SEAM_PROGRAM):
        env = seam_setting(faults)
        if trace:
            env["NORVEX_SEAM_TRACE"] = trace
        if pause:
            env["NORVEX_SEAM_PAUSE"] = pause
        return d.run("30", env=env, prefix=prefix, program=program)

    def test_a_lease_refused_with_each_error(self):
        # Whatever the kernel says to a lease, with no other program about,
        # nothing is lost. EINVAL (a file system without leases): the run
        # packs. EAGAIN once (another process had the file open a moment):
        # it waits and packs. EACCES or EPERM at every lease (no lease for
        # this runner, as itself or as the file's owner): it looks at the
        # other processes' open files, and packs where it may look at every
        # one; where it may not (a process it may not trace, as on a
        # machine with a supervisor above root), it says it cannot tell and
        # keeps CRC.BAK for a run that may take a lease, which the shipped
        # program then is.
        cannot_tell = ("Error in appending late records to CRC.DAT - cannot tell whether a program still writes "
                       "the old file (")
        rows = [
            ("EINVAL", "setlease:1:fail:22:%d" % EVERY, False),
            ("EAGAIN once", "setlease:1:fail:11", False),
            ("EACCES", "setlease:1:fail:13:%d" % EVERY, True),
            ("EPERM", "setlease:1:fail:1:%d" % EVERY, True),
        ]
        for name, fault, may_not_tell in rows:
            with self.subTest(name):
                d = self.workdir({"CRC.DAT": OLD})
                result = self.seam_run(d, [fault])
                if may_not_tell and result.status == 3:
                    self.assertTrue(result.after_banner.startswith(cannot_tell), result.after_banner)
                    self.assertEqual(d.files(), {"CRC.DAT": NEW, "CRC.BAK": OLD})
                    again = d.run("30", program=PROGRAM)
                    self.assert_banner_then(again, report(KEPT, 0), 0)
                else:
                    self.assert_banner_then(result, report(KEPT, REMOVED), 0)
                self.assertEqual(d.files(), {"CRC.DAT": NEW})

    @unittest.skipIf(os.geteuid() != 0 or shutil.which("setpriv") is None, "needs root and setpriv")
    def test_the_owner_without_leases_cannot_see_other_users_writers(self):
        # The owner of CRC.DAT, not root, refused every lease: the open
        # files of another user's processes cannot be looked at (EACCES),
        # so the run cannot tell that nobody writes the old file. It keeps
        # CRC.BAK instead of taking that for no writer; the next run, which
        # may take a lease as the owner, brings it in.
        idle = self.start(["setpriv", "--reuid=4102", "--regid=4102", "--clear-groups", sys.executable, "-c",
                           "import sys; print('up', flush=True); sys.stdin.read()"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(idle.stdout.readline(), "up\n")
        d = self.workdir({"CRC.DAT": OLD})
        os.chown(d.path, 4101, 4101)
        os.chown(os.path.join(d.path, "CRC.DAT"), 4101, 4101)
        owner = ("setpriv", "--reuid=4101", "--regid=4101", "--clear-groups")
        result = self.seam_run(d, [f"setlease:1:fail:13:{EVERY}"], prefix=owner, program=reachable(SEAM_PROGRAM))
        self.assert_banner_then(result, "Error in appending late records to CRC.DAT - cannot tell whether a program "
                                        "still writes the old file (no lease for this runner, and not every process "
                                        "can be looked at); CRC.BAK kept, for a run that may take a lease (as the "
                                        "file's owner, or as root with CAP_LEASE or CAP_SETUID) to bring in\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": NEW, "CRC.BAK": OLD})
        again = d.run("30", prefix=owner, program=reachable(PROGRAM))
        self.assert_banner_then(again, report(KEPT, 0), 0)
        self.assertEqual(d.files(), {"CRC.DAT": NEW})

    def test_without_leases_a_late_record_is_appended_once(self):
        # Where the file system takes no lease (EINVAL at every one), the
        # run waits until the old file stops growing and appends what came
        # to it. A writer that holds the old file open appends a record
        # while the run stands before its replace, and keeps the file open.
        d = self.workdir({"CRC.DAT": OLD})
        path = os.path.join(d.path, "CRC.DAT")
        pause = os.path.join(self.workdir({}).path, "pause")
        late = record(NOW - DAY, 0x1A7E)
        with open(path, "ab") as writer:
            def meanwhile():
                self.assertTrue(wait_until(lambda: os.path.exists(pause)))
                writer.write(late)
                writer.flush()
                os.remove(pause)

            helper = threading.Thread(target=meanwhile)
            helper.start()
            result = self.seam_run(d, [f"setlease:1:fail:22:{EVERY}", "rename:1:pause"], pause=pause)
            helper.join()
        self.assert_banner_then(result, report(KEPT + 1, REMOVED), 0)
        self.assertEqual(d.files(), {"CRC.DAT": NEW + late})

    def test_no_late_record_lands_inside_another_programs_record(self):
        # A late record reaches the old file before the replace; after it,
        # another program has written the first 4 bytes of a record to the
        # new CRC.DAT when the run comes to append. The run appends nothing
        # into the middle of that record, keeps CRC.BAK and says so; once
        # the record is whole, the next run brings the late record in after
        # it, and every record is there once.
        d = self.workdir({"CRC.DAT": OLD})
        path = os.path.join(d.path, "CRC.DAT")
        pause = os.path.join(self.workdir({}).path, "pause")
        late = record(NOW - DAY, 0x1A7E)
        other = record(NOW - DAY, 0x07E7)

        def meanwhile():
            for data in (late, other[:4]):  # before the replace, then after it
                self.assertTrue(wait_until(lambda: os.path.exists(pause)))
                append_record(path, data)
                os.remove(pause)

        helper = threading.Thread(target=meanwhile)
        helper.start()
        result = self.seam_run(d, ["rename:1:pause", "setlease:1:pause"], pause=pause)
        helper.join()
        self.assert_banner_then(result, "Error in appending late records to CRC.DAT - another program stays in the "
                                        "middle of a record; CRC.BAK kept, the next run appends them\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": NEW + other[:4], "CRC.BAK": OLD + late})
        append_record(path, other[4:])
        again = d.run("30", program=PROGRAM)
        self.assert_banner_then(again, report(KEPT + 2, 0), 0)
        self.assertEqual(d.files(), {"CRC.DAT": NEW + other + late})


if __name__ == "__main__":
    unittest.main()
