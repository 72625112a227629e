"""Records that the filler appends while a run works: the filler opens
CRC.DAT by name, appends, and closes, with no lock and no idea that a run
is packing. Whatever it appends must end in the packed CRC.DAT, once."""

import os
import struct
import subprocess
import sys
import time
import unittest

from harness import (DAY, Suite, Workdir, append_record, crc_file, packed, record, record_run,
                     report, run_paused)

RECORDS = 70_000


class Appends(Suite):
    @classmethod
    def setUpClass(cls):
        now = int(time.time())
        dates = [0 if i % 5 == 0 else now - (i % 60) * DAY for i in range(RECORDS)]
        cls.cutoff = now - 30 * DAY
        cls.whole = crc_file(dates)
        cls.new, cls.kept, cls.removed = packed(cls.whole, cls.cutoff)
        probe = Workdir({"CRC.DAT": cls.whole})
        result, cls.calls = record_run(probe, "30")
        probe.remove()
        assert result.status == 0, result.stdout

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
        stop = [c for c in self.calls if c.name in ("newfstatat", "fstat64", "statx", "fstat")
                and "/CRC.DAT>" in c.text][1]
        path = lambda d: os.path.join(d.path, "CRC.DAT")
        probe = self.workdir({"CRC.DAT": self.whole})
        calls = []
        result, _ = run_paused(probe, stop, lambda: append_record(path(probe), late), "30", calls=calls)
        self.assert_banner_then(result, report(self.kept + 1, self.removed), 0)
        appending = next(c for c in calls if c.name == "openat" and "O_APPEND" in c.text)
        fd = appending.text.rsplit("= ", 1)[1].split("<")[0]
        late_fd = f"{fd}</"
        reading = next(c for c in calls if c.name == "openat" and '"CRC.DAT"' in c.text and "O_RDONLY" in c.text)
        old_fd = f"({reading.text.rsplit('= ', 1)[1].split('<')[0]}</"
        after_rename = calls[next(i for i, c in enumerate(calls) if c.name == "rename"):]

        def nth(name, fragment):
            return next(c.nth for c in after_rename if c.name == name and fragment in c.text)

        message = "Error in appending late records to CRC.DAT; CRC.BAK kept - {}\n\n"
        rows = [
            # (failed call, its error, reason, what the new CRC.DAT holds)
            (("openat", "O_APPEND"), "EACCES", "Permission denied", self.new),
            (("read", old_fd), "EIO", "Input/output error", self.new),
            (("fsetxattr", old_fd), "EIO", "Input/output error", self.new),
            (("write", late_fd), "ENOSPC", "No space left on device", self.new),
            (("fsync", late_fd), "EIO", "Input/output error", self.new + late),
            (("close", late_fd), "EIO", "Input/output error", self.new + late),
        ]
        for (name, fragment), errno_name, reason, new in rows:
            with self.subTest(call=name):
                d = self.workdir({"CRC.DAT": self.whole})
                result, stopped = run_paused(
                    d, stop, lambda: append_record(path(d), late), "30",
                    faults=(f"{name}:error={errno_name}:when={nth(name, fragment)}",))
                self.assertTrue(stopped)
                self.assert_banner_then(result, message.format(reason), 3)
                self.assertEqual(d.files(), {"CRC.DAT": new, "CRC.BAK": self.whole + late})
                # The next run brings in what the backup holds past its
                # note, and nothing that is in already.
                again = d.run("30")
                self.assertEqual(again.status, 0, again.stdout)
                self.assertEqual(d.files(), {"CRC.DAT": self.new + late})


FILLER = r"""
import os, struct, sys, time
path, first = sys.argv[1], int(sys.argv[2])
n = first
while not os.path.exists(path + ".stop"):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, struct.pack("<Ii", n, 0))
    os.close(fd)
    n += 1
    if n % 64 == 0:
        time.sleep(0.001)
print(n - first)
"""


class Stress(Suite):
    def test_runs_while_the_filler_appends(self):
        # A real filler appends about a record every few microseconds while
        # runs pack the file one after another. At the end the file holds
        # every kept record of the start in order, and every record the
        # filler wrote, once.
        now = int(time.time())
        dates = [0 if i % 3 == 0 else now - (i % 90) * DAY for i in range(500_000)]
        start = crc_file(dates)
        start_new, kept, removed = packed(start, now - 30 * DAY)
        d = self.workdir({"CRC.DAT": start})
        path = os.path.join(d.path, "CRC.DAT")
        first_id = 1  # the starting records' CRCs are 0xC0DE0000 and up
        own = 0xC0DE0000
        filler = subprocess.Popen([sys.executable, "-c", FILLER, path, str(first_id)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            results = []
            for _ in range(8):
                results.append(d.run("30"))
                time.sleep(0.02)
        finally:
            open(path + ".stop", "w").close()
            written = int(filler.communicate(timeout=60)[0])
        os.unlink(path + ".stop")
        for r in results:
            self.assertEqual(r.status, 0, r.stdout)
        self.assertEqual(sum(int(r.after_banner.split()[-1]) for r in results), removed)
        files = d.files()
        self.assertEqual(sorted(files), ["CRC.DAT"])
        data = files["CRC.DAT"]
        self.assertEqual((len(data) - 16) % 8, 0)
        crcs = [struct.unpack_from("<I", data, at)[0] for at in range(16, len(data), 8)]
        filled = sorted(c for c in crcs if c < own)
        self.assertGreater(written, 1000)
        missing = set(range(first_id, first_id + written)) - set(filled)
        self.assertEqual((len(filled), len(missing)), (written, 0),
                         f"lost {sorted(missing)[:10]}..., or written twice")
        # The starting records that stay come first, in their order; the
        # filler's may interleave only after the first run read them.
        self.assertTrue([c for c in crcs if c >= own] ==
                        [struct.unpack_from("<I", start_new, at)[0] for at in range(16, len(start_new), 8)],
                        "the starting records are not those kept, in their order")
        print(f"\nstress: {len(results)} runs while the filler appended {written} records", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
