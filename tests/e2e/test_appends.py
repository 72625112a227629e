# SPDX-License-Identifier: MIT
"""Records that the filler appends while a run works: the filler opens
CRC.DAT by name, appends, and closes, with no lock and no idea that a run
is packing. Whatever it appends must end in the packed CRC.DAT, once."""

import os
import struct
import subprocess
import sys
import time
import unittest

from harness import (DAY, RecordedRun, Suite, append_record, appends_possible, crc_file, holder, packed,
                     posix_only, record, record_run, report, run_paused, steady_points, strace_inject)

RECORDS = 70_000


class Appends(RecordedRun, Suite):
    records = RECORDS

    def call(self, name, fragment):
        return next(c for c in self.calls if c.name == name and fragment in c.text)

    def test_a_record_completed_after_its_first_bytes_were_read(self):
        # The old file ends in the first 3 bytes of a record that is being
        # written; the rest comes, with one more record, once the pass has
        # read to the end: while the new file syncs, or once it is closed,
        # just before the rename. Both records stay, whole.
        first, second = record(0, crc=0xF1), record(0, crc=0xF2)
        for name in ("fsync", "close"):
            with self.subTest(stopped_after=name):
                d = self.workdir({"CRC.DAT": self.whole + first[:3]})
                result, stopped = run_paused(
                    d, self.call(name, "/CRC.TMP>"),
                    lambda: append_record(os.path.join(d.path, "CRC.DAT"), first[3:] + second), "30")
                self.assertTrue(stopped)
                self.assert_banner_then(result, report(self.kept + 2, self.removed), 0)
                self.assertEqual(d.files(), {"CRC.DAT": self.new + first + second})

    def test_late_records_that_cannot_be_appended_stay_in_the_backup(self):
        # The record arrives after the last read before the rename. Each
        # step of appending it to the new CRC.DAT fails in turn: the run
        # says so, and the old file, with the record, stays under CRC.BAK.
        late = record(0, crc=0x1A7E)
        # Stopped once it has found no growth after syncing the new file:
        # the record then lands after its last read before the rename.
        stop = self.before_replace
        path = lambda d: os.path.join(d.path, "CRC.DAT")
        probe = self.workdir({"CRC.DAT": self.whole})
        calls = []
        result, _ = run_paused(probe, stop, lambda: append_record(path(probe), late), "30", calls=calls)
        self.assert_banner_then(result, report(self.kept + 1, self.removed), 0)
        # After the rename, strace names each descriptor by its file: the
        # old one is the CRC.DAT that lost its name, the new one, appended
        # to, the CRC.DAT there now.
        def old_file(c):
            return "/CRC.DAT>(deleted)" in c.text

        def late_file(c):
            return "/CRC.DAT>" in c.text and not old_file(c)

        def appending(c):
            return "O_APPEND" in c.text

        after_rename = calls[next(i for i, c in enumerate(calls) if c.name == "rename"):]

        def nth(name, on):
            return next(c.nth for c in after_rename if c.name == name and on(c))

        message = "Error in appending late records to CRC.DAT; CRC.BAK kept - {}\n\n"
        rows = [
            # (failed call, its error, reason, what the new CRC.DAT holds)
            (("openat", appending), "EACCES", "Permission denied", self.new),
            (("read", old_file), "EIO", "Input/output error", self.new),
            (("fsetxattr", old_file), "EIO", "Input/output error", self.new),
            (("write", late_file), "ENOSPC", "No space left on device", self.new),
            (("fsync", late_file), "EIO", "Input/output error", self.new + late),
            (("close", late_file), "EIO", "Input/output error", self.new + late),
        ]
        for (name, on), errno_name, reason, new in rows:
            with self.subTest(call=name):
                d = self.workdir({"CRC.DAT": self.whole})
                result, stopped = run_paused(
                    d, stop, lambda: append_record(path(d), late), "30",
                    faults=(f"{name}:error={errno_name}:when={nth(name, on)}",))
                self.assertTrue(stopped)
                self.assert_banner_then(result, message.format(reason), 3)
                self.assertEqual(d.files(), {"CRC.DAT": new, "CRC.BAK": self.whole + late})
                # The next run brings in what the backup holds past its
                # note, and nothing that is in already.
                again = d.run("30")
                self.assertEqual(again.status, 0, again.stdout)
                self.assertEqual(d.files(), {"CRC.DAT": self.new + late})


    # A filler that opens CRC.DAT for appending, says so, and writes its
    # record `delay` seconds later.
    SLOW = ("import os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
            "print('open', flush=True)\n"
            "time.sleep(float(sys.argv[3]))\n"
            "os.write(fd, bytes.fromhex(sys.argv[2]))\n"
            "os.close(fd)\n")

    def slow_filler(self, d, rec, delay, started):
        """Starts the slow filler on d's CRC.DAT once it has opened it; the
        process goes to `started`."""
        p = self.start([sys.executable, "-c", self.SLOW, os.path.join(d.path, "CRC.DAT"), rec.hex(), str(delay)],
                       stdout=subprocess.PIPE, text=True)
        p.stdout.readline()  # open
        started.append(p)

    def records_of(self, data):
        return [data[at:at + 8] for at in range(16, len(data), 8)]

    def test_killed_at_each_call_after_the_replace_then_the_filler_then_run_again(self):
        # Five records reach the old file after its last read, just before
        # the replace; the run is killed at each of its calls after the
        # replace, the filler appends one more, and the nightly job runs
        # again. Every record is in CRC.DAT once, the kept ones first, in
        # their order.
        late = [record(0, crc=0x1A7E00 + i) for i in range(5)]
        after = record(0, crc=0xF111E4)
        stop = self.before_replace
        path = lambda d: os.path.join(d.path, "CRC.DAT")
        probe = self.workdir({"CRC.DAT": self.whole})
        calls = []
        run_paused(probe, stop, lambda: append_record(path(probe), b"".join(late)), "30", calls=calls)
        replace = next(i for i, c in enumerate(calls) if c.name == "rename")
        points = steady_points(calls[replace:], stop.name)
        failures = []
        for call in points:
            d = self.workdir({"CRC.DAT": self.whole})
            killed, stopped = run_paused(d, stop, lambda: append_record(path(d), b"".join(late)), "30",
                                         faults=(f"{call.name}:signal=KILL:when={call.nth}",))
            append_record(path(d), after)
            again = d.run("30")
            files = d.files()
            data = files.get("CRC.DAT", b"")
            kept = self.records_of(self.new)
            if not stopped or killed.status != -9 or again.status != 0 or sorted(files) != ["CRC.DAT"] \
                    or data[:16] != self.new[:16] or self.records_of(data)[:len(kept)] != kept \
                    or sorted(self.records_of(data)[len(kept):]) != sorted(late + [after]):
                failures.append(f"{call!r}: status {killed.status} then {again.status} "
                                f"{again.after_banner!r}, left {sorted(files)} with "
                                f"{(len(data) - len(self.new)) // 8} records past the kept ones")
            d.remove()
        print(f"\nkilled at each of {len(points)} calls after the replace", file=sys.stderr)
        self.assertGreater(len(points), 8)
        self.assertEqual(failures, [])

    @posix_only
    def test_a_note_of_a_failed_run_is_never_acted_on(self):
        # A run that fails before the replace leaves no note of how far it
        # read. Otherwise a later run that could not note its own reading,
        # killed after the replace, would leave the old file with that
        # stale note, and the run after it would append again what the
        # later run had packed.
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        failed = d.run("30", prefix=strace_inject("rename:error=EIO"))
        self.assertEqual(failed.status, 3, failed.stdout)
        self.assertEqual(d.files(), {"CRC.DAT": self.whole})
        self.assertNotIn("user.norvex.late", os.listxattr(path))
        more = [record(0, crc=0x5EC0 + i) for i in range(3)]
        append_record(path, b"".join(more))
        no_note = "fsetxattr:error=ENOSPC"
        probe = self.workdir({"CRC.DAT": self.whole + b"".join(more)})
        _, calls = record_run(probe, "30", faults=(no_note,))
        probe.remove()
        after = calls[next(i for i, c in enumerate(calls) if c.name == "rename") + 1]
        killed = d.run("30", prefix=strace_inject(no_note, f"{after.name}:signal=KILL:when={after.nth}"))
        self.assertEqual(killed.status, -9)
        again = d.run("30")
        self.assertEqual(again.status, 0, again.stdout)
        self.assertEqual(d.files(), {"CRC.DAT": self.new + b"".join(more)})

    def test_fillers_that_write_around_the_replace(self):
        # A filler starts just before the replace, when the run has last
        # looked at the old file: `append` writes its record at once; `slow
        # N` opens CRC.DAT (the old file) and writes N seconds later. The
        # run waits for it to let go; one that holds the file past the
        # run's 10 seconds is said so, CRC.BAK is kept, and the next run
        # brings in what it wrote there. Without leases, a short spell
        # without growth and a check of the record boundary stand in.
        late = record(0, crc=0x510E)
        kept_one_more = report(self.kept + 1, self.removed)
        # The message names the filler, which the run can see.
        held = ("Error in appending late records to CRC.DAT - a program still holds the old file open for"
                " writing{holder}; CRC.BAK kept, the next run appends what it writes there\n\n")
        rows = [
            # (filler, faults, output, status, files after, files after the next run)
            (("slow", 0.5), (), kept_one_more, 0, {"CRC.DAT": self.new + late}, None),
            (("append",), ("fcntl:error=EINVAL",), kept_one_more, 0, {"CRC.DAT": self.new + late}, None),
            (("slow", 11), (), held, 3, {"CRC.DAT": self.new, "CRC.BAK": self.whole + late},
             {"CRC.DAT": self.new + late}),
            # Without a second name there is no CRC.BAK to keep, and the
            # message does not claim one.
            (("slow", 11), ("link:error=EPERM", "linkat:error=EPERM"),
             "Error in appending late records to CRC.DAT - a program still holds the old file open for writing;"
             " what it writes there from now on is lost\n\n", 3, {"CRC.DAT": self.new}, None),
        ]
        stop = self.before_replace
        for filler, faults, text, status, after, after_next in rows:
            with self.subTest(filler=filler, faults=faults):
                d = self.workdir({"CRC.DAT": self.whole})
                path = os.path.join(d.path, "CRC.DAT")
                started = []
                if filler[0] == "slow":
                    start_filler = lambda: self.slow_filler(d, late, filler[1], started)
                else:
                    start_filler = lambda: append_record(path, late)
                result, stopped = run_paused(d, stop, start_filler, "30", faults=faults)
                self.assertTrue(stopped)
                self.assert_banner_then(result, text.format(holder=holder(started[0]) if started else ""), status)
                for p in started:
                    self.assertEqual(p.wait(timeout=30), 0)
                self.assertEqual(d.files(), after)
                if after_next is not None:
                    again = d.run("30")
                    self.assertEqual(again.status, 0, again.stdout)
                    self.assertEqual(d.files(), after_next)


FILLER = r"""
import fcntl, os, struct, sys, time
path, first, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o644)
n = first
while not os.path.exists(path + ".stop"):
    # The fillers take turns among themselves, so that only a run could
    # come between the halves of a record.
    fcntl.flock(lock, fcntl.LOCK_EX)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    if kind == "slow":
        time.sleep(0.001)  # between the open and the write
    rec = struct.pack("<Ii", n, 0)
    if kind == "halves":
        os.write(fd, rec[:4])
        time.sleep(0.0002)
        os.write(fd, rec[4:])
    else:
        os.write(fd, rec)
    os.close(fd)
    fcntl.flock(lock, fcntl.LOCK_UN)
    n += 1
    if n % 64 == 0:
        time.sleep(0.001)
print(n - first)
"""

FILLER_KINDS = ("quick", "quick", "slow", "slow", "halves", "halves")


@appends_possible
class Stress(Suite):
    def test_runs_while_fillers_of_every_kind_append(self):
        # Fillers append while runs pack the file one after another: quick
        # ones, slow ones that wait between their open and their write, and
        # ones that write each record in two halves. At the end the file
        # holds every kept record of the start in order, and every record
        # the fillers wrote, whole and once.
        now = int(time.time())
        dates = [0 if i % 3 == 0 else now - (i % 90) * DAY for i in range(500_000)]
        start = crc_file(dates)
        start_new, kept, removed = packed(start, now - 30 * DAY)
        d = self.workdir({"CRC.DAT": start})
        path = os.path.join(d.path, "CRC.DAT")
        own = 0xC0DE0000  # the starting records' CRCs are 0xC0DE0000 and up
        firsts = [1 + k * 10_000_000 for k in range(len(FILLER_KINDS))]
        fillers = [self.start([sys.executable, "-c", FILLER, path, str(first), kind],
                              stdout=subprocess.PIPE, text=True)
                   for first, kind in zip(firsts, FILLER_KINDS)]
        def filled():
            with open(path, "rb") as f:
                data = f.read()
            return sum(1 for at in range(16, len(data) - 7, 8) if struct.unpack_from("<I", data, at)[0] < own)

        try:
            # At least 16 runs, and on until the fillers' records in CRC.DAT
            # number a thousand, however fast they write.
            results = []
            while len(results) < 16 or (filled() <= 1000 and len(results) < 2000):
                results.append(d.run("30"))
        finally:
            open(path + ".stop", "w").close()
            written = [int(f.communicate(timeout=60)[0]) for f in fillers]
        os.unlink(path + ".stop")
        os.unlink(path + ".lock")
        for r in results:
            self.assertEqual(r.status, 0, r.stdout)
        self.assertEqual(sum(int(r.after_banner.split()[-1]) for r in results), removed)
        files = d.files()
        self.assertEqual(sorted(files), ["CRC.DAT"])
        data = files["CRC.DAT"]
        self.assertEqual((len(data) - 16) % 8, 0)
        recs = [struct.unpack_from("<Ii", data, at) for at in range(16, len(data), 8)]
        # A record split by another write would show as a CRC taken for a
        # date: every filler's record is dated 0.
        filled = sorted(c for c, date in recs if c < own and date == 0)
        self.assertEqual(len(filled), sum(1 for c, _ in recs if c < own))
        expected = sorted(n for first, count in zip(firsts, written) for n in range(first, first + count))
        self.assertGreater(len(expected), 1000)
        self.assertEqual(filled == expected, True,
                         f"{len(set(expected) - set(filled))} lost, {len(filled) - len(set(filled))} doubled")
        # The starting records that stay come first, in their order; the
        # fillers' may interleave only after the first run read them.
        self.assertTrue([c for c, _ in recs if c >= own] ==
                        [struct.unpack_from("<I", start_new, at)[0] for at in range(16, len(start_new), 8)],
                        "the starting records are not those kept, in their order")
        print(f"\nstress: {len(results)} runs while {len(fillers)} fillers appended {sum(written)} records",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
