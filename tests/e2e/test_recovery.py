# SPDX-License-Identifier: MIT
"""The run after a run that ended early: a CRC.BAK with late records and the
note of how far they went. The next run brings them in, each once, whole
and in order, and only when it knows what CRC.BAK holds: it waits for a
writer that still holds it, keeps it for a person when its note is
damaged, foreign or unreadable or when another user made it, and never
appends into the middle of a record. Failures and kills at every call of
that recovery leave every record once after one more run."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from harness import (DAY, ON_FAT, PROGRAM, UNDER_WINE, Fault, RecordedRun, Suite, append_record, holder, reachable,
                     record, record_run, report, run_paused, steady_points, strace_inject, touches_own_files,
                     with_check)

NOTE = "user.norvex.late"
LATE = [record(0, crc=0x1A7E00 + i) for i in range(5)]
KEPT_FOR_A_PERSON = "CRC.BAK kept for a person"
INFO = os.path.join(os.path.dirname(PROGRAM), "norvex-info")


def held(by=""):
    """The message of a run that another program kept from appending to
    CRC.DAT, which names that program where the run can see it."""
    return (f"Error in appending late records to CRC.DAT - another program has it open for writing{by}, and no lease "
            "keeps it out; CRC.BAK kept, the next run appends them once that program has let go\n\n")


UNSEEN_OLD = ("Error in appending late records to CRC.DAT - cannot tell whether a program still writes the old file "
              "(no lease for this runner, and not every process can be looked at); CRC.BAK kept, for a run that may "
              "take a lease (as the file's owner, or as root with CAP_LEASE or CAP_SETUID) to bring in\n\n")
UNSEEN_NEW = ("Error in appending late records to CRC.DAT - cannot tell whether another program has it open for "
              "writing (no lease for this runner, and not every process can be looked at); CRC.BAK kept, for a run "
              "that may take a lease (as the file's owner, or as root with CAP_LEASE or CAP_SETUID) to append\n\n")

# A filler that opens the file for appending, says so, and writes its
# record `delay` seconds later; "half" writes the first 4 bytes at once.
SLOW = ("import os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
        "rec = bytes.fromhex(sys.argv[2])\n"
        "if sys.argv[4] == 'half':\n"
        "    os.write(fd, rec[:4]); rec = rec[4:]\n"
        "print('open', flush=True)\n"
        "time.sleep(float(sys.argv[3]))\n"
        "os.write(fd, rec)\n"
        "os.close(fd)\n")

# The calls every matrix over a recovery reaches: the note of CRC.BAK read,
# its late records appended to CRC.DAT, CRC.BAK removed, and the run's own
# replace.
RECOVERY_LANDMARKS = [("fgetxattr", "/CRC.BAK>"), ("write", "/CRC.DAT>"), ("unlink", '"CRC.BAK"'),
                      ("rename", '"CRC.TMP", "CRC.DAT"')]


# A filler that opens the file for appending, becomes the user `argv[3]`,
# says so, and writes its record once told to on its standard input.
HOLD = ("import os, sys\n"
        "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
        "if int(sys.argv[3]) != os.getuid():\n"
        "    os.setgroups([]); os.setgid(int(sys.argv[3])); os.setuid(int(sys.argv[3]))\n"
        "print('open', flush=True)\n"
        "sys.stdin.readline()\n"
        "os.write(fd, bytes.fromhex(sys.argv[2]))\n"
        "os.close(fd)\n")


def rechecked(path, **changes):
    """Changes fields of the note of `path` and gives it a check that holds."""
    text = os.getxattr(path, NOTE).decode().split(" check=")[0]
    for key, value in changes.items():
        text = re.sub(rf"\b{key}=\S+", f"{key}={value}", text)
    os.setxattr(path, NOTE, with_check(text.encode()))


def records_of(data):
    return [data[at:at + 8] for at in range(16, len(data), 8)]


@unittest.skipIf(UNDER_WINE or ON_FAT, "extended attributes, leases and strace")
class Recovery(RecordedRun, Suite):
    def slow_filler(self, path, rec, delay, how="whole"):
        p = self.start([sys.executable, "-c", SLOW, path, rec.hex(), str(delay), how], stdout=subprocess.PIPE,
                       text=True)
        self.assertEqual(p.stdout.readline(), "open\n")
        return p

    def left_by_a_killed_run(self, late=LATE):
        """A directory as a run leaves it that was killed just after the
        replace, with `late` records written to the old file before it:
        the new CRC.DAT, and CRC.BAK with the late records and the note."""
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        killed, stopped = run_paused(d, self.before_replace, lambda: append_record(path, b"".join(late)), "30",
                                     faults=(Fault(self.after_replace.name, self.after_replace.nth, "kill"),))
        self.assertTrue(stopped)
        self.assertEqual(killed.status, -9)
        self.assertEqual(d.files(), {"CRC.DAT": self.new, "CRC.BAK": self.whole + b"".join(late)})
        self.assertIn(NOTE, os.listxattr(os.path.join(d.path, "CRC.BAK")))
        return d

    def assert_every_record_once(self, d, extra=()):
        """CRC.DAT alone: the header, the kept records in order, then the
        late ones and `extra`, each once and whole."""
        files = d.files()
        self.assertEqual(sorted(files), ["CRC.DAT"])
        data = files["CRC.DAT"]
        self.assertEqual((len(data) - 16) % 8, 0, "stray bytes in CRC.DAT")
        kept = records_of(self.new)
        self.assertEqual(data[:16], self.new[:16])
        self.assertEqual(records_of(data)[:len(kept)], kept)
        self.assertEqual(sorted(records_of(data)[len(kept):]), sorted(LATE + list(extra)))

    def after_one_more_run(self, d, call, first, extra=()):
        """One more run in `d` after `first` ended at `call`: None when it
        leaves every record once, else the problem. `d` goes."""
        again = d.run("30")
        try:
            self.assert_every_record_once(d, extra)
        except AssertionError as e:
            return (f"{call!r}: status {first.status} {first.after_banner!r}, then {again.status} "
                    f"{again.after_banner!r}: {e}")
        finally:
            d.remove()
        return None

    def test_the_next_run_brings_the_late_records_in(self):
        # Two of them expired before they came: dropped, and counted so.
        expired = [record(1, crc=0xE1), record(5, crc=0xE2)]
        d = self.left_by_a_killed_run(LATE[:2] + expired + LATE[2:])
        # norvex-info's preview counts them as the run will.
        preview = d.run("--json", "--days", "30", program=INFO)
        self.assertEqual(preview.status, 0, preview.stderr)
        self.assertEqual((json.loads(preview.stdout)["kept"], json.loads(preview.stdout)["removed"]),
                         (self.kept + len(LATE), len(expired)))
        before = d.files()
        foreseen = d.run("--foresee", "30", program=INFO)
        self.assertEqual(d.files(), before)
        result = d.run("30")
        self.assertEqual((foreseen.status, foreseen.after_banner), (result.status, result.after_banner))
        self.assert_banner_then(result, report(self.kept + len(LATE), len(expired)), 0)
        self.assert_every_record_once(d)

    def test_records_caught_up_before_the_replace_are_not_appended_again(self):
        # Records that arrive while the new file syncs are read into it
        # before the replace; the note moves on past them, so that a run
        # killed after the replace leaves nothing for the next one to append
        # twice.
        fsync = next(c for c in self.calls if c.name == "fsync" and "/CRC.TMP>" in c.text)
        caught = [record(0, crc=0xCA0 + i) for i in range(3)]
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        probe = self.workdir({"CRC.DAT": self.whole})
        calls = []
        run_paused(probe, fsync, lambda: append_record(os.path.join(probe.path, "CRC.DAT"), b"".join(caught)), "30",
                   calls=calls)
        after = calls[next(i for i, c in enumerate(calls) if c.name == "rename") + 1]
        killed, stopped = run_paused(d, fsync, lambda: append_record(path, b"".join(caught)), "30",
                                     faults=(Fault(after.name, after.nth, "kill"),))
        self.assertTrue(stopped)
        self.assertEqual(killed.status, -9)
        again = d.run("30")
        self.assertEqual(again.status, 0, again.stdout)
        self.assertEqual(d.files(), {"CRC.DAT": self.new + b"".join(caught)})

    def test_the_note_is_on_disk_before_the_replace(self):
        # In the order of the calls: the note set on the old file, then the
        # old file synced, then the rename.
        d = self.workdir({"CRC.DAT": self.whole})
        _, calls = record_run(d, "30")
        old_fd = next(c for c in calls if c.name == "openat" and '"CRC.DAT"' in c.text and "O_RDONLY" in c.text)
        fd = old_fd.text.rsplit("= ", 1)[1].split("<")[0]
        names = [c.name for c in calls if c.name == "rename" or (c.name in ("fsetxattr", "fsync")
                                                                and c.text.startswith(f"{c.name}({fd}<"))]
        self.assertIn("rename", names)
        before = names[:names.index("rename")]
        self.assertIn("fsetxattr", before)
        self.assertEqual(before[-1], "fsync", names)

    def test_a_termination_after_the_replace_leaves_the_late_records(self):
        # SIGTERM at each call from the replace to the end, with late
        # records waiting: the run never removes what holds them, and one
        # more run leaves every record once.
        late = b"".join(LATE)
        probe = self.workdir({"CRC.DAT": self.whole})
        calls = []
        run_paused(probe, self.before_replace, lambda: append_record(os.path.join(probe.path, "CRC.DAT"), late),
                   "30", calls=calls)
        rename = next(i for i, c in enumerate(calls) if c.name == "rename")
        points = steady_points(calls[rename + 1:], self.before_replace.name)

        def one(call):
            d = self.workdir({"CRC.DAT": self.whole})
            ended, stopped = run_paused(d, self.before_replace,
                                        lambda: append_record(os.path.join(d.path, "CRC.DAT"), late), "30",
                                        faults=(Fault(call.name, call.nth, "term"),))
            if not stopped:
                return f"{call!r}: not stopped before the replace"
            return self.after_one_more_run(d, call, ended)

        self.matrix("SIGTERM at each call after the replace with late records", points, one,
                    [("write", "/CRC.DAT>"), ("fsetxattr", "user.norvex.late"), ("unlink", '"CRC.BAK"')])

    def test_without_a_note_a_termination_waits_for_the_late_records(self):
        # Where no note can be kept (the file system refuses the attribute),
        # a SIGTERM just after the replace takes effect only once the late
        # records are in: CRC.DAT alone, with them, and the run ended by the
        # signal.
        late = b"".join(LATE)
        refused = "fsetxattr:error=EOPNOTSUPP"
        probe = self.workdir({"CRC.DAT": self.whole})
        result, calls = record_run(probe, "30", faults=(refused,))
        self.assertEqual(result.status, 0, result.stdout)
        looks = [c for c in calls if c.name in ("newfstatat", "fstat64", "statx", "fstat") and "/CRC.DAT>" in c.text]
        rename = next(i for i, c in enumerate(calls) if c.name == "rename")
        d = self.workdir({"CRC.DAT": self.whole})
        ended, stopped = run_paused(d, looks[1], lambda: append_record(os.path.join(d.path, "CRC.DAT"), late), "30",
                                    faults=(refused, Fault(calls[rename + 1].name, calls[rename + 1].nth, "term")))
        self.assertTrue(stopped)
        self.assertEqual(ended.status, -15, ended.stdout)
        self.assertEqual(d.files(), {"CRC.DAT": self.new + late})

    def test_a_writer_that_still_holds_the_old_file_is_waited_for(self):
        # The filler opened CRC.DAT (the old file) before the replace and
        # writes to it 3 seconds later, when it is CRC.BAK: the next run,
        # started at once, waits for it before it brings anything in.
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        late = record(0, crc=0x3E0)
        holder = []
        killed, stopped = run_paused(
            d, self.before_replace, lambda: holder.append(self.slow_filler(path, late, 3)), "30",
            faults=(Fault(self.after_replace.name, self.after_replace.nth, "kill"),))
        self.assertTrue(stopped)
        self.assertEqual(killed.status, -9)
        result = d.run("30")
        self.assertEqual(holder[0].wait(timeout=30), 0)
        self.assert_banner_then(result, report(self.kept + 1, 0), 0)
        files = d.files()
        self.assertEqual(files, {"CRC.DAT": self.new + late})

    def test_what_cannot_be_trusted_or_read_is_kept_for_a_person(self):
        def damaged(note):
            return lambda d: os.setxattr(os.path.join(d.path, "CRC.BAK"), NOTE, note)

        def copied(d):
            # A copy of the old file, its note and all, in its place.
            bak = os.path.join(d.path, "CRC.BAK")
            subprocess.run(["cp", "--preserve=xattr", bak, bak + ".copy"], check=True)
            os.rename(bak + ".copy", bak)

        def grown(d):
            # The note's check would hold, but not its bounds.
            bak = os.path.join(d.path, "CRC.BAK")
            note = os.getxattr(bak, NOTE).decode()
            os.setxattr(bak, NOTE, note.replace("cutoff=", "cutoff=1").encode())

        def moved(d):
            # CRC.DAT copied, and the copy put in its place.
            dat = os.path.join(d.path, "CRC.DAT")
            shutil.copyfile(dat, dat + ".copy")
            os.rename(dat + ".copy", dat)

        def edited(**changes):
            return lambda d: rechecked(os.path.join(d.path, "CRC.BAK"), **changes)

        def in_place(d):
            # The run brought the late records in and ended before CRC.BAK
            # went; CRC.DAT was then written over at the same size.
            killed = d.run("30", prefix=strace_inject(Fault("fremovexattr", 1, "kill")))
            self.assertEqual(killed.status, -9)
            dat = os.path.join(d.path, "CRC.DAT")
            self.assertEqual(d.files()["CRC.DAT"], self.new + b"".join(LATE))
            with open(dat, "r+b") as f:
                f.seek(len(self.new))
                f.write(bytes(8 * len(LATE)))

        damaged_text = ("Error in checking CRC.BAK - its note is damaged or belongs to other files; "
                        f"{KEPT_FOR_A_PERSON}\n\n")
        now = int(time.time())
        rows = [
            # (what is done to the CRC.BAK that a killed run left, faults, message)
            (damaged(b"norvex-late 1 read=820 cutoff=100000 append=-1"), (), damaged_text),
            (damaged(b"norvex-late 1 read=20 cutoff=100000 append=-1"), (), damaged_text),
            (damaged(b"norvex-late 1 read=16 cutoff=2147483647 append=-1"), (), damaged_text),
            (damaged(b"not a note"), (), damaged_text),
            (copied, (), damaged_text),
            (grown, (), damaged_text),
            # A note whose check holds, with a field no run would write:
            (edited(**{"from": 16}), (), damaged_text),
            (edited(**{"from": len(self.whole) + 4}), (), damaged_text),
            # Moved on to the end of CRC.BAK by someone who may write it, as
            # a run moves it while it reads: it claims the late records are
            # in CRC.DAT, which lacks them.
            (edited(**{"from": len(self.whole) + 8 * len(LATE)}), (), damaged_text),
            (edited(cutoff=now - 3600), (), damaged_text),
            (edited(token="%016x" % 0x5EED), (), damaged_text),
            (moved, (), damaged_text),
            (in_place, (), damaged_text),
            (lambda d: None, ("fgetxattr:error=EIO",),
             "Error in reading CRC.BAK or its note; CRC.BAK kept, the next run tries again - Input/output error\n\n"),
        ]
        for change, faults, text in rows:
            with self.subTest(text=text, faults=faults):
                d = self.left_by_a_killed_run()
                change(d)
                before = d.files()
                prefix = strace_inject(*faults) if faults else ()
                # What a run would end with is foreseen, changing nothing.
                foreseen = d.run("--foresee", "30", prefix=prefix, program=INFO)
                self.assert_banner_then(foreseen, text, 3)
                self.assertEqual(d.files(), before)
                result = d.run("30", prefix=prefix)
                self.assert_banner_then(result, text, 3)
                self.assertEqual(d.files(), before)
                if faults:
                    # A read that failed once needs no person: the next run,
                    # whose reads work, settles CRC.BAK.
                    again = d.run("30")
                    self.assertEqual(again.status, 0, again.stdout)
                    self.assertEqual(set(d.files()), {"CRC.DAT"})

    def test_too_few_descriptors_to_open_the_backup(self):
        d = self.left_by_a_killed_run()
        before = d.files()
        # Standard input, output and error, the directory's lock, and
        # CRC.BAK, which the run opens once CRC.DAT is judged: CRC.DAT,
        # opened to bring the records in, is one too many.
        result = d.run("30", prefix=("prlimit", "--nofile=5"))
        self.assertEqual(result.status, 3, result.stdout)
        self.assertIn("Error in opening input file", result.stdout)
        self.assertEqual(d.files(), before)
        again = d.run("30")
        self.assertEqual(again.status, 0, again.stdout)
        self.assert_every_record_once(d)

    @unittest.skipIf(os.geteuid() != 0, "needs root, as the batch service runs")
    def test_a_backup_another_user_made_is_not_read_in(self):
        # In a shared directory a user who may not write CRC.DAT makes a
        # CRC.BAK with five records of their own and a note.
        d = self.workdir({"CRC.DAT": self.new})
        os.chmod(d.path, 0o1777)
        os.chown(os.path.join(d.path, "CRC.DAT"), 4101, 4101)
        forged = self.new[:16] + b"".join(record(0, crc=0xF0F0 + i) for i in range(5))
        d.write("CRC.BAK", forged)
        bak = os.path.join(d.path, "CRC.BAK")
        os.chown(bak, 4103, 4103)
        os.setxattr(bak, NOTE, b"norvex-late 1 read=16 cutoff=100000 append=-1")
        foreseen = d.run("--foresee", "30", program=INFO)
        result = d.run("30")
        self.assertEqual((foreseen.status, foreseen.after_banner), (result.status, result.after_banner))
        self.assert_banner_then(result, "Error in checking CRC.BAK - it belongs to 4103, not to the owner of "
                                f"CRC.DAT; {KEPT_FOR_A_PERSON}\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": self.new, "CRC.BAK": forged})

    @unittest.skipIf(os.geteuid() != 0, "needs root, to act as two other users")
    def test_a_note_forged_by_a_user_who_cannot_write_crc_dat_is_not_acted_on(self):
        # In a sticky shared directory the owner's CRC.DAT is 0644, and
        # another file of the owner's is 0666. Another user writes records
        # into that file, gives it a note whose check holds, naming it and
        # CRC.DAT, and links it in as CRC.BAK, which protected hard links
        # allow. Root's run finds no anchor on CRC.DAT that vouches for the
        # note, and brings nothing in.
        d = self.workdir({"CRC.DAT": self.new, "other": b""})
        os.chmod(d.path, 0o1777)
        dat, other = os.path.join(d.path, "CRC.DAT"), os.path.join(d.path, "other")
        for path, mode in ((dat, 0o644), (other, 0o666)):
            os.chown(path, 4101, 4101)
            os.chmod(path, mode)
        forged = self.new[:16] + b"".join(record(0, crc=0xF0F0 + i) for i in range(5))
        st_other, st_dat = os.stat(other), os.stat(dat)
        note = with_check(b"norvex-late 3 old=%x:%x new=%x:%x token=%016x from=16 cutoff=%d append=-1 at=-1 to=-1 "
                          b"length=-1" % (st_other.st_dev, st_other.st_ino, st_dat.st_dev, st_dat.st_ino, 0x5EED,
                                          int(time.time()) - 30 * DAY))
        forge = ("import os, sys\n"
                 "os.setgroups([]); os.setgid(4103); os.setuid(4103)\n"
                 "d, forged, note = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])\n"
                 "with open(os.path.join(d, 'other'), 'r+b') as f: f.write(forged)\n"
                 "os.setxattr(os.path.join(d, 'other'), 'user.norvex.late', note)\n"
                 "os.link(os.path.join(d, 'other'), os.path.join(d, 'CRC.BAK'))\n")
        subprocess.run([sys.executable, "-c", forge, d.path, forged.hex(), note.hex()], check=True)
        before = d.files()
        self.assertEqual(before, {"CRC.DAT": self.new, "CRC.BAK": forged, "other": forged})
        text = ("Error in checking CRC.BAK - its note is damaged or belongs to other files; "
                f"{KEPT_FOR_A_PERSON}\n\n")
        foreseen = d.run("--foresee", "30", program=INFO)
        self.assert_banner_then(foreseen, text, 3)
        result = d.run("30")
        self.assert_banner_then(result, text, 3)
        self.assertEqual(d.files(), before)

    def test_a_termination_before_the_replace_leaves_no_note(self):
        # SIGTERM at each call from the note to the rename: CRC.DAT is as it
        # was, without the note, so that no later run can take it for the
        # note of a run that reached the replace.
        calls = []
        run_paused(self.workdir({"CRC.DAT": self.whole}), self.before_replace, lambda: None, "30", calls=calls)
        noted = next(i for i, c in enumerate(calls) if c.name == "fsetxattr")
        rename = next(i for i, c in enumerate(calls) if c.name == "rename")
        # Terminations are held from just before the rename until after it:
        # one that comes there takes effect after the replace.
        held = max(i for i in range(noted, rename) if calls[i].name == "rt_sigprocmask" and "SIG_BLOCK" in calls[i].text)
        points = [c for c in calls[noted + 1:held] if c.name != "exit_group"]

        def one(call):
            d = self.workdir({"CRC.DAT": self.whole})
            ended = d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "term")))
            try:
                self.assertEqual(ended.status, -15, ended.stdout)
                self.assertEqual(d.files(), {"CRC.DAT": self.whole})
                self.assertNotIn(NOTE, os.listxattr(os.path.join(d.path, "CRC.DAT")))
            except AssertionError as e:
                return f"{call!r}: {e}"
            finally:
                d.remove()
            return None

        self.matrix("SIGTERM between the note and the replace", points, one,
                    [("fsync", "/CRC.TMP>"), ("close", "/CRC.TMP>")])

    def test_a_backup_with_records_crc_dat_lacks_and_no_note_stays(self):
        # A CRC.BAK that no note explains goes only if CRC.DAT holds every
        # record of it that this run keeps.
        expired = self.whole[:16] + record(1, crc=0xE1) + record(5, crc=0xE2)
        rows = [
            (self.whole, 0, None),  # an older copy of the data
            (expired, 0, None),  # records this run drops anyway
            (self.whole + record(0, crc=0xAB), 3,
             "Error in checking CRC.BAK - it holds records that CRC.DAT lacks, and no note of a run; "
             f"{KEPT_FOR_A_PERSON}\n\n"),
        ]
        for backup, status, text in rows:
            with self.subTest(status=status):
                d = self.workdir({"CRC.DAT": self.whole, "CRC.BAK": backup})
                result = d.run("30")
                if status == 0:
                    self.assert_banner_then(result, report(self.kept, self.removed), 0)
                    self.assertEqual(d.files(), {"CRC.DAT": self.new})
                else:
                    self.assert_banner_then(result, text, 3)
                    self.assertEqual(d.files(), {"CRC.DAT": self.whole, "CRC.BAK": backup})

    def test_a_file_size_limit_never_leaves_a_part_of_a_record(self):
        # The limit falls 4 bytes into the second late record: the
        # appending is cut back to where it began, CRC.BAK keeps the late
        # records, and once the limit is gone the next run brings them in,
        # after what a filler appended meanwhile.
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        limit = len(self.new) + 8 + 4
        result, stopped = run_paused(d, self.before_replace, lambda: append_record(path, b"".join(LATE)), "30",
                                     prefix=("prlimit", f"--fsize={limit}"))
        self.assertTrue(stopped)
        self.assert_banner_then(result, "Error in appending late records to CRC.DAT; CRC.BAK kept - "
                                "File too large\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": self.new, "CRC.BAK": self.whole + b"".join(LATE)})
        filled = [record(0, crc=0xF1000 + i) for i in range(100)]
        for rec in filled:
            append_record(path, rec)
        again = d.run("30")
        self.assertEqual(again.status, 0, again.stdout)
        self.assert_every_record_once(d, extra=filled)

    def test_no_late_record_goes_into_the_middle_of_a_record(self):
        # Just after the replace a filler writes half a record to the new
        # CRC.DAT and the rest 5.5 seconds later, past the run's waits: the
        # run does not append while it has the file open, says so, and the
        # next run brings them in.
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        half = record(0, crc=0x4A1F)
        filler = []

        def meanwhile():
            append_record(os.path.join(d.path, "CRC.BAK"), b"".join(LATE))
            filler.append(self.slow_filler(path, half, 5.5, "half"))

        result, stopped = run_paused(d, self.after_replace, meanwhile, "30")
        self.assertTrue(stopped)
        self.assert_banner_then(result, held(holder(filler[0])), 3)
        self.assertEqual(filler[0].wait(timeout=30), 0)
        again = d.run("30")
        self.assertEqual(again.status, 0, again.stdout)
        self.assert_every_record_once(d, extra=[half])

    def test_a_note_that_cannot_follow_the_reading_changes_nothing(self):
        # Records arrive while the new file syncs, so the note must move on;
        # when it cannot, or cannot be synced, the run stops before the
        # replace: a stale note would have the next run append them twice.
        # Stopped at the first note or the first sync of the new file, the
        # run then finds the records: the new file is synced twice, the
        # note written again and synced (the third fsync).
        fsync = next(c for c in self.calls if c.name == "fsync" and "/CRC.TMP>" in c.text)
        noted = next(c for c in self.calls if c.name == "fsetxattr")
        # The note and the new file's anchor are the recorded run's only
        # attributes set: the note written again is the one after them.
        again = 1 + sum(1 for c in self.calls if c.name == "fsetxattr")
        more = [record(0, crc=0x5EC0 + i) for i in range(3)]
        text = ("Error in noting on CRC.BAK how far CRC.DAT was read; nothing was changed - {}\n\n")
        rows = [
            (fsync, Fault("fsetxattr", again, "fail", "ENOSPC"), "No space left on device"),
            (noted, Fault("fsync", 3, "fail", "EIO"), "Input/output error"),
        ]
        for stop, fault, reason in rows:
            with self.subTest(fault=fault):
                d = self.workdir({"CRC.DAT": self.whole})
                path = os.path.join(d.path, "CRC.DAT")
                result, stopped = run_paused(d, stop, lambda: append_record(path, b"".join(more)), "30",
                                             faults=(fault,))
                self.assertTrue(stopped)
                self.assert_banner_then(result, text.format(reason), 3)
                self.assertEqual(d.files(), {"CRC.DAT": self.whole + b"".join(more)})
                self.assertNotIn(NOTE, os.listxattr(path))

    def test_a_new_file_put_at_crc_tmp_is_not_moved_onto_crc_dat(self):
        close = next(c for c in self.calls if c.name == "close" and "/CRC.TMP>" in c.text)
        d = self.workdir({"CRC.DAT": self.whole})

        def swap(d=d):
            os.rename(os.path.join(d.path, "CRC.TMP"), os.path.join(d.path, "x"))
            d.write("CRC.TMP", b"IMPOSTOR")

        result, stopped = run_paused(d, close, swap, "30")
        self.assertTrue(stopped)
        self.assert_banner_then(result, "Error in renaming CRC.TMP to CRC.DAT - another file took the name "
                                "CRC.TMP during the run; nothing was changed\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": self.whole, "CRC.TMP": b"IMPOSTOR", "x": self.new})

    @unittest.skipIf(os.geteuid() != 0 or shutil.which("setpriv") is None, "needs root and setpriv")
    def test_writers_that_cannot_be_seen_are_not_taken_for_none(self):
        # Without a lease the run looks for writers among the others' open
        # files; where it cannot see them all, it cannot tell, and the late
        # records wait in CRC.BAK for a run that can. A filler of the
        # owner's holds the old file open across the replace, and writes
        # once the run is past its waits. Root without CAP_SETUID cannot
        # take the lease as the file's owner either:
        # - root without CAP_LEASE and CAP_SYS_PTRACE may not look at
        #   another user's descriptors;
        # - a run in a PID namespace of its own sees none outside it.
        # The next run, with a lease, brings the late record in, once.
        hidden = ("setpriv", "--bounding-set=-lease,-sys_ptrace,-setuid", "--inh-caps=-lease,-sys_ptrace,-setuid")
        nested = ("unshare", "--pid", "--fork", "--mount-proc", "setpriv", "--bounding-set=-lease,-setuid",
                  "--inh-caps=-lease,-setuid")
        rows = [
            ("without CAP_LEASE and CAP_SYS_PTRACE", hidden),
            ("without CAP_LEASE, in a PID namespace of its own", nested),
        ]
        for name, prefix in rows:
            with self.subTest(name):
                d = self.workdir({"CRC.DAT": self.whole})
                path = os.path.join(d.path, "CRC.DAT")
                os.chown(path, 4101, 4101)
                late = record(0, crc=0x7EA5E)
                holder = []

                def hold():
                    holder.append(self.start([sys.executable, "-c", HOLD, path, late.hex(), "4101"],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
                    self.assertEqual(holder[0].stdout.readline(), "open\n")

                result, stopped = run_paused(d, self.before_replace, hold, "30", prefix=prefix)
                self.assertTrue(stopped)
                self.assert_banner_then(result, UNSEEN_OLD, 3)
                self.assertEqual(d.files(), {"CRC.DAT": self.new, "CRC.BAK": self.whole})
                holder[0].communicate("write\n", timeout=30)
                self.assertEqual(holder[0].returncode, 0)
                again = d.run("30")
                self.assert_banner_then(again, report(self.kept + 1, 0), 0)
                self.assertEqual(d.files(), {"CRC.DAT": self.new + late})

    # A container: a PID namespace of its own, where no process outside is
    # listed.
    CONTAINER = ("unshare", "--pid", "--fork", "--mount-proc")

    def test_a_reader_never_stops_the_pack(self):
        # A program that only reads CRC.DAT (tail -F, a backup) keeps the
        # write lease from being granted; the kernel still tells that
        # nobody writes the file, also where the others' open files cannot
        # all be seen (a container). Every night packs, and every record is
        # in once. The preview says what the run then does.
        for name, prefix in [("in the system's PID namespace", ()), ("in a container", self.CONTAINER)]:
            with self.subTest(name):
                if prefix and os.geteuid() != 0:
                    self.skipTest("needs root, for a PID namespace")
                # Night 1: a record reaches the old file before the replace,
                # while a reader holds the new one.
                d = self.workdir({"CRC.DAT": self.whole})
                path = os.path.join(d.path, "CRC.DAT")
                late = record(0, crc=0x2EAD)
                readers = []

                def meanwhile():
                    append_record(path, late)
                    readers.append(open(os.path.join(d.path, "CRC.TMP"), "rb"))
                    self.addCleanup(readers[-1].close)

                result, stopped = run_paused(d, self.before_replace, meanwhile, "30", prefix=prefix)
                self.assertTrue(stopped)
                self.assert_banner_then(result, report(self.kept + 1, self.removed), 0)
                self.assertEqual(d.files(), {"CRC.DAT": self.new + late})
                # Night 2, the reader still there: nothing is owed, all is packed.
                again = d.run("30", prefix=prefix)
                self.assert_banner_then(again, report(self.kept + 1, 0), 0)
                self.assertEqual(d.files(), {"CRC.DAT": self.new + late})

                # Records owed by a run that was killed after its replace,
                # and a reader on CRC.DAT: the next run brings them in.
                d = self.left_by_a_killed_run()
                with open(os.path.join(d.path, "CRC.DAT"), "rb"):
                    foreseen = d.run("--foresee", "30", program=INFO, prefix=prefix)
                    result = d.run("30", prefix=prefix)
                    self.assertEqual(result.status, 0, result.stdout)
                    self.assertEqual((foreseen.status, foreseen.after_banner),
                                     (result.status, result.after_banner))
                    self.assert_every_record_once(d)

    def start_idle_process_of(self, uid):
        """A process of another user that touches no file of the test's: one
        whose open files root without CAP_SYS_PTRACE may not look at."""
        idle = self.start(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", sys.executable, "-c",
                           "import sys; print('up', flush=True); sys.stdin.read()"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(idle.stdout.readline(), "up\n")
        return idle

    @unittest.skipIf(os.geteuid() != 0 or shutil.which("setpriv") is None, "needs root and setpriv")
    def test_root_without_cap_lease_packs_every_night(self):
        # Root as container runtimes start it, without CAP_LEASE and
        # CAP_SYS_PTRACE but with CAP_SETUID, in a quiet directory of
        # another user's, with another user's process about: the leases are
        # taken as the file's owner, the late record goes in once, and the
        # next night packs as well.
        self.start_idle_process_of(4102)
        prefix = ("setpriv", "--bounding-set=-lease,-sys_ptrace", "--inh-caps=-lease,-sys_ptrace")
        d = self.workdir({"CRC.DAT": self.whole})
        path = os.path.join(d.path, "CRC.DAT")
        os.chown(path, 4101, 4101)
        late = record(0, crc=0xCA9)
        result, stopped = run_paused(d, self.before_replace, lambda: append_record(path, late), "30", prefix=prefix)
        self.assertTrue(stopped)
        self.assert_banner_then(result, report(self.kept + 1, self.removed), 0)
        self.assertEqual(d.files(), {"CRC.DAT": self.new + late})
        self.assertEqual(os.stat(path).st_uid, 4101)
        again = d.run("30", prefix=prefix)
        self.assert_banner_then(again, report(self.kept + 1, 0), 0)
        self.assertEqual(d.files(), {"CRC.DAT": self.new + late})

    @unittest.skipIf(os.geteuid() != 0 or shutil.which("setpriv") is None, "needs root and setpriv")
    def test_processes_hidden_by_proc_do_not_count_as_none(self):
        # /proc mounted hidepid=invisible (ProtectProc=invisible, a host's
        # hidepid=2) in a private mount namespace: the owner's run sees no
        # process of another user's, one of which holds CRC.DAT open for
        # writing. Owed records wait; a run by neither the owner nor root
        # changes nothing; the preview says what each run says. Once the
        # writer let go, every record is in once.
        d = self.left_by_a_killed_run()
        os.chmod(d.path, 0o777)
        for name in ("CRC.DAT", "CRC.BAK"):
            os.chown(os.path.join(d.path, name), 4101, 4101)
        path = os.path.join(d.path, "CRC.DAT")
        os.chmod(path, 0o666)
        before = d.files()
        after = record(0, crc=0x41DE)
        writer = self.start([sys.executable, "-c", HOLD, path, after.hex(), "4102"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(writer.stdout.readline(), "open\n")

        def hidden_as(uid):
            return ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount -t proc -o hidepid=invisible proc /proc && exec setpriv --reuid="$0" --regid="$0" '
                    '--clear-groups "$@"', str(uid))

        program = reachable(PROGRAM, "norvex-info")
        info = os.path.join(os.path.dirname(program), "norvex-info")
        rows = [
            ("the owner", 4101, held()),  # the writer is hidden from the run, and not named
            ("another user", 4102, "Error in checking CRC.DAT - it belongs to 4101; run as that user or as root, so "
                                   "that the new file keeps its owner\n\n"),
        ]
        for name, uid, text in rows:
            with self.subTest(name):
                foreseen = d.run("--foresee", "30", program=info, prefix=hidden_as(uid))
                result = d.run("30", program=program, prefix=hidden_as(uid))
                self.assert_banner_then(result, text, 3)
                self.assertEqual(d.files(), before)
                self.assertIn(NOTE, os.listxattr(os.path.join(d.path, "CRC.BAK")))
                self.assertEqual((foreseen.status, foreseen.after_banner), (result.status, result.after_banner))
        writer.communicate("write\n", timeout=30)
        self.assertEqual(writer.returncode, 0)
        again = d.run("30", program=program, prefix=hidden_as(4101))
        self.assertEqual(again.status, 0, again.stdout)
        self.assert_every_record_once(d, extra=[after])

    def test_no_anchor_outlives_its_backup(self):
        # Killed at each call after the replace, and at each call of the
        # recovery that follows: wherever CRC.BAK is gone, so is the anchor
        # on CRC.DAT, which would otherwise vouch for whatever file another
        # user links in as CRC.BAK next.
        rename = next(i for i, c in enumerate(self.calls) if c.name == "rename")
        after_replace = steady_points(self.calls[rename + 1:])
        _, recovery = self.recovery_calls()
        recovery = steady_points(recovery)

        def check(d, call):
            files = d.files()
            if "CRC.BAK" not in files and NOTE in os.listxattr(os.path.join(d.path, "CRC.DAT")):
                return f"{call!r}: CRC.BAK is gone, the anchor on CRC.DAT is not"
            return None

        def one_after_replace(call):
            d = self.workdir({"CRC.DAT": self.whole})
            try:
                d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "kill")))
                return check(d, call) or check_again(d, call)
            finally:
                d.remove()

        def one_in_recovery(call):
            d = self.left_by_a_killed_run()
            try:
                d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "kill")))
                return check(d, call) or check_again(d, call)
            finally:
                d.remove()

        def check_again(d, call):
            d.run("30")
            return check(d, f"{call!r}, then one more run")

        self.matrix("killed after the replace", after_replace, one_after_replace,
                    [("lremovexattr", '"CRC.DAT"'), ("unlink", '"CRC.BAK"')])
        self.matrix("killed in the recovery", recovery, one_in_recovery,
                    [("lremovexattr", '"CRC.DAT"'), ("unlink", '"CRC.BAK"')])

    # More late records than one write of the append takes (32,768), one in
    # ten expired before it came.
    LONG = [record(1 if i % 10 == 0 else 0, crc=0x10000000 + i) for i in range(40_000)]
    LONG_KEPT = b"".join(r for r in LONG if r[4:] == bytes(4))

    def assert_same_bytes(self, got, want, what):
        """`got` is `want`, or the failure says where they part, briefly:
        a diff of a megabyte would take longer than the test."""
        if got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            self.fail(f"{what}: {len(got)} bytes where {len(want)} were due, parting at byte {at}")

    def assert_long_backlog_in_once(self, d, result):
        """The long backlog is in CRC.DAT, whole, once and in order, after
        the packed records, and the run ended well."""
        self.assertEqual(result.status, 0, result.stdout)
        files = d.files()
        self.assertEqual(sorted(files), ["CRC.DAT"])
        self.assert_same_bytes(files["CRC.DAT"], self.new + self.LONG_KEPT, "CRC.DAT")

    def long_append_calls(self):
        """The calls of a run that brings the long backlog in, from its
        first write into CRC.DAT to the note that says where it landed."""
        d = self.left_by_a_killed_run(self.LONG)
        result, calls = record_run(d, "30")
        self.assert_long_backlog_in_once(d, result)
        writes = [c for c in calls if c.name == "write" and "/CRC.DAT>" in c.text]
        self.assertGreater(len(writes), 1, "the backlog went in with one write")
        first = calls.index(writes[0])
        landed = next(i for i in range(first, len(calls)) if calls[i].name == "fsetxattr")
        return calls[first:landed + 1]

    def test_a_long_append_that_ended_is_resumed_where_it_stopped(self):
        # Killed at each call from the append's first write to its landing
        # note, the next run appends exactly the rest, and norvex-info and
        # the dry run count what that run then prints.
        def one(call):
            d = self.left_by_a_killed_run(self.LONG)
            killed = d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "kill")))
            if killed.status != -9:
                return f"{call!r}: not killed (status {killed.status})"
            info = d.run("--json", "--days", "30", program=INFO)
            foreseen = d.run("--foresee", "30", program=INFO)
            again = d.run("30")
            try:
                self.assert_long_backlog_in_once(d, again)
                counts = json.loads(info.stdout)
                self.assertEqual(again.after_banner, report(counts["kept"], counts["removed"]))
                self.assertEqual((foreseen.status, foreseen.after_banner), (again.status, again.after_banner))
            except AssertionError as e:
                return f"{call!r}: {e}"
            finally:
                d.remove()
            return None

        self.matrix("killed in a long append", self.long_append_calls(), one, [("write", "/CRC.DAT>")])

    def test_a_long_append_beside_a_reader_killed_at_each_call(self):
        # A reader holds CRC.DAT, so no write lease: before each write the
        # run lets its descriptor go, asks the kernel whether anybody
        # writes the file, and opens it again. Killed at each of those
        # calls, and at each write and note between them, the next run
        # (the reader still there) appends exactly the rest. The calls of
        # the wait for the write lease, whose number timing sets, are not
        # points.
        d = self.left_by_a_killed_run(self.LONG)
        crc = os.path.join(d.path, "CRC.DAT")
        with open(crc, "rb"):
            result, calls = record_run(d, "30")
        self.assert_long_backlog_in_once(d, result)
        d.remove()
        first = next(i for i, c in enumerate(calls) if c.name == "write" and "/CRC.DAT>" in c.text)
        landed = next(i for i in range(first, len(calls)) if calls[i].name == "fsetxattr")
        points = [c for c in calls[first - 8:landed + 1]
                  if c.name in ("openat", "close", "write", "fsetxattr", "fsync") and "CRC." in c.text]

        def one(call):
            d = self.left_by_a_killed_run(self.LONG)
            try:
                with open(os.path.join(d.path, "CRC.DAT"), "rb"):
                    killed = d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "kill")))
                    if killed.status != -9:
                        return f"{call!r}: not killed (status {killed.status})"
                    again = d.run("30")
                    self.assert_long_backlog_in_once(d, again)
            except AssertionError as e:
                return f"{call!r}: {e}"
            finally:
                d.remove()
            return None

        self.matrix("killed in a long append beside a reader", points, one,
                    [("write", "/CRC.DAT>"), ("openat", '"CRC.DAT"'), ("close", "/CRC.DAT>")], workers=4)

    def test_a_long_append_that_fails_keeps_what_landed_and_no_more(self):
        # The second write fails, or a file size limit cuts it off within a
        # record: CRC.DAT keeps the first write's records (those of the
        # first 32,768 late ones that stay) and not a byte of the second;
        # the next run appends the rest, once.
        first = b"".join(r for r in self.LONG[:32_768] if r[4:] == bytes(4))  # the first block's kept ones
        cut = len(self.new) + len(first) + 8 * 100 + 3
        message = "Error in appending late records to CRC.DAT; CRC.BAK kept - {}\n\n"
        rows = [
            ("EIO at the second write", ("strace", "-o", "/dev/null", "-e", "trace=write", "-e",
                                          "inject=write:error=EIO:when=2"), "Input/output error"),
            ("a size limit within a record", ("prlimit", f"--fsize={cut}"), "File too large"),
        ]
        for name, prefix, reason in rows:
            with self.subTest(name):
                d = self.left_by_a_killed_run(self.LONG)
                failed = d.run("30", prefix=prefix)
                self.assert_banner_then(failed, message.format(reason), 3)
                self.assert_same_bytes(d.files()["CRC.DAT"], self.new + first, "CRC.DAT")
                self.assert_long_backlog_in_once(d, d.run("30"))

    def test_no_append_while_another_program_has_crc_dat_open_for_writing(self):
        # A filler holds the new CRC.DAT open while the next run brings the
        # backlog in: no lease can be had, so nothing goes in, and CRC.BAK
        # keeps it for the run after the filler let go.
        d = self.left_by_a_killed_run(self.LONG)
        path = os.path.join(d.path, "CRC.DAT")
        writer = self.start([sys.executable, "-c", HOLD, path, record(0, crc=0x401D).hex(), str(os.getuid())],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(writer.stdout.readline(), "open\n")
        result = d.run("30")
        self.assert_banner_then(result, held(holder(writer)), 3)
        self.assertEqual(d.files(), {"CRC.DAT": self.new, "CRC.BAK": self.whole + b"".join(self.LONG)})
        writer.communicate("write\n", timeout=30)
        again = d.run("30")
        self.assertEqual(again.status, 0, again.stdout)
        self.assertEqual(d.files(), {"CRC.DAT": self.new + record(0, crc=0x401D) + self.LONG_KEPT})

    def recovery_calls(self):
        d = self.left_by_a_killed_run()
        result, calls = record_run(d, "30")
        self.assertEqual(result.status, 0, result.stdout)
        return [c for c in calls if touches_own_files(c, d) and c.name != "execve"], calls

    def test_every_call_of_the_recovery_failed_then_run_again(self):
        errors = {"write": "ENOSPC", "read": "EIO", "fsync": "EIO", "close": "EIO", "fgetxattr": "EIO",
                  "fsetxattr": "ENOSPC", "ftruncate": "EIO"}
        own, _ = self.recovery_calls()

        def one(call):
            d = self.left_by_a_killed_run()
            failed = d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "fail",
                                                            errors.get(call.name, "EACCES"))))
            return self.after_one_more_run(d, call, failed)

        self.matrix("calls of the recovery failed in turn", own, one, RECOVERY_LANDMARKS)

    def test_killed_at_every_call_of_the_recovery_with_a_filler_then_run_again(self):
        _, calls = self.recovery_calls()
        points = steady_points(calls)
        after = record(0, crc=0xF111E4)

        def one(call):
            d = self.left_by_a_killed_run()
            killed = d.run("30", prefix=strace_inject(Fault(call.name, call.nth, "kill")))
            append_record(os.path.join(d.path, "CRC.DAT"), after)
            if killed.status != -9:
                d.remove()
                return f"{call!r}: not killed (status {killed.status})"
            return self.after_one_more_run(d, call, killed, extra=[after])

        self.matrix("killed at each call of the recovery", points, one, RECOVERY_LANDMARKS)


if __name__ == "__main__":
    unittest.main()
