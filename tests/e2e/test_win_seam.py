# SPDX-License-Identifier: MIT
"""Every fault at every Windows call of a run, under wine. The fault-
injection build of norvex (NORVEX_SEAM_PROGRAM) passes each file call of
the Windows layer through a seam that the environment can fault: a
normal run is traced, then each of its calls is failed in turn and the
process is ended at each in turn, as the strace matrices do on Linux. The
end states are those of the Linux matrices: CRC.DAT whole, a failure
reported, one more run finishes the job, and no late record is lost."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (DAY, READ_ONLY_AS_USER, RUNNER, Fault, SeamCall, Suite, append_record, crc_file, frozen_clock, packed,
                     read_seam_trace, record, report, run_program, seam_setting, settled_files, wait_until,
                     windows_path)
from seam_tables import SeamTables

SEAM_PROGRAM = os.environ.get("NORVEX_SEAM_PROGRAM", "")
BATCH_SEAM_PROGRAM = os.environ.get("NORVEX_BATCH_SEAM_PROGRAM", "")
INFO_SEAM_PROGRAM = os.environ.get("NORVEX_INFO_SEAM_PROGRAM", "")
WIN_FILES = os.environ.get("NORVEX_WIN_FILES", "")
NOW = 1800000000
# A backup left by an earlier run whose records have all expired since: a
# run may remove it, as it holds nothing that CRC.DAT would still keep.
STALE = b"stale backup 16b" + record(1, crc=0x5CA1E) * 2
# Under wine an alternate data stream is a file of its own beside the
# file, named as Windows names the stream.
NOTE = "CRC.BAK:norvex.late"
# The error each kind of call fails with: a full disk for writes, a CRC
# error for reads, a device error for flushes, a general failure for the
# rest (which, unlike a sharing violation, is never retried).
ERRORS = {"WriteFile": 112, "ReadFile": 23, "FlushFileBuffers": 1117}
GENERAL_FAILURE = 31
# The calls with which the wait after the replace looks at the old file
# until it stops growing: how often varies from run to run.
POLLS = ("GetFileType", "GetFileInformationByHandle")
SHARING_VIOLATION = 32
ACCESS_DENIED = 5
# Late records, as the Windows appender writes them: date 0, kept by every run.
LATE = b"".join(record(0, crc=0xA0000000 + i) for i in range(5))

# The calls every matrix over a whole run reaches: the new file written and
# flushed, and moved onto CRC.DAT.
WHOLE_RUN = ["WriteFile", "FlushFileBuffers", "MoveFileExW"]


class SeamRuns(SeamTables, Suite):
    CALLS = {"read": "ReadFile", "write": "WriteFile"}
    KILLED = 9
    KILL_LANDMARKS = WHOLE_RUN
    POLLS = POLLS
    SIDE_FILES = (NOTE,)

    @classmethod
    def setUpClass(cls):
        if not SEAM_PROGRAM:
            raise unittest.SkipTest("NORVEX_SEAM_PROGRAM names no fault-injection build")
        dates = [0 if i % 7 == 0 else NOW - (i % 50) * DAY - 3600 for i in range(20_000)]
        cls.cutoff = NOW - 30 * DAY
        cls.old = crc_file(dates, tail=b"\x01\x02\x03")
        cls.new, cls.kept, cls.removed = packed(cls.old, cls.cutoff)
        cls.before = {"CRC.DAT": cls.old, "CRC.BAK": STALE}
        cls.whole = cls.old[:-3]  # no fragment: late records line up
        cls.whole_new, cls.whole_kept, cls.whole_removed = packed(cls.whole, cls.cutoff)
        cls.seam_before, cls.seam_new, cls.seam_report = cls.before, cls.new, report(cls.kept, cls.removed)

    def seam_run(self, d, faults=(), trace=None, pause=None, program=None):
        env = dict(frozen_clock(NOW))
        env.update(seam_setting(faults))
        if trace:
            env["NORVEX_SEAM_TRACE"] = windows_path(trace)
        if pause:
            env["NORVEX_SEAM_PAUSE"] = windows_path(pause)
        return d.run("30", env=env, program=program or SEAM_PROGRAM)

    def traced(self, files, faults=(), while_paused=None):
        """The calls of one run from `files`, in order, numbered per call."""
        d = self.workdir(files)
        trace = os.path.join(tempfile.mkdtemp(prefix="norvex-seam-"), "trace")
        if while_paused:
            result = self.paused_run(d, faults, while_paused, trace=trace)
        else:
            result = self.seam_run(d, faults, trace=trace)
        calls = read_seam_trace(trace)
        shutil.rmtree(os.path.dirname(trace), ignore_errors=True)
        d.remove()
        return result, calls

    def paused_run(self, d, faults, while_paused, trace=None):
        """Runs with a pause among the faults: while_paused(d) acts in it."""
        pause = os.path.join(tempfile.mkdtemp(prefix="norvex-pause-"), "paused")
        outcome = {}

        def run():
            outcome["result"] = self.seam_run(d, faults, trace=trace, pause=pause)

        with ThreadPoolExecutor(1) as pool:
            running = pool.submit(run)
            wait_until(lambda: os.path.exists(pause) or running.done())
            paused = os.path.exists(pause)
            if paused:
                while_paused(d)
                os.remove(pause)
            running.result()
        shutil.rmtree(os.path.dirname(pause), ignore_errors=True)
        outcome["result"].paused = paused
        return outcome["result"]

    def seam_calls(self):
        return self.traced(self.before)[1]

    def settled(self, d, fine):
        return settled_files(d, fine)

    def shipped_run(self, d):
        return d.run("30", env=frozen_clock(NOW))

    def run_again(self, d, expected, call, after_what):
        """One more run of the shipped program; None when it leaves
        `expected` alone in CRC.DAT, else the problem."""
        again = self.shipped_run(d)
        files = settled_files(d, lambda f: f == {"CRC.DAT": expected})
        if again.status == 0 and files == {"CRC.DAT": expected}:
            return None
        return (f"{call!r}: after {after_what}, a run (status {again.status}, {again.after_banner!r}) left "
                f"{self.describe(files)}")

    def nothing_lost(self, files, allow_partial, data=None, new=None):
        allowed = {"CRC.DAT", "CRC.BAK", NOTE} | ({"CRC.TMP"} if allow_partial else set())
        return set(files) <= allowed and files.get("CRC.DAT") in (data or self.old, new or self.new)

    def describe(self, files):
        names = {self.old: "old data", self.new: "new data", STALE: "stale backup"}
        return {name: names.get(content, f"{len(content)} other bytes") for name, content in files.items()}

    def test_a_logoff_of_any_user_does_not_end_a_run(self):
        # Windows sends every console program of a service or a scheduled
        # task CTRL_LOGOFF_EVENT when any user logs off: at whatever call it
        # comes, from the first on, the run goes on and packs. Only before
        # the handler is set, the process's first call, could it end one.
        _, calls = self.traced(self.before)
        self.assertEqual(repr(calls[0]), "SetConsoleCtrlHandler#1")

        def one(call):
            d = self.workdir(self.before)
            result = self.seam_run(d, [f"{call.name}:{call.nth}:event:5"])
            files = settled_files(d, lambda f: f == {"CRC.DAT": self.new})
            d.remove()
            if result.status == 0 and result.after_banner == report(self.kept, self.removed) and \
                    files == {"CRC.DAT": self.new}:
                return None
            return f"{call!r}: status {result.status}, output {result.after_banner!r}, left {self.describe(files)}"

        self.seam_matrix("a logoff before each Windows call", calls[1:], one, WHOLE_RUN)
        # Ctrl-C still ends it.
        d = self.workdir(self.before)
        result = self.seam_run(d, ["CreateFileW:4:event:0"])
        self.assertEqual(result.status, 0xC000013A & 0xFF, result.stdout)
        self.assertEqual(settled_files(d).get("CRC.DAT"), self.old)

    def test_a_logoff_does_not_end_a_batch(self):
        # The batch as a scheduled task, from its configuration on: at each
        # of its own calls a logoff comes, and the batch goes on to pack.
        d = self.workdir({})
        os.mkdir(os.path.join(d.path, "crc"))
        d.write("batch.conf", f"30 {windows_path(os.path.join(d.path, 'crc'))}\r\n".encode())
        trace = os.path.join(d.path, "trace")

        def batch(faults=(), traced=False):
            env = dict(frozen_clock(NOW), **seam_setting(faults))
            if traced:
                env["NORVEX_SEAM_TRACE"] = windows_path(trace)
            return run_program(BATCH_SEAM_PROGRAM, d.path, "--config", "batch.conf", env=env)

        d.write("crc/CRC.DAT", self.whole)
        done = batch(traced=True)
        self.assertEqual(done.status, 0, done.stdout + done.stderr)
        calls = read_seam_trace(trace)
        self.assertEqual(repr(calls[0]), "SetConsoleCtrlHandler#1")
        # The configuration is opened through the seam, before the walk:
        # its calls are among those the logoff comes at.
        self.assertEqual(repr(calls[1]), "CreateFileW#1", calls)

        def one(call):
            d.write("crc/CRC.DAT", self.whole)
            result = batch([f"{call.name}:{call.nth}:event:5"])
            packed_line = "Records Kept: %d   Removed: %d" % (self.whole_kept, self.whole_removed)
            if result.status == 0 and packed_line in result.stdout and \
                    d.files("crc") == {"CRC.DAT": self.whole_new}:
                return None
            return f"{call!r}: status {result.status}, output {result.stdout!r}, left {self.describe(d.files('crc'))}"

        problems = [p for p in map(one, calls[1:]) if p]
        self.assertEqual(problems, [])

    def test_a_logoff_does_not_end_the_foresight_of_a_dry_run(self):
        # norvex-info --foresee, as the batch's dry run starts it in every
        # directory: a logoff at any of its calls changes nothing it says.
        d = self.workdir(self.before)
        trace = os.path.join(tempfile.mkdtemp(prefix="norvex-seam-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), True)

        def foresee(faults=(), traced=False):
            env = dict(frozen_clock(NOW), **seam_setting(faults))
            if traced:
                env["NORVEX_SEAM_TRACE"] = windows_path(trace)
            return run_program(INFO_SEAM_PROGRAM, d.path, "--foresee", "30", env=env)

        plain = foresee(traced=True)
        calls = read_seam_trace(trace)
        self.assertEqual(repr(calls[0]), "SetConsoleCtrlHandler#1")
        self.assertIn("Records Kept", plain.stdout)

        def one(call):
            result = foresee([f"{call.name}:{call.nth}:event:5"])
            if (result.status, result.stdout) != (plain.status, plain.stdout) or d.files() != self.before:
                return f"{call!r}: status {result.status}, output {result.stdout!r}"
            return None

        self.seam_matrix("a logoff before each call of a foresight", calls[1:], one, ["CreateFileW", "ReadFile"])

    def test_a_holder_of_crc_tmp_is_named(self):
        # A scanner that opens CRC.TMP between its close and the replace,
        # sharing no deletion, for longer than the run waits: the message
        # names CRC.TMP, so that a search of handles finds the holder;
        # the old data stays, and the next run packs.
        d = self.workdir({"CRC.DAT": self.whole})
        holders = []

        def hold(d):
            p = self.start([*RUNNER, WIN_FILES, "hold", "CRC.TMP", "r", "120000"], cwd=d.path,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holders.append(p)
            self.assertEqual(p.stdout.readline().strip(), "held")

        result = self.paused_run(d, [Fault("MoveFileExW", 1, "stop")], hold)
        holders[0].communicate("", timeout=120)
        self.assertTrue(result.paused)
        self.assert_banner_then(result, "Error in renaming CRC.TMP to CRC.DAT - CRC.TMP is open in another program"
                                        " (sharing violation)\n\n", 3)
        self.assertEqual(settled_files(d).get("CRC.DAT"), self.whole)
        self.assertIsNone(self.run_again(d, self.whole_new, "MoveFileExW#1", "a holder of CRC.TMP"))

    def test_a_lock_that_cannot_be_had_stops_the_run(self):
        # Where the machine-wide mutex cannot be made or opened (a runner
        # the access list of an older one keeps out, no resources left), the
        # run fails before it touches a file: a lock of its own session
        # would let a run in another session in beside it.
        # So does a directory whose identity, which names the mutex, cannot
        # be read: no other run would meet its lock.
        faults = ["CreateMutexExW:1:fail:5", "CreateMutexExW:1:fail:1450", "GetFileInformationByHandle:1:fail:31"]
        for fault in faults:  # access denied, no system resources, a device that does not work
            with self.subTest(fault=fault):
                d = self.workdir(self.before)
                result = self.seam_run(d, [fault])
                self.assertEqual(result.status, 3, result.stdout)
                self.assertRegex(result.after_banner, r"^Error in locking the directory - \S.*\n\n$")
                self.assertEqual(d.files(), self.before)

    def test_an_owner_or_a_token_that_cannot_be_read_stops_the_run(self):
        # Whether the new file can keep the old one's owner needs both: what
        # cannot be read is no leave to go on, or the new file would be the
        # runner's. Who may pack is judged before anything changes, the
        # expired CRC.BAK included, and again as the file is opened to be
        # packed (by then that CRC.BAK is gone); while the new file is given
        # the owner, it fails as a failed copy of the access.
        unread = r"^Error in checking CRC.DAT - cannot read its owner or this run's - \S.*\n\n$"
        copied = r"^Error in setting permissions of output file - \S.*\n\n$"
        backup_unread = r"^Error in reading CRC.BAK or its note; CRC.BAK kept, the next run tries again - \S.*\n\n$"
        rows = [
            ("GetSecurityInfo:1:fail:5", unread, "all"),   # the owner of CRC.DAT
            ("OpenProcessToken:1:fail:5", unread, "all"),  # the run's token
            ("GetTokenInformation:1:fail:122", unread, "all"),  # its user
            ("GetTokenInformation:2:fail:31", unread, "all"),   # the owner its files get
            # The owner of the stale CRC.BAK, then of CRC.DAT, to tell whether
            # CRC.BAK is that owner's.
            ("GetSecurityInfo:2:fail:5", backup_unread, "all"),
            ("GetSecurityInfo:3:fail:5", backup_unread, "all"),
            ("GetSecurityInfo:4:fail:5", unread, "CRC.DAT"),  # judged again, once CRC.BAK is settled
            ("GetSecurityInfo:5:fail:5", copied, None),  # the old file's owner, to give it on
            ("GetSecurityInfo:6:fail:5", copied, None),  # the new file's
            # A volume that keeps owners and access lists (by its flags)
            # and answers "not supported" or "invalid function" has them
            # unread, not absent; a volume that cannot say is unread too.
            ("GetSecurityInfo:1:fail:50", unread, "all"),
            ("GetSecurityInfo:1:fail:1", unread, "all"),
            ("GetVolumeInformationByHandleW:1:fail:31", unread, "all"),
            ("GetSecurityInfo:7:fail:50", copied, None),  # the old file's access list
        ]
        for fault, text, untouched in rows:
            with self.subTest(fault=fault):
                d = self.workdir(self.before)
                result = self.seam_run(d, [fault])
                self.assertEqual(result.status, 3, result.stdout)
                self.assertRegex(result.after_banner, text)
                files = settled_files(d)
                if untouched == "all":
                    self.assertEqual(files, self.before)
                elif untouched == "CRC.DAT":
                    self.assertEqual(files, {"CRC.DAT": self.old})
                else:
                    self.assertEqual(files.get("CRC.DAT"), self.old)
                    self.assertIsNone(self.run_again(d, self.new, fault, "the failure"))

    def test_every_call_failed_in_turn(self):
        _, calls = self.traced(self.before)

        def one(call):
            d = self.workdir(self.before)
            error = ERRORS.get(call.name, GENERAL_FAILURE)
            result = self.seam_run(d, [Fault(call.name, call.nth, "fail", error)])
            files = settled_files(d, lambda f: self.nothing_lost(f, allow_partial=False) and (
                result.status != 0 or "CRC.BAK" not in f))
            d.remove()
            done = report(self.kept, self.removed)
            # Under wine a note whose removal failed outlives its name as a
            # file (on NTFS the stream goes with the file); the next run
            # clears it.
            files.pop(NOTE, None) if "CRC.BAK" not in files else None
            if result.status == 0 and result.after_banner == done and files == {"CRC.DAT": self.new}:
                return None
            if (result.status == 3 and result.after_banner and result.after_banner.endswith("\n\n")
                    and "Records Kept" not in result.after_banner
                    and self.nothing_lost(files, allow_partial=False)):
                return None
            return f"{call!r} failed: status {result.status}, output {result.after_banner!r}, " \
                   f"left {self.describe(files)}"

        self.seam_matrix("Windows calls failed in turn", calls, one, WHOLE_RUN)

    def test_data_calls_that_fail_are_reported(self):
        # The writes of the new file, the reads of the old one and the
        # replace can lose data: their failure ends the run with status 3.
        _, calls = self.traced(self.before)
        wanted = [c for c in calls if c.name in ("ReadFile", "MoveFileExW")] + [SeamCall("WriteFile", 1)]
        for call in wanted:
            with self.subTest(call=call):
                d = self.workdir(self.before)
                result = self.seam_run(d, [Fault(call.name, call.nth, "fail", ERRORS.get(call.name, GENERAL_FAILURE))])
                self.assertEqual(result.status, 3, result.stdout)
                self.assertEqual(settled_files(d).get("CRC.DAT"), self.old)

    def test_ctrl_c_at_every_call_then_run_again(self):
        # The run stands still before each call while wine delivers Ctrl-C,
        # then goes on: the handler undoes what the moment asks, as the
        # termination signals do on Linux, and one more run finishes.
        _, calls = self.traced(self.before)
        allowed = ({"CRC.DAT": self.old, "CRC.BAK": STALE}, {"CRC.DAT": self.old}, {"CRC.DAT": self.new},
                   {"CRC.DAT": self.new, "CRC.BAK": self.old})

        def one(call):
            d = self.workdir(self.before)
            pause = os.path.join(tempfile.mkdtemp(prefix="norvex-pause-"), "paused")
            handled = os.path.join(os.path.dirname(pause), "handled")
            env = dict(os.environ, **frozen_clock(NOW), **seam_setting([Fault(call.name, call.nth, "stop")]),
                       NORVEX_SEAM_PAUSE=windows_path(pause), NORVEX_SEAM_HANDLED=windows_path(handled))
            proc = self.start([*RUNNER, SEAM_PROGRAM, "30"], cwd=d.path, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
            wait_until(lambda: os.path.exists(pause) or proc.poll() is not None)
            paused = os.path.exists(pause)
            if paused:
                # The run goes on once the Ctrl-C has reached a handler of
                # its own, or the default one has ended it.
                proc.send_signal(signal.SIGINT)
                wait_until(lambda: os.path.exists(handled) or proc.poll() is not None)
                os.remove(pause)
            out, _ = proc.communicate(timeout=120)
            shutil.rmtree(os.path.dirname(pause), ignore_errors=True)
            files = settled_files(d, lambda f: {k: v for k, v in f.items() if k != NOTE} in allowed)
            if "CRC.BAK" not in files:
                files.pop(NOTE, None)
            problem = None
            before_handler = files == self.before and b"Records" not in out
            if not paused and call.name in POLLS:
                pass  # the wait polled fewer times in this run
            elif paused and before_handler and repr(call) == "SetConsoleCtrlHandler#1":
                pass  # ended by the default handling of Ctrl-C, before the run's own was in place
            elif not paused or proc.returncode not in (0, 0xC000013A & 0xFF):
                problem = f"{call!r}: paused {paused}, status {proc.returncode}"
            elif {k: v for k, v in files.items() if k != NOTE} not in allowed:
                problem = f"{call!r}: status {proc.returncode}, left {self.describe(files)}"
            elif proc.returncode == 0 and files != {"CRC.DAT": self.new}:
                problem = f"{call!r}: not interrupted, yet left {self.describe(files)}"
            else:
                problem = self.run_again(d, self.new, call, "Ctrl-C")
            d.remove()
            return problem

        self.seam_matrix("Ctrl-C before each Windows call", calls, one, WHOLE_RUN)

    def append_late(self, d):
        subprocess.run([*RUNNER, WIN_FILES, "append", "CRC.DAT", str(len(LATE) // 8), "0"], cwd=d.path, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    def test_late_records_survive_an_ending_at_every_call_after_the_replace(self):
        # A Windows program appends five records just before the replace;
        # the run then ends at each call that follows it. The next run brings
        # every late record in, once.
        files = {"CRC.DAT": self.whole}
        pause = Fault("MoveFileExW", 1, "stop")
        result, calls = self.traced(files, [pause], while_paused=self.append_late)
        self.assertTrue(result.paused)
        self.assertEqual(result.status, 0, result.stdout)
        replace = next(i for i, c in enumerate(calls) if c.name == "MoveFileExW")
        after_replace = calls[replace + 1:]
        expected = self.whole_new + LATE

        def one(call):
            d = self.workdir(files)
            # Counted from the pause: a run that waits longer for a holder
            # before the replace than the recorded one shifts nothing.
            at = after_replace.index(call)
            nth = f"+{sum(1 for c in after_replace[:at + 1] if c.name == call.name)}"
            ended = self.paused_run(d, [pause, Fault(call.name, nth, "kill")], self.append_late)
            left = settled_files(d, lambda f: f.get("CRC.DAT") in (self.whole_new, expected)
                                and set(f) <= {"CRC.DAT", "CRC.BAK", NOTE})
            problem = None
            if not ended.paused or ended.status not in (0, 9):
                problem = f"{call!r}: paused {ended.paused}, status {ended.status}"
            elif left.get("CRC.DAT") not in (self.whole_new, expected) or not set(left) <= {"CRC.DAT", "CRC.BAK", NOTE}:
                problem = f"{call!r}: the ending left {sorted(left)}, CRC.DAT of {len(left.get('CRC.DAT', b''))} bytes"
            else:
                problem = self.run_again(d, expected, call, "the ending")
            d.remove()
            return problem

        self.seam_matrix("ended after the replace with late records", after_replace, one, ["WriteFile", "SetFileInformationByHandle"])

    def killed_after_the_replace(self):
        """A directory as a run leaves it that a Windows program gave five
        late records just before the replace and that ended just after it:
        the new CRC.DAT, and CRC.BAK with the late records and the note."""
        files = {"CRC.DAT": self.whole}
        pause = Fault("MoveFileExW", 1, "stop")
        if not hasattr(self, "_after_replace"):
            _, calls = self.traced(files, [pause], while_paused=self.append_late)
            replace = next(i for i, c in enumerate(calls) if c.name == "MoveFileExW")
            type(self)._after_replace = calls[replace + 1]
        after = self._after_replace
        d = self.workdir(files)
        ended = self.paused_run(d, [pause, Fault(after.name, "+1", "kill")], self.append_late)
        self.assertTrue(ended.paused)
        self.assertEqual(ended.status, 9, ended.stdout)
        left = settled_files(d, lambda f: f.get("CRC.BAK") == self.whole + LATE)
        self.assertEqual((left.get("CRC.DAT"), left.get("CRC.BAK")), (self.whole_new, self.whole + LATE))
        return d

    def test_a_filler_between_the_note_and_the_late_append_doubles_nothing(self):
        # The next run notes where its appending of the late records begins,
        # then a filler appends a record of its own there (Windows has no
        # lease to keep it out), and the run ends at each call from there to
        # the note of where its records landed. One more run leaves every
        # record once: the filler's is never taken for the run's.
        filler = record(0, crc=0xF111E4)
        d = self.killed_after_the_replace()
        trace = os.path.join(tempfile.mkdtemp(prefix="norvex-seam-"), "trace")
        done = self.seam_run(d, trace=trace)
        self.assertEqual(done.status, 0, done.stdout)
        calls = read_seam_trace(trace)
        shutil.rmtree(os.path.dirname(trace), ignore_errors=True)
        # The first write is the note, the second the late records, the
        # third the note of where they landed.
        writes = [i for i, c in enumerate(calls) if c.name == "WriteFile"]
        points = calls[writes[1]:writes[2] + 1]
        expected = self.whole_new + filler + LATE

        def one(call):
            stop = Fault("WriteFile", 2, "stop")
            append = lambda d: append_record(os.path.join(d.path, "CRC.DAT"), filler)
            # Listed after the pause, a kill at the paused call comes once
            # the filler has written: before the run's own write. A kill at
            # a later call is counted from the pause ("+N"): the wait for
            # writers of CRC.BAK polls its size as long as it takes, so a run
            # may call more often before the pause than the recorded one
            # did, which would shift a count from the start.
            at = points.index(call)
            nth = call.nth if at == 0 else f"+{sum(1 for c in points[1:at + 1] if c.name == call.name)}"
            d = self.killed_after_the_replace()
            ended = self.paused_run(d, [stop, Fault(call.name, nth, "kill")], append)
            problem = None
            if not ended.paused:
                problem = f"{call!r}: not paused (status {ended.status})"
            else:
                again = d.run("30", env=frozen_clock(NOW))
                files = settled_files(d, lambda f: set(f) == {"CRC.DAT"})
                data = files.get("CRC.DAT", b"")
                got = sorted(data[at:at + 8] for at in range(len(self.whole_new), len(data), 8))
                if again.status != 0 or set(files) != {"CRC.DAT"} or data[:len(self.whole_new)] != self.whole_new \
                        or got != sorted([filler] + [LATE[i:i + 8] for i in range(0, len(LATE), 8)]):
                    problem = (f"{call!r}: ended with {ended.status}, then {again.status} {again.after_banner!r}, "
                               f"left {sorted(files)} with {(len(data) - len(self.whole_new)) // 8} records past the "
                               "kept ones")
            d.remove()
            return problem

        self.assertEqual(len(expected) - len(self.whole_new), 48)
        self.seam_matrix("ended between the note and the end of the late append, with a filler", points, one,
                    ["WriteFile"])

    def test_blocked_changes_and_the_read_only_restore(self):
        rows = [
            # (attributes, faults, status, expected CRC.DAT, read-only after)
            # Sharing violations of the replace and the removals are waited out.
            ("", ["MoveFileExW:1:fail:32:3"], 0, "new", False),
            ("", ["SetFileInformationByHandle:1:fail:32:2"], 0, "new", False),
            ("", ["SetFileInformationByHandle:2:fail:32:3"], 0, "new", False),
            # A read-only CRC.DAT refuses the replace: the attribute goes for
            # it and comes back when the replace still fails.
            ("r", ["MoveFileExW:1:fail:5", "MoveFileExW:2:fail:31"], 3, "old", True),
            ("r", ["MoveFileExW:1:fail:5", "SetFileAttributesW:1:fail:31"], 3, "old", True),
            ("r", ["MoveFileExW:1:fail:5"], 0, "new", True),
        ]
        for attributes, faults, status, data, read_only in rows:
            with self.subTest(faults=faults, attributes=attributes):
                if attributes and os.geteuid() != 0:
                    self.skipTest(READ_ONLY_AS_USER)
                d = self.workdir({"CRC.DAT": self.old})
                path = os.path.join(d.path, "CRC.DAT")
                if attributes:
                    os.chmod(path, 0o444)  # the read-only attribute, as wine shows it
                result = self.seam_run(d, faults)
                self.assertEqual(result.status, status, result.stdout)
                expected = self.new if data == "new" else self.old
                files = settled_files(d, lambda f: f == {"CRC.DAT": expected})
                self.assertEqual(self.describe(files), self.describe({"CRC.DAT": expected}))
                self.assertEqual(os.stat(path).st_mode & 0o222 == 0, read_only)


if __name__ == "__main__":
    unittest.main()
