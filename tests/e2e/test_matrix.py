"""Every fault at every point of a run. A normal run is recorded with
strace; then each of its calls on the CRC files is failed in turn, and the
run is killed on entry to each of its system calls in turn. Every run must
end done, with nothing to do, or as a reported failure that lost nothing."""

import sys
import time
import unittest

from harness import (DAY, Suite, Workdir, crc_file, packed, record_run, report, strace_inject,
                     touches_own_files)

RECORDS = 100_000  # four input blocks, three output writes
STALE = b"stale backup from an earlier run"

# The error each kind of call gets: a full disk for writes, an I/O error for
# reads, syncs and closes, and a refusal for the rest.
ERRNO = {"write": "ENOSPC", "pwrite64": "ENOSPC", "read": "EIO", "pread64": "EIO",
         "fsync": "EIO", "fdatasync": "EIO", "close": "EIO"}
# Calls whose failure may not pass unnoticed: a run that sees one fail must
# report it.
MUST_REPORT = {"write", "fsync", "rename", "close", "read"}


class Matrix(Suite):
    @classmethod
    def setUpClass(cls):
        now = int(time.time())
        # Dates on whole days from now, so that the second hand cannot move
        # a record across the cutoff between the runs.
        dates = [0 if i % 7 == 0 else now - (i % 50) * DAY - 3600 for i in range(RECORDS)]
        cls.old = crc_file(dates, tail=b"\x01\x02\x03")
        cls.new, cls.kept, cls.removed = packed(cls.old, now - 30 * DAY)
        cls.before = {"CRC.DAT": cls.old, "CRC.BAK": STALE}
        probe = Workdir(cls.before)
        result, cls.calls = record_run(probe, "30")
        cls.own = [c for c in cls.calls if touches_own_files(c, probe)]
        probe.remove()
        assert result.status == 0, result.stdout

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
        if "CRC.DAT" in files:
            return files["CRC.DAT"] in (self.old, self.new)
        return files.get("CRC.BAK") == self.old

    def verdict(self, result, files):
        """None when the run ended in one of the three allowed states."""
        done = report(self.kept, self.removed)
        if result.status == 0 and result.after_banner == done and files == {"CRC.DAT": self.new}:
            return None
        if result.status == 0 and result.after_banner == "" and files == self.before:
            return None
        if (result.status not in (0, None) and result.after_banner is not None
                and "Records Kept" not in result.after_banner
                and result.after_banner.endswith("\n\n") and result.after_banner != "\n\n"
                and self.nothing_lost(files, allow_partial=False)):
            return None
        return f"status {result.status}, output {result.after_banner!r}"

    def signalled_runs(self, signal_name, calls):
        """Runs the program once for each call, sent `signal_name` on entry
        to it, in a fresh copy of the starting files; yields the call, the
        result and the work directory, which goes once the caller is done."""
        for call in calls:
            d = self.workdir(self.before)
            yield call, d.run("30", prefix=strace_inject(
                f"{call.name}:signal={signal_name}:when={call.nth}")), d
            d.remove()

    def test_fault_matrix(self):
        failures, tried = [], 0
        for call in self.own:
            errno_name = ERRNO.get(call.name, "EACCES")
            d = self.workdir(self.before)
            result = d.run("30", prefix=strace_inject(f"{call.name}:error={errno_name}:when={call.nth}"))
            files = d.files()
            tried += 1
            problem = self.verdict(result, files)
            if problem is None and call.name in MUST_REPORT and result.status == 0:
                problem = "the failure was not reported"
            if problem:
                failures.append(f"{call!r} failed with {errno_name}: {problem}; left {self.describe(files)}")
            d.remove()
        print(f"\nfault matrix: {tried} calls on the CRC files failed in turn, {len(failures)} wrong",
              file=sys.stderr)
        self.assertGreater(tried, 15)
        self.assertEqual(failures, [])

    def test_crash_matrix(self):
        failures = []
        # strace starts injecting after the program's own execve returns.
        calls = [c for c in self.calls if c.name != "execve"]
        for call, killed, d in self.signalled_runs("KILL", calls):
            after_kill = d.files()
            if killed.status != -9:
                failures.append(f"{call!r}: not killed (status {killed.status})")
            elif not self.nothing_lost(after_kill, allow_partial=True):
                failures.append(f"{call!r}: kill left {self.describe(after_kill)}")
            else:
                again = d.run("30")
                files = d.files()
                waits = "CRC.DAT" not in files and files.get("CRC.BAK") == self.old
                if not (files == {"CRC.DAT": self.new} or waits) or again.status != 0:
                    failures.append(f"{call!r}: after the kill and a second run (status "
                                    f"{again.status}) left {self.describe(files)}")
        tried = len(calls)
        print(f"\ncrash matrix: killed on entry to each of {tried} system calls, {len(failures)} wrong",
              file=sys.stderr)
        self.assertGreater(tried, 30)
        self.assertEqual(failures, [])

    def test_termination_signal_matrix(self):
        # A catchable termination signal on entry to any system call never
        # leaves CRC.DAT absent: the run puts the data back before it ends.
        allowed = ({"CRC.DAT": self.old, "CRC.BAK": STALE}, {"CRC.DAT": self.old},
                   {"CRC.DAT": self.new}, {"CRC.DAT": self.new, "CRC.BAK": self.old})
        failures = []
        calls = [c for c in self.calls if c.name not in ("execve", "exit_group")]
        for call, ended, d in self.signalled_runs("TERM", calls):
            files = d.files()
            if ended.status != -15 or files not in allowed:
                failures.append(f"{call!r}: status {ended.status}, left {self.describe(files)}")
        tried = len(calls)
        print(f"\ntermination matrix: SIGTERM on entry to each of {tried} system calls, "
              f"{len(failures)} wrong", file=sys.stderr)
        self.assertGreater(tried, 30)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
