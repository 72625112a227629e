# SPDX-License-Identifier: MIT
"""The tables that the seam builds run alike on Linux (test_posix_seam.py)
and under wine (test_win_seam.py), through one driver: each platform's
suite mixes SeamTables in and says what its seam calls things and how its
programs are run.

A suite that mixes it in gives:
  CALLS           the seam's names for "read" and "write", the calls that
                  move a file's bytes
  KILLED          the status of a process that the seam ended
  KILL_LANDMARKS  the calls that a kill at each call must reach
  POLLS           calls that a run makes as often as its waits take, which
                  a kill at one of them may not meet
  seam_before     the files the tables start from; seam_new what CRC.DAT
                  holds after a run, seam_report what the run says
  seam_run(d, faults, trace=None)   a run of the seam build in d
  shipped_run(d)  a run of the shipped program in d
  SIDE_FILES      files beside CRC.DAT that an ended run may leave (a
                  note kept as a file of its own)
  settled(d, fine)  the files of d once an ended run's removals are done:
                  once fine(files) holds, or as they stand after a while
"""

import os

from harness import read_seam_trace

EVERY = 1_000_000  # uses: every one from the first on


class SeamTables:
    def seam_calls(self):
        """The calls of one run from seam_before, in order, numbered per call."""
        trace = os.path.join(self.workdir({}).path, "trace")
        self.seam_run(self.workdir(self.seam_before), trace=trace)
        return read_seam_trace(trace)

    def test_short_transfers_pack_every_record(self):
        # A read or a write may move fewer bytes than asked, wherever a
        # record or a block ends: none of them is the end of the file, nor
        # a failure, and nothing of the file is lost or doubled.
        read, write = self.CALLS["read"], self.CALLS["write"]
        rows = [
            ("reads of 4093 bytes", [f"{read}:1:short:4093:{EVERY}"]),
            ("reads of one byte", [f"{read}:1:short:1:{EVERY}"]),
            ("one short read in the middle", [f"{read}:2:short:100"]),
            ("writes of 4093 bytes", [f"{write}:1:short:4093:{EVERY}"]),
            ("writes of 5 bytes", [f"{write}:1:short:5:{EVERY}"]),
            ("both", [f"{read}:1:short:8191:{EVERY}", f"{write}:1:short:12:{EVERY}"]),
        ]
        for name, faults in rows:
            with self.subTest(name):
                d = self.workdir(self.seam_before)
                result = self.seam_run(d, faults)
                self.assert_banner_then(result, self.seam_report, 0)
                self.assertEqual(self.settled(d, lambda f: f == {"CRC.DAT": self.seam_new}),
                                 {"CRC.DAT": self.seam_new})

    def test_ended_at_each_call_then_run_again(self):
        # Ended at each use of each call of one run: CRC.DAT holds the old
        # data or the new, CRC.BAK at most what it held or the old data,
        # and one more run of the shipped program leaves the new file
        # alone.
        old = self.seam_before["CRC.DAT"]
        backups = (None, old, self.seam_before.get("CRC.BAK"))

        def whole(files):
            strays = set(files) - {"CRC.DAT", "CRC.BAK", "CRC.TMP"} - set(self.SIDE_FILES)
            return not strays and files.get("CRC.DAT") in (old, self.seam_new) and files.get("CRC.BAK") in backups

        def packed(files):
            return files == {"CRC.DAT": self.seam_new}

        def one(call):
            d = self.workdir(self.seam_before)
            ended = self.seam_run(d, [f"{call.name}:{call.nth}:exit"])
            files = self.settled(d, whole)
            if ended.status == 0 and call.name in self.POLLS and packed(files):
                return None  # the wait polled fewer times in this run and was done first
            if ended.status != self.KILLED:
                return f"{call!r}: not ended there (status {ended.status})"
            if not whole(files):
                return f"{call!r}: the ending left {sorted(files)}, CRC.DAT {len(files.get('CRC.DAT', b''))} bytes"
            again = self.shipped_run(d)
            files = self.settled(d, packed)
            if again.status != 0 or not packed(files):
                return f"{call!r}: a run after the ending (status {again.status}, {again.stdout!r}) left {sorted(files)}"
            return None

        self.seam_matrix("ended at each call", self.seam_calls(), one, self.KILL_LANDMARKS)

    def seam_matrix(self, what, points, one, landmarks):
        """Suite.matrix over seam calls, four processes at a time; a landmark
        is the name of a call the matrix exists to reach."""
        super().matrix(what, points, one, [(name, "") for name in landmarks], workers=4)
