# SPDX-License-Identifier: MIT
"""Failures made to happen for real: system calls failed or the program
killed by strace, a full and an inode-less file system in a private tmpfs.
After each, the files on disk must hold the whole old or the whole new data."""

import os
import shutil
import subprocess
import time
import unittest

from harness import (DAY, PROGRAM, OPEN_INPUT, OPEN_OUTPUT, Suite, TraceCall, append_record, crc_file,
                     find_call, Workdir, in_small_tmpfs, packed, posix_only, record, record_run, report,
                     run_paused, strace_inject)

# Three blocks of records, so that the pass reads and writes more than once.
RECORDS = 70_000
STALE = b"stale backup"
STAT_CALLS = ("newfstatat", "statx", "stat64", "fstatat64", "stat", "lstat64", "lstat")
FSTAT_CALLS = ("newfstatat", "statx", "fstat64", "fstat")


def old_file():
    now = int(time.time())
    dates = [0 if i % 5 == 0 else now - (i % 60) * DAY for i in range(RECORDS)]
    return crc_file(dates, tail=b"\x01\x02"), now


class Faults(Suite):
    @classmethod
    def setUpClass(cls):
        cls.old, now = old_file()
        # 30 days keeps the records dated within the last 29 days; dates sit
        # on whole days from now, so a second passing changes nothing.
        cls.cutoff = now - 30 * DAY
        cls.new, cls.kept, cls.removed = packed(cls.old, cls.cutoff)
        probe = Workdir({"CRC.DAT": cls.old, "CRC.BAK": STALE})
        result, cls.calls = record_run(probe, "30")
        cls.probe_path = probe.path
        probe.remove()
        assert result.status == 0, result.stdout

    def at(self, name, fragment, occurrence=1):
        """The traced name and `when=` number of a call. "stat" and "fstat"
        stand for whichever stat call the target's C library makes."""
        fragment = fragment.replace("{dir}", self.probe_path)
        names = {"stat": STAT_CALLS, "fstat": FSTAT_CALLS}.get(name, (name,))
        for real in names:
            if any(c.name == real and fragment in c.text for c in self.calls):
                return real, find_call(self.calls, real, fragment, occurrence)
        return name, find_call(self.calls, name, fragment, occurrence)

    def test_injected_failures(self):
        old, new = self.old, self.new
        own = lambda n: f"/CRC.{n}>"  # a descriptor strace -y shows as ours
        # Where the file system has no hard link for the second name, the
        # old file stays under CRC.DAT alone, held open, until the replace.
        no_link = [("linkat", '"CRC.BAK"', 1, "EPERM")]
        rows = [
            # (faults, expected text, status, files after)
            ([("stat", '"CRC.DAT"', 1, "EACCES")],
             "Error in checking CRC.DAT - Permission denied\n\n", 3, {"CRC.DAT": old, "CRC.BAK": STALE}),
            ([("openat", '"."', 1, "EACCES")],
             "Error in locking the directory - Permission denied\n\n", 3,
             {"CRC.DAT": old, "CRC.BAK": STALE}),
            ([("flock", "LOCK_EX", 1, "EAGAIN")],
             "Error in locking the directory - another run is packing CRC.DAT here\n\n", 3,
             {"CRC.DAT": old, "CRC.BAK": STALE}),
            # A file system that cannot lock: the run goes on without.
            ([("flock", "LOCK_EX", 1, "ENOLCK")], report(self.kept, self.removed), 0, {"CRC.DAT": new}),
            # Who may pack is judged before the stale CRC.BAK is settled.
            ([("openat", '"CRC.DAT"', 1, "EACCES")], OPEN_INPUT, 3, {"CRC.DAT": old, "CRC.BAK": STALE}),
            ([("openat", '"CRC.DAT"', 2, "EACCES")], OPEN_INPUT, 3, {"CRC.DAT": old}),
            ([("unlink", '"CRC.BAK"', 1, "EACCES")],
             "Error in deleting old CRC.BAK - Permission denied\n\n", 3,
             {"CRC.DAT": old, "CRC.BAK": STALE}),
            (no_link, report(self.kept, self.removed), 0, {"CRC.DAT": new}),
            (no_link + [("rename", "", 1, "EXDEV")],
             "Error in renaming CRC.TMP to CRC.DAT - Invalid cross-device link\n\n", 3, {"CRC.DAT": old}),
            # The new file cannot be created: both names hold the old data,
            # and following the message's advice changes nothing.
            ([("openat", '"CRC.TMP"', 1, "EDQUOT")], OPEN_OUTPUT, 3, {"CRC.DAT": old, "CRC.BAK": old}),
            # Without a second name the old data never left CRC.DAT: no
            # advice to rename, only the reason.
            (no_link + [("openat", '"CRC.TMP"', 1, "EDQUOT")],
             "Error in opening output file - Disk quota exceeded\n\n", 3, {"CRC.DAT": old}),
            # The new file, described to know it again at the replace.
            ([("fstat", own("TMP"), 2, "EIO")],
             "Error in checking output file - Input/output error\n\n", 3, {"CRC.DAT": old}),
            ([("fchmod", own("TMP"), 1, "EPERM")],
             "Error in setting permissions of output file - Operation not permitted\n\n", 3,
             {"CRC.DAT": old}),
            ([("read", own("DAT"), 1, "EIO")],
             "Error in reading input file - Input/output error\n\n", 3, {"CRC.DAT": old}),
            ([("read", own("DAT"), 3, "EIO")],
             "Error in reading input file - Input/output error\n\n", 3, {"CRC.DAT": old}),
            ([("write", own("TMP"), 2, "ENOSPC")],
             "Error in writing output file - No space left on device\n\n", 3, {"CRC.DAT": old}),
            ([("write", own("TMP"), 1, "EIO")],
             "Error in writing output file - Input/output error\n\n", 3, {"CRC.DAT": old}),
            ([("fsync", own("TMP"), 1, "EIO")],
             "Error in syncing output file to disk - Input/output error\n\n", 3, {"CRC.DAT": old}),
            # The size of the old file, read again after the sync for records
            # that arrived meanwhile.
            ([("fstat", own("DAT"), 3, "EIO")],
             "Error in reading input file - Input/output error\n\n", 3, {"CRC.DAT": old}),
            ([("close", own("TMP"), 1, "EIO")],
             "Error in closing output file - Input/output error\n\n", 3, {"CRC.DAT": old}),
            ([("rename", '"CRC.TMP", "CRC.DAT"', 1, "EACCES")],
             "Error in renaming CRC.TMP to CRC.DAT - Permission denied\n\n", 3, {"CRC.DAT": old}),
            # Without the second name nothing needs putting back either.
            (no_link + [("rename", "", 1, "EACCES")],
             "Error in renaming CRC.TMP to CRC.DAT - Permission denied\n\n", 3, {"CRC.DAT": old}),
            (no_link + [("write", own("TMP"), 2, "ENOSPC")],
             "Error in writing output file - No space left on device\n\n", 3, {"CRC.DAT": old}),
            # A read interrupted by a signal is read again.
            ([("read", own("DAT"), 2, "EINTR")], report(self.kept, self.removed), 0, {"CRC.DAT": new}),
            # A file system that cannot sync a directory says EINVAL; its
            # directory updates are as durable as they get.
            ([("fsync", "{dir}>", 1, "EINVAL")], report(self.kept, self.removed), 0, {"CRC.DAT": new}),
            # After the new file is in place the backup stays until the
            # directory is known to be on disk.
            ([("fsync", "{dir}>", 1, "EIO")],
             "Error in syncing directory after writing CRC.DAT; CRC.BAK kept - Input/output error\n\n",
             3, {"CRC.DAT": new, "CRC.BAK": old}),
            ([("unlink", '"CRC.BAK"', 2, "EACCES")],
             "Error in deleting CRC.BAK after writing CRC.DAT - Permission denied\n\n", 3,
             {"CRC.DAT": new, "CRC.BAK": old}),
        ]
        for faults, text, status, files in rows:
            with self.subTest(faults=faults):
                injected = []
                for fault in faults:
                    # An empty fragment numbers the call directly.
                    name, when = (fault[0], fault[2]) if fault[1] == "" else self.at(*fault[:3])
                    # "+" fails this call and every later call of the same name
                    injected.append(f"{name}:error={fault[3]}:when={when}{''.join(fault[4:])}")
                prefix = strace_inject(*injected)
                d = self.workdir({"CRC.DAT": self.old, "CRC.BAK": STALE})
                result = d.run("30", prefix=prefix)
                self.assert_banner_then(result, text, status)
                self.assertEqual(d.files(), files)

    def test_kill_during_the_pass_then_the_filler_then_run_again(self):
        # With the second name and without: CRC.DAT never leaves its name,
        # the filler goes on appending to it, and the next run packs it
        # with no step by a person.
        for setting, second_name in (((), True), (("linkat:error=EPERM",), False)):
            with self.subTest(second_name=second_name):
                d = self.workdir({"CRC.DAT": self.old, "CRC.BAK": STALE})
                _, when = self.at("write", "/CRC.TMP>", 2)
                killed = d.run("30", prefix=strace_inject(*setting, f"write:signal=KILL:when={when}"))
                self.assertEqual(killed.status, -9)
                after_kill = d.files()
                self.assertEqual(after_kill["CRC.DAT"], self.old)
                self.assertEqual(after_kill.get("CRC.BAK"), self.old if second_name else None)
                self.assertTrue(self.new.startswith(after_kill["CRC.TMP"]))
                self.assertLess(len(after_kill["CRC.TMP"]), len(self.new))
                late = record(0, crc=0xF111E4)
                append_record(os.path.join(d.path, "CRC.DAT"), late)
                # The old file ends in a fragment, which the record completes.
                new, kept, removed = packed(self.old + late, self.cutoff)
                again = d.run("30")
                self.assert_banner_then(again, report(kept, removed), 0)
                self.assertEqual(d.files(), {"CRC.DAT": new})

    @posix_only
    def test_names_swapped_while_the_run_works(self):
        # Another program changes what a name holds between two steps of
        # the run: nothing is followed, opened or packed that it did not
        # mean to, and the message says what happened.
        other = b"a file put in place by hand"
        here = lambda d, name: os.path.join(d.path, name)

        def swap_in(d, make):
            os.unlink(here(d, "CRC.DAT"))
            make(here(d, "CRC.DAT"))

        def replace_by_hand(d):
            d.write("other", other)
            os.rename(here(d, "other"), here(d, "CRC.DAT"))

        checked = self.at("stat", '"CRC.DAT"')
        opened = self.at("openat", '"CRC.DAT"', 2)  # the open that is packed, after the one judged
        rows = [
            # (stopped after, what changes, files before, text, status, files after)
            # CRC.BAK waits until there is a CRC.DAT to settle it against.
            (checked, lambda d: swap_in(d, lambda p: os.symlink("victim", p)), {},
             OPEN_INPUT, 3, {"CRC.DAT": "link to victim", "CRC.BAK": STALE, "victim": self.old}),
            (checked, lambda d: swap_in(d, os.mkfifo), {},
             "Error in checking CRC.DAT - it is a FIFO, not a regular file\n\n", 3,
             {"CRC.DAT": "fifo", "CRC.BAK": STALE}),
            (opened, replace_by_hand, {},
             "Error in checking CRC.DAT - another file took its name during the run; nothing was changed\n\n",
             3, {"CRC.DAT": other}),
            # A symbolic link planted at CRC.TMP once the leftover is gone.
            (("unlink", 2), lambda d: os.symlink("victim", here(d, "CRC.TMP")), {"CRC.TMP": b"leftover"},
             OPEN_OUTPUT, 3, {"CRC.DAT": self.old, "CRC.BAK": self.old, "CRC.TMP": "link to victim"}),
        ]
        for (name, nth), change, extra, text, status, files in rows:
            with self.subTest(stopped_after=name, nth=nth):
                d = self.workdir({"CRC.DAT": self.old, "CRC.BAK": STALE, **extra})
                # What a link would lead to, were it followed.
                d.write("victim", self.old)
                files = {"victim": self.old, **files}
                result, stopped = run_paused(d, TraceCall(name, nth, ""), lambda: change(d), "30")
                self.assertTrue(stopped)
                self.assert_banner_then(result, text, status)
                self.assertEqual(d.files(), files)

    def test_the_writeback_of_a_large_new_file_promises_nothing(self):
        # Past 8 MiB the new file is sent on to the disk as it grows: a
        # failed start of that writeback changes nothing and says nothing,
        # and a kill at one leaves CRC.DAT whole for the next run.
        old = crc_file([0, 1] * 2_000_000)  # 32 MB, of which 16 MB stay
        new, kept, removed = packed(old, 1)
        d = self.workdir({"CRC.DAT": old})
        failed = d.run("30", prefix=strace_inject("sync_file_range:error=EIO"))
        self.assert_banner_then(failed, report(kept, removed), 0)
        self.assertEqual(d.files(), {"CRC.DAT": new})
        d = self.workdir({"CRC.DAT": old})
        killed = d.run("30", prefix=strace_inject("sync_file_range:signal=SIGKILL:when=1"))
        self.assertEqual(killed.status, -9, killed.stdout)
        self.assertEqual(d.files()["CRC.DAT"], old)
        again = d.run("30")
        self.assert_banner_then(again, report(kept, removed), 0)
        self.assertEqual(d.files(), {"CRC.DAT": new})

    def test_a_start_directory_that_cannot_be_looked_at_is_said_so(self):
        # Started as norvex-batch starts it, naming the directory it is
        # meant for: where the run cannot look at the directory it is in,
        # it says so, not that it was started elsewhere, and changes
        # nothing.
        d = self.workdir({"CRC.DAT": self.old})
        here = os.stat(d.path)
        env = {"NORVEX_DIRECTORY_ID": f"{here.st_dev}:{here.st_ino}"}
        _, calls = record_run(d, "30", env=env)
        look = next(c for c in calls if '"."' in c.text and "=" in c.text)
        d = self.workdir({"CRC.DAT": self.old})
        here = os.stat(d.path)
        env = {"NORVEX_DIRECTORY_ID": f"{here.st_dev}:{here.st_ino}"}
        result = d.run("30", env=env, prefix=strace_inject(f"{look.name}:error=EACCES:when={look.nth}"))
        self.assert_banner_then(result, "Error in checking the directory norvex was started in; nothing was changed"
                                " - Permission denied\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": self.old})

    def test_leftover_temporary_file_that_cannot_be_removed(self):
        d = self.workdir({"CRC.DAT": self.old, "CRC.TMP": b"left by a killed run"})
        result = d.run("30", prefix=strace_inject("unlink:error=EROFS:when=1"))
        self.assert_banner_then(result, "Error in deleting old CRC.TMP - Read-only file system\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": self.old, "CRC.TMP": b"left by a killed run"})

    def test_termination_signal_puts_the_data_back(self):
        # Ctrl-C, kill or a hang-up in the middle of the pass: the run ends
        # by that signal with the CRC file where it found it.
        for signal_name, number in (("TERM", 15), ("INT", 2), ("HUP", 1), ("QUIT", 3)):
            for call, fragment, occurrence in (("write", "/CRC.TMP>", 2), ("read", "/CRC.DAT>", 2),
                                               ("fsync", "/CRC.TMP>", 1)):
                with self.subTest(signal=signal_name, call=call):
                    d = self.workdir({"CRC.DAT": self.old, "CRC.BAK": STALE})
                    _, when = self.at(call, fragment, occurrence)
                    ended = d.run("30", prefix=strace_inject(f"{call}:signal={signal_name}:when={when}"))
                    self.assertEqual(ended.status, -number)
                    self.assertEqual(d.files(), {"CRC.DAT": self.old})

    def test_ignored_hang_up_stays_ignored(self):
        # Under nohup the run goes on through a hang-up and completes.
        d = self.workdir({"CRC.DAT": self.old})
        _, when = self.at("write", "/CRC.TMP>", 2)
        done = d.run("30", prefix=("nohup", *strace_inject(f"write:signal=HUP:when={when}")))
        self.assert_banner_then(done, report(self.kept, self.removed), 0)
        self.assertEqual(d.files(), {"CRC.DAT": self.new})

    def test_kill_after_the_new_file_is_in_place_then_run_again(self):
        d = self.workdir({"CRC.DAT": self.old})
        _, when = self.at("fsync", "{dir}>")
        killed = d.run("30", prefix=strace_inject(f"fsync:signal=KILL:when={when}"))
        self.assertEqual(killed.status, -9)
        self.assertEqual(d.files(), {"CRC.DAT": self.new, "CRC.BAK": self.old})
        again = d.run("30")
        self.assert_banner_then(again, report(self.kept, 0), 0)
        self.assertEqual(d.files(), {"CRC.DAT": self.new})


class FileSizeLimit(Suite):
    @posix_only
    def test_a_file_size_limit_fails_the_write_like_a_full_disk(self):
        # Under `ulimit -f` a write past the limit would raise SIGXFSZ and
        # end the run mid-write; it fails instead, and is reported.
        old = crc_file([0] * 100_000)
        d = self.workdir({"CRC.DAT": old})
        result = d.run("30", prefix=("prlimit", "--fsize=100000"))
        self.assert_banner_then(result, "Error in writing output file - File too large\n\n", 3)
        self.assertEqual(d.files(), {"CRC.DAT": old})


class FullFileSystems(Suite):
    def setUp(self):
        super().setUp()
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed")

    def run_in_tmpfs(self, options, files):
        d = self.workdir()
        os.mkdir(os.path.join(d.path, "before"))
        for name, content in files.items():
            d.write(os.path.join("before", name), content)
        result = d.run("30", prefix=in_small_tmpfs(options))
        return d, result

    def test_user_attributes_of_any_size_are_carried(self):
        # A tmpfs takes attributes past the 4 KiB that ext4 holds; any
        # writer of the file may set them, and each must reach the new file.
        old = crc_file([0, 1, 2])
        d = self.workdir()
        d.write("CRC.DAT", old)
        script = ('mkdir fs && mount -t tmpfs -o size=1m norvex-test fs && cp CRC.DAT fs/ && cd fs '
                  '&& setfattr -n user.big -v "0s$(head -c 6000 /dev/zero | base64 -w0)" CRC.DAT '
                  '&& for i in $(seq 200); do setfattr -n "user.name-$i-padded-to-be-long" -v "$i" CRC.DAT; done '
                  '&& getfattr --absolute-names -d -e hex CRC.DAT > ../before '
                  '&& "$@" && getfattr --absolute-names -d -e hex CRC.DAT > ../after')
        result = d.run("30", prefix=("unshare", "-rm", "sh", "-c", script, "sh"))
        self.assert_banner_then(result, report(1, 2), 0)
        with open(os.path.join(d.path, "before")) as f:
            before = f.read()
        with open(os.path.join(d.path, "after")) as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(before.count("\nuser."), 201)

    def test_disk_full_during_the_pass(self):
        # Every record stays, and the tmpfs has room for one copy and a half.
        old = crc_file([0] * 100_000)
        d, result = self.run_in_tmpfs(f"size={len(old) * 3 // 2}", {"CRC.DAT": old})
        self.assert_banner_then(result, "Error in writing output file - No space left on device\n\n", 3)
        self.assertEqual(d.files("after"), {"CRC.DAT": old})

    def test_read_only_file_system(self):
        # Nothing can change: the run says the new file cannot be made, and
        # blames no CRC.BAK that is not there.
        old = crc_file([0, 1, 2])
        d = self.workdir()
        os.mkdir(os.path.join(d.path, "before"))
        d.write(os.path.join("before", "CRC.DAT"), old)
        # Read-only through a bind mount, which a user's own namespace may
        # make read-only as root may.
        script = ('mkdir fs ro after && mount -t tmpfs -o size=1m norvex-test fs && cp -p before/* fs/ '
                  '&& mount --bind fs ro && mount -o remount,bind,ro ro && cd ro && "$@"; rc=$?; cd .. '
                  '&& cp -a fs/. after/ && exit $rc')
        result = d.run("30", prefix=("unshare", "-rm", "sh", "-c", script, "sh"))
        self.assert_banner_then(result, "Error in opening output file - Read-only file system\n\n", 3)
        self.assertEqual(d.files("after"), {"CRC.DAT": old})

    def test_no_free_inode_for_the_new_file(self):
        old = crc_file([0, 1, 2])
        # One inode for the tmpfs root, one for CRC.DAT, none for CRC.TMP;
        # a tmpfs counts a second name against its inodes too, so the old
        # file has no second name, and stays under CRC.DAT.
        d, result = self.run_in_tmpfs("size=1m,nr_inodes=2", {"CRC.DAT": old})
        self.assert_banner_then(result, "Error in opening output file - No space left on device\n\n", 3)
        self.assertEqual(d.files("after"), {"CRC.DAT": old})

    def test_the_dry_run_foresees_what_the_file_system_refuses(self):
        # What norvex-info --foresee prints is what the run then prints, and
        # the run changes nothing, not even a name it could not remove: a
        # file system too full for the new file or out of inodes, and an
        # immutable or append-only CRC.DAT or directory.
        info = os.path.join(os.path.dirname(PROGRAM), "norvex-info")
        old = crc_file([0] * 100_000)
        rename = "Error in renaming CRC.TMP to CRC.DAT - Operation not permitted\n\n"
        rows = [
            ("full", f"size={len(old) * 3 // 2}", None, "Error in writing output file - No space left on device\n\n"),
            ("no inodes", "size=2m,nr_inodes=2", None, "Error in opening output file - No space left on device\n\n"),
            ("immutable CRC.DAT", None, ("+i", "CRC.DAT"), rename),
            ("append-only CRC.DAT", None, ("+a", "CRC.DAT"), rename),
            ("append-only directory", None, ("+a", "."), rename),
            # A leftover, or a CRC.BAK whose records CRC.DAT holds, that
            # cannot be removed.
            ("immutable CRC.TMP", None, ("+i", "CRC.TMP"), "Error in deleting old CRC.TMP - Operation not permitted\n\n"),
            ("append-only CRC.TMP", None, ("+a", "CRC.TMP"),
             "Error in deleting old CRC.TMP - Operation not permitted\n\n"),
            ("immutable CRC.BAK", None, ("+i", "CRC.BAK"), "Error in deleting old CRC.BAK - Operation not permitted\n\n"),
            ("append-only CRC.BAK", None, ("+a", "CRC.BAK"),
             "Error in deleting old CRC.BAK - Operation not permitted\n\n"),
        ]
        beside = {"CRC.TMP": b"left by a killed run", "CRC.BAK": old}
        for name, tmpfs, flag, text in rows:
            with self.subTest(name):
                if flag and os.geteuid() != 0:
                    self.skipTest("needs root, for chattr")
                d = self.workdir()
                if tmpfs:
                    os.mkdir(os.path.join(d.path, "before"))
                    d.write(os.path.join("before", "CRC.DAT"), old)
                    script = ('mkdir fs after && mount -t tmpfs -o "$1" norvex-test fs && cp -p before/* fs/ '
                              '&& cd fs && "$2" --foresee 30 > ../foreseen; shift 2 && "$@"; rc=$?; '
                              'cd .. && cp -a fs/. after/ && exit $rc')
                    result = d.run("30", prefix=("unshare", "-rm", "sh", "-c", script, "sh", tmpfs, info))
                    with open(os.path.join(d.path, "foreseen"), encoding="latin-1") as f:
                        foreseen = f.read().split("\n", 2)[2]
                    self.assertEqual(d.files("after"), {"CRC.DAT": old})
                else:
                    d.write("CRC.DAT", old)
                    if flag[1] in beside:
                        d.write(flag[1], beside[flag[1]])
                    target = os.path.join(d.path, flag[1])
                    subprocess.run(["chattr", flag[0], target], check=True)
                    try:
                        foreseen = d.run("--foresee", "30", program=info).after_banner
                        result = d.run("30")
                    finally:
                        subprocess.run(["chattr", "-i", "-a", target], check=True)
                    self.assertEqual(d.files(), {"CRC.DAT": old, **{k: v for k, v in beside.items() if k == flag[1]}})
                self.assertEqual(foreseen, text)
                self.assert_banner_then(result, text, 3)

    def test_the_last_inode_and_the_room_a_leftover_frees(self):
        # A tmpfs counts names as inodes: with one left, the second name
        # takes it and CRC.TMP cannot be made; the run lets the second name
        # go and packs without it, as where links fail, leaving no CRC.BAK
        # beside a whole CRC.DAT and no advice to rename. With none left,
        # or too few bytes, a leftover CRC.TMP or a CRC.BAK whose records
        # CRC.DAT holds gives its room back first. The preview says what
        # the run then does.
        old = crc_file([0, 1] * 50_000)
        new, kept, removed = packed(old, 1)
        room = f"size={len(old) * 22 // 10}"
        rows = [
            # (tmpfs options, files besides CRC.DAT)
            ("size=2m,nr_inodes=3", {}),
            ("size=2m,nr_inodes=3", {"CRC.TMP": b"left by a killed run"}),
            ("size=2m,nr_inodes=3", {"CRC.BAK": old}),
            (room, {"CRC.TMP": old}),
            (room, {"CRC.BAK": old}),
        ]
        info = os.path.join(os.path.dirname(PROGRAM), "norvex-info")
        for options, beside in rows:
            with self.subTest(options=options, beside=sorted(beside)):
                d = self.workdir()
                os.mkdir(os.path.join(d.path, "before"))
                for name, content in {"CRC.DAT": old, **beside}.items():
                    d.write(os.path.join("before", name), content)
                script = ('mkdir fs after && mount -t tmpfs -o "$1" norvex-test fs && cp -p before/* fs/ '
                          '&& cd fs && "$2" --foresee 30 > ../foreseen; shift 2 && "$@"; rc=$?; '
                          'cd .. && cp -a fs/. after/ && exit $rc')
                result = d.run("30", prefix=("unshare", "-rm", "sh", "-c", script, "sh", options, info))
                self.assert_banner_then(result, report(kept, removed), 0)
                self.assertEqual(d.files("after"), {"CRC.DAT": new})
                with open(os.path.join(d.path, "foreseen"), encoding="latin-1") as f:
                    self.assertEqual(f.read().split("\n", 2)[2], report(kept, removed))

    def test_packs_where_there_is_just_enough_room(self):
        old = crc_file([0, 1] * 50_000)
        d, result = self.run_in_tmpfs(f"size={len(old) * 3 // 2 + 8192}", {"CRC.DAT": old})
        new, kept, removed = packed(old, 1)
        self.assert_banner_then(result, report(kept, removed), 0)
        self.assertEqual(d.files("after"), {"CRC.DAT": new})


if __name__ == "__main__":
    unittest.main()
