# SPDX-License-Identifier: MIT
"""Every fault at every point of a run. A normal run is recorded with
strace; then each of its calls on the CRC files is failed in turn, the run
is killed on entry to each of its system calls in turn, and it is stopped
at each of them while the filler appends or a second run works. Every run
must end done, with nothing to do, or as a reported failure that lost
nothing. The matrices run twice: with the old file kept under a second
name, and without hard links, where it stays under CRC.DAT alone."""

import os
import re
import time
import unittest

from harness import (DAY, ON_FAT, Fault, Suite, appends_possible, Workdir, append_record, crc_file, packed,
                     record, record_run, report, run_paused, steady_points, strace_inject, touches_own_files)

RECORDS = 100_000  # four input blocks, three output writes
# A backup left by an earlier run whose records have all expired since: a
# run may remove it, as it holds nothing that CRC.DAT would still keep.
STALE = b"stale backup 16b" + record(1, crc=0x5CA1E) * 2

# The error each kind of call gets: a full disk for writes, an I/O error for
# reads, syncs and closes, and a refusal for the rest.
ERRNO = {"write": "ENOSPC", "pwrite64": "ENOSPC", "read": "EIO", "pread64": "EIO",
         "fsync": "EIO", "fdatasync": "EIO", "close": "EIO"}
# Calls whose failure may not pass unnoticed: a run that sees one fail must
# report it. A close counts only where the descriptor was open for writing:
# the close of a file that was only read can lose nothing.
MUST_REPORT = {"write", "fsync", "rename", "close", "read"}
# The calls every matrix over a whole run reaches: the new file made,
# written, synced and moved onto CRC.DAT.
BUILT_AND_REPLACED = [("openat", '"CRC.TMP"'), ("write", "/CRC.TMP>"), ("fsync", "/CRC.TMP>"),
                      ("rename", '"CRC.TMP", "CRC.DAT"')]
# And, from the files before every run, the stale CRC.BAK removed first.
SETTLED = [("unlink", '"CRC.BAK"')]


class Protocol:
    """The matrices over one way of keeping the old data aside."""

    # The faults under which the normal run and every point run.
    setting = ()

    @classmethod
    def setUpClass(cls):
        now = int(time.time())
        # Dates on whole days from now, so that the second hand cannot move
        # a record across the cutoff between the runs.
        dates = [0 if i % 7 == 0 else now - (i % 50) * DAY - 3600 for i in range(RECORDS)]
        cls.cutoff = now - 30 * DAY
        cls.old = crc_file(dates, tail=b"\x01\x02\x03")
        cls.new, cls.kept, cls.removed = packed(cls.old, cls.cutoff)
        cls.before = {"CRC.DAT": cls.old, "CRC.BAK": STALE}
        probe = Workdir(cls.before)
        result, cls.calls = record_run(probe, "30", faults=cls.setting)
        cls.own = [c for c in cls.calls if touches_own_files(c, probe)]
        probe.remove()
        assert result.status == 0, result.stdout

    def run_at(self, d, *faults):
        faults = (*self.setting, *faults)
        return d.run("30", prefix=strace_inject(*faults) if faults else ())

    def describe(self, files):
        names = {}
        for name, content in files.items():
            if content == self.old:
                names[name] = "old data"
            elif content == self.new:
                names[name] = "new data"
            elif content == STALE:
                names[name] = "stale backup"
            else:
                names[name] = f"{len(content)} other bytes"
        return names

    def nothing_lost(self, files, allow_partial):
        extra = set(files) - {"CRC.DAT", "CRC.BAK"} - ({"CRC.TMP"} if allow_partial else set())
        if extra:
            return False
        # CRC.DAT never leaves its name, whatever happens.
        return files.get("CRC.DAT") in (self.old, self.new)

    def verdict(self, result, files):
        """None when the run ended in one of the three allowed states."""
        done = report(self.kept, self.removed)
        if result.status == 0 and result.after_banner == done and files == {"CRC.DAT": self.new}:
            return None
        # "Nothing to do" (status 0, nothing printed) is no allowed end:
        # CRC.DAT is there, so only a fault taken for its absence prints it.
        if (result.status not in (0, None) and result.after_banner is not None
                and "Records Kept" not in result.after_banner
                and result.after_banner.endswith("\n\n") and result.after_banner != "\n\n"
                and self.nothing_lost(files, allow_partial=False)):
            return None
        return f"status {result.status}, output {result.after_banner!r}"

    def must_report(self, call):
        if call.name not in MUST_REPORT:
            return False
        if call.name not in ("close", "fsync"):
            return True
        # strace names the file of each descriptor. The file the run only
        # read (the old CRC.DAT, CRC.BAK) loses nothing by a failed close,
        # and a failed sync of it only costs the note of how far it was
        # read; the sync of the directory makes the rename durable. What
        # the run wrote is CRC.TMP, and after the rename the CRC.DAT that
        # took its name, where the late records go.
        if not any(name in call.text for name in ("/CRC.DAT>", "/CRC.TMP>", "/CRC.BAK>")):
            return call.name == "fsync"
        renamed = self.calls.index(call) > next(i for i, c in enumerate(self.calls) if c.name == "rename")
        return "/CRC.TMP>" in call.text or (renamed and "/CRC.DAT>" in call.text and "(deleted)" not in call.text)

    def paused_calls(self, files):
        """The calls of a run from `files` at which it can be stopped."""
        calls = self.calls
        if files != self.before:
            probe = Workdir(files)
            _, calls = record_run(probe, "30", faults=self.setting)
            probe.remove()
        return steady_points(calls)

    def test_fault_matrix(self):
        def one(call):
            errno_name = ERRNO.get(call.name, "EACCES")
            d = self.workdir(self.before)
            result = self.run_at(d, Fault(call.name, call.nth, "fail", errno_name))
            files = d.files()
            d.remove()
            problem = self.verdict(result, files)
            if problem is None and self.must_report(call) and result.status == 0:
                problem = "the failure was not reported"
            return problem and f"{call!r} failed with {errno_name}: {problem}; left {self.describe(files)}"

        self.matrix("calls on the CRC files failed in turn", self.own, one, BUILT_AND_REPLACED + SETTLED)

    def test_crash_matrix(self):
        def one(call):
            d = self.workdir(self.before)
            killed = self.run_at(d, Fault(call.name, call.nth, "kill"))
            after_kill = d.files()
            problem = None
            if killed.status != -9:
                problem = f"{call!r}: not killed (status {killed.status})"
            elif not self.nothing_lost(after_kill, allow_partial=True):
                problem = f"{call!r}: kill left {self.describe(after_kill)}"
            else:
                again = self.run_at(d)
                files = d.files()
                if files != {"CRC.DAT": self.new} or again.status != 0:
                    problem = (f"{call!r}: after the kill and a second run (status "
                               f"{again.status}) left {self.describe(files)}")
            d.remove()
            return problem

        # strace starts injecting after the program's own execve returns.
        calls = steady_points(self.calls, with_end=True)
        self.matrix("killed on entry to each system call", calls, one, BUILT_AND_REPLACED + SETTLED)

    def test_termination_signal_matrix(self):
        # A catchable termination signal on entry to any system call never
        # leaves CRC.DAT absent: the run puts the data back before it ends.
        allowed = ({"CRC.DAT": self.old, "CRC.BAK": STALE}, {"CRC.DAT": self.old},
                   {"CRC.DAT": self.new}, {"CRC.DAT": self.new, "CRC.BAK": self.old})

        def one(call):
            d = self.workdir(self.before)
            ended = self.run_at(d, Fault(call.name, call.nth, "term"))
            files = d.files()
            d.remove()
            if ended.status != -15 or files not in allowed:
                return f"{call!r}: status {ended.status}, left {self.describe(files)}"
            return None

        calls = steady_points(self.calls)
        self.matrix("SIGTERM on entry to each system call", calls, one, BUILT_AND_REPLACED + SETTLED)

    @appends_possible
    def test_append_matrix(self):
        # The filler appends a record by name while the run stands still at
        # each of its calls; the record must be in the final CRC.DAT, once.
        whole = self.old[:-3]  # no fragment: the appended record lines up
        new, kept, removed = packed(whole, self.cutoff)
        late = record(0, crc=0x1A7E)

        def one(call):
            d = self.workdir({"CRC.DAT": whole})
            result, stopped = run_paused(d, call, lambda: append_record(os.path.join(d.path, "CRC.DAT"), late),
                                         "30", faults=self.setting)
            files = d.files()
            d.remove()
            # Appended before the run read the end of the old file, the
            # record is counted; appended to the new file, it is not.
            counted = (report(kept + 1, removed), report(kept, removed))
            if not stopped or result.status != 0 or result.after_banner not in counted \
                    or files != {"CRC.DAT": new + late}:
                return (f"{call!r}: stopped {stopped}, status {result.status}, output "
                        f"{result.after_banner!r}, left {self.describe(files)}")
            return None

        self.matrix("the filler appending while stopped at each system call", self.paused_calls({"CRC.DAT": whole}),
                    one, BUILT_AND_REPLACED)

    def test_overlap_matrix(self):
        # A second run, keeping 20 days, starts and ends while the first
        # stands still at each of its calls. Each run packed, found nothing
        # to do, or said why it stopped; CRC.DAT ends alone, packed by the
        # stricter count unless the second run stopped without touching it.
        # A first run that went on from stale data would bring back records
        # that the second one removed.
        stricter, _, _ = packed(self.old, self.cutoff + 10 * DAY)

        def fine(result):
            return result.status == 0 and (result.after_banner == "" or re.fullmatch(
                r"Records Kept: \d+   Removed: \d+\n", result.after_banner or "")) or (
                result.status == 3 and result.after_banner is not None
                and result.after_banner.endswith("\n\n") and result.after_banner != "\n\n")

        def one(call):
            d = self.workdir(self.before)
            second = []
            first, stopped = run_paused(d, call, lambda: second.append(d.run("20")), "30", faults=self.setting)
            files = d.files()
            d.remove()
            both = [first, *second]
            expected = self.new if both[-1].status == 3 else stricter
            if not stopped or files != {"CRC.DAT": expected} or not all(fine(r) for r in both):
                return (f"{call!r}: stopped {stopped}, " + ", ".join(
                    f"status {r.status} output {r.after_banner!r}" for r in both)
                    + f", left {self.describe(files)}")
            return None

        self.matrix("a second run while the first stood at each system call", self.paused_calls(self.before),
                    one, BUILT_AND_REPLACED + SETTLED)


@unittest.skipIf(ON_FAT, "FAT has no hard links")
class SecondName(Protocol, Suite):
    pass


class WithoutHardLinks(Protocol, Suite):
    setting = (Fault("link", None, "fail", "EPERM"), Fault("linkat", None, "fail", "EPERM"))


if __name__ == "__main__":
    unittest.main()
