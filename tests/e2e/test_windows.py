# SPDX-License-Identifier: MIT
"""End states that real files can stage for the Windows programs under
wine: the strace matrices stay with the Linux build. Each case checks the
status, the text and every file left in the directory."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (DAY, PROGRAM, READ_ONLY_AS_USER, RUNNER, TITLE_START, Suite, crc_file, frozen_clock, packed, reachable,
                     read_seam_trace, record, report, run_program, settled_files, wait_until, windows_path,
                     with_check)


HOLD_LOCK = os.environ.get("NORVEX_HOLD_LOCK", "")
WIN_FILES = os.environ.get("NORVEX_WIN_FILES", "")
INFO = os.environ.get("NORVEX_INFO", "")
BATCH = os.environ.get("NORVEX_BATCH", "")
SEAM_PROGRAM = os.environ.get("NORVEX_SEAM_PROGRAM", "")


# Directory names outside every ANSI code page but their own.
NAMES = ("Привет мир", "数据目录", "Grüße")
HELD_OPEN = ("Error in renaming CRC.TMP to CRC.DAT - CRC.DAT is open in another program"
             " (sharing violation)\n\n")
# Every way a program that reads the CRC file can share it.
SHARINGS = ("r", "rw", "rwd")


def in_parallel(cases, work):
    """Runs work(case) for every case at once, each in a thread of its own:
    the waits of the cases overlap. Returns the results in order."""
    results = [None] * len(cases)

    def one(i):
        results[i] = work(cases[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Holder:
    """Another Windows program that holds a file open for reading, sharing it
    as `sharing` says, for `ms` milliseconds or until it is let go."""

    def __init__(self, suite, d, name, sharing, ms):
        self.proc = suite.start([*RUNNER, WIN_FILES, "hold", name, sharing, str(ms)], cwd=d.path,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.held = self.proc.stdout.readline().strip() == "held"

    def let_go(self):
        self.proc.communicate("", timeout=120)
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

    def test_a_link_in_place_of_a_name_is_neither_followed_nor_removed(self):
        # Wine shows a link of the file system beneath it as the file it
        # leads to, not as a reparse point, and removing it removes that
        # file. Whatever a name leads to stays as it was: CRC.DAT that is a
        # link is refused, as on Linux; a link at CRC.BAK, CRC.TMP or the
        # note's name is never removed or written through, and the run says
        # which name it cannot resolve.
        unresolved = "Error in deleting old {} - The filename cannot be resolved\n\n"
        rows = [
            # (the name, where the link leads, the text, the status, CRC.DAT after)
            ("CRC.BAK", "CRC.DAT", unresolved.format("CRC.BAK"), 3, OLD),
            ("CRC.TMP", "elsewhere/victim", unresolved.format("CRC.TMP"), 3, OLD),
            ("CRC.TMP", "elsewhere/CRC.TMP", unresolved.format("CRC.TMP"), 3, OLD),
            ("CRC.BAK", "elsewhere/CRC.BAK", unresolved.format("CRC.BAK"), 3, OLD),
            ("CRC.DAT", "elsewhere/CRC.DAT", "Error in checking CRC.DAT - it is a symbolic link, not a regular file;"
                                             " run in the directory of the file it names\n\n", 3, None),
            # The run goes on without its note, which it cannot keep there.
            ("CRC.BAK:norvex.late", "elsewhere/victim", report(KEPT, REMOVED), 0, NEW),
        ]
        for name, target, text, status, after in rows:
            with self.subTest(name=name, target=target):
                victim = b"another file, not to be touched"
                other = self.workdir({"victim": victim, "CRC.TMP": victim, "CRC.BAK": OLD, "CRC.DAT": OLD})
                d = self.workdir({} if name == "CRC.DAT" else {"CRC.DAT": OLD})
                to = target if "/" not in target else os.path.join(other.path, os.path.basename(target))
                os.symlink(to, os.path.join(d.path, name))
                before = other.files()
                result = self.pack(d)
                self.assert_banner_then(result, text, status)
                files = d.files()
                self.assertEqual(files.pop(name), "link to " + to)
                self.assertEqual(files, {} if after is None else {"CRC.DAT": after})
                self.assertEqual(other.files(), before)

    @unittest.skipIf(os.geteuid() != 0, "needs root, to make a file another user's")
    def test_a_backup_another_user_made_is_not_read_in(self):
        # Anyone who may make files in the folder makes a CRC.BAK with
        # three records of their own and a note, made as a run makes one,
        # that names it and CRC.DAT. Its owner is not CRC.DAT's: it is kept
        # for a person, as on Linux, and nothing goes into CRC.DAT.
        d = self.workdir({"CRC.DAT": NEW})
        forged = NEW[:16] + b"".join(record(0, crc=0xF0F0 + i) for i in range(3))
        d.write("CRC.BAK", forged)
        os.chown(os.path.join(d.path, "CRC.BAK"), 4103, 4103)
        ids = {name: subprocess.run([*RUNNER, WIN_FILES, "id", name], cwd=d.path, capture_output=True, text=True,
                                    check=True).stdout.strip() for name in ("CRC.BAK", "CRC.DAT")}
        text = (f"norvex-late 3 old={ids['CRC.BAK']} new={ids['CRC.DAT']} token={0x5EED:016x} from=16 "
                f"cutoff={NOW - 30 * DAY} append=-1 at=-1 to=-1 length=-1")
        d.write("CRC.BAK:norvex.late", with_check(text.encode()).ljust(511))
        os.chown(os.path.join(d.path, "CRC.BAK:norvex.late"), 4103, 4103)
        before = d.files()
        result = self.pack(d)
        self.assertEqual(result.status, 3, result.stdout)
        self.assertRegex(result.after_banner, r"^Error in checking CRC.BAK - it belongs to \S.*, not to the owner "
                                              r"of CRC.DAT; CRC.BAK kept for a person")
        self.assertEqual(d.files(), before)

    def test_read_only_crc_file_is_packed_and_stays_read_only(self):
        # Also when a killed run left CRC.BAK as its second name, which
        # shares the attribute; by this user and, where this is root, by
        # the owner of the files who is not: wine lets only root open a
        # read-only file to change its attributes or remove a name of it.
        runners = [("this user", ())]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            runners.append(("the owner, not root", self.ordinary_wine(4101)))
        for who, prefix in runners:
            # The owner's runs read the real clock: the 32-bit build's own
            # clock library is no library to the 64-bit wine server that a
            # fresh wine prefix starts. No date lies within a day of the
            # cutoff.
            now = int(time.time()) if prefix else NOW
            old = crc_file([0 if i % 4 == 0 else now - (i % 50) * DAY - DAY // 2 for i in range(500)])
            new, kept, removed = packed(old, now - 30 * DAY)
            for second_name in (False, True):
                with self.subTest(who=who, second_name=second_name):
                    d = self.workdir({"CRC.DAT": old})
                    path = os.path.join(d.path, "CRC.DAT")
                    if prefix:
                        os.chown(d.path, 4101, 4101)
                        os.chown(path, 4101, 4101)
                    os.chmod(path, 0o444)  # wine shows it as the read-only attribute
                    if second_name:
                        os.link(path, os.path.join(d.path, "CRC.BAK"))
                    result = d.run("30", prefix=prefix, program=reachable(PROGRAM)) if prefix else self.pack(d)
                    self.assert_banner_then(result, report(kept, removed), 0)
                    self.assertEqual(d.files(), {"CRC.DAT": new})
                    self.assertEqual(os.stat(path).st_mode & 0o222, 0)

    def ordinary_wine(self, uid):
        """The command prefix that runs a Windows program under wine as the
        user `uid`, in a wine prefix of that user's made for this test, and
        gone after it with the user's wine server."""
        home = tempfile.mkdtemp(prefix="norvex-wine-user-")
        os.chown(home, uid, uid)
        as_user = ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")
        wine_env = {"HOME": home, "WINEPREFIX": os.path.join(home, "prefix")}
        prefix = (*as_user, "env", *[f"{k}={v}" for k, v in wine_env.items()])
        server = os.environ.get("WINESERVER", "wineserver")
        server_dir = f"/tmp/.wine-{uid}"
        had_server_dir = os.path.exists(server_dir)

        def gone():
            subprocess.run([*prefix, server, "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            subprocess.run([*prefix, server, "-w"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            # The server's directory is named after the prefix; another
            # suite's server of the same user may still use theirs.
            try:
                st = os.stat(wine_env["WINEPREFIX"])
                shutil.rmtree(os.path.join(server_dir, f"server-{st.st_dev:x}-{st.st_ino:x}"), ignore_errors=True)
            except FileNotFoundError:
                pass
            shutil.rmtree(home, ignore_errors=True)
            if not had_server_dir:
                try:
                    os.rmdir(server_dir)
                except OSError:
                    pass

        self.addCleanup(gone)
        # The prefix is made, and wine's own programs of its making have
        # ended, before a test's program runs in it. Their output goes
        # nowhere: they may outlive the call and hold a pipe open.
        for step in ([*RUNNER, "cmd", "/c", "exit"], [server, "-w"]):
            made = subprocess.run([*prefix, *step], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=300)
            self.assertEqual(made.returncode, 0, step)
        return prefix

    def windows(self, d, program, *args):
        done = d.run(*args, program=program, env=frozen_clock(NOW), timeout=120, encoding="utf-8")
        return done.status, done.stdout

    def test_directories_named_in_any_language(self):
        # Each program reaches the files whole, and JSON shows the name in
        # UTF-8 as it is.
        for name in NAMES:
            with self.subTest(name=name):
                d = self.workdir()
                sub = os.path.join(d.path, name)
                os.mkdir(sub)
                with open(os.path.join(sub, "CRC.DAT"), "wb") as f:
                    f.write(OLD)
                done = run_program(PROGRAM, sub, "30", env=frozen_clock(NOW), timeout=120)
                self.assertEqual(done.status, 0, done.stdout)
                self.assertEqual(d.files(name), {"CRC.DAT": NEW})
                status, out = self.windows(d, INFO, "--json", name + "\\CRC.DAT")
                self.assertEqual(status, 0, out)
                report_ = json.loads(out)
                self.assertEqual(report_["file"], name + "\\CRC.DAT")
                self.assertEqual(report_["records"], KEPT)
                status, _ = self.windows(d, INFO, name + "\\CRC.DAT")
                self.assertEqual(status, 0)
                d.write(os.path.join(name, "CRC.DAT"), OLD)
                status, out = self.windows(d, BATCH, "--json", "30", name)
                self.assertEqual(status, 0, out)
                line = json.loads(out.splitlines()[0])
                self.assertEqual((line["dir"], line["result"], line["kept"]), (name, "packed", KEPT))
                self.assertEqual(d.files(name), {"CRC.DAT": NEW})
                # Text written to a pipe, as a task's log gets it, keeps the
                # name whole, in UTF-8.
                d.write(os.path.join(name, "CRC.DAT"), OLD)
                status, out = self.windows(d, BATCH, "30", name)
                self.assertEqual(status, 0, out)
                self.assertIn(f" {name} Records Kept: {KEPT}", out)
                status, out = self.windows(d, INFO, name + "\\CRC.DAT")
                self.assertIn(f"File:            {name}\\CRC.DAT", out)

    def test_paths_past_260_characters(self):
        # Plain, absolute and with \\?\; wine cannot start a program in a
        # working directory that long, so norvex-info is given the path.
        d = self.workdir()
        parts = ["d" * 60 + str(i) for i in range(5)]
        os.makedirs(os.path.join(d.path, *parts))
        d.write(os.path.join(*parts, "CRC.DAT"), OLD)
        relative = "\\".join(parts) + "\\CRC.DAT"
        absolute = "Z:" + d.path.replace("/", "\\") + "\\" + relative
        for path in (relative, absolute, "\\\\?\\" + absolute):
            with self.subTest(path=path[:12]):
                self.assertGreater(len(path), 300)
                status, out = self.windows(d, INFO, "--json", path)
                self.assertEqual(status, 0, out)
                self.assertEqual(json.loads(out)["records"], 500)

    def test_help_with_a_slash_question_mark(self):
        d = self.workdir()
        for program in (INFO, BATCH):
            with self.subTest(program=os.path.basename(program)):
                self.assertEqual(self.windows(d, program, "/?"), self.windows(d, program, "--help"))
                status, out = self.windows(d, program, "/?")
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith("Usage: "), out)

    def attributes(self, d, name):
        out = subprocess.run([*RUNNER, WIN_FILES, "attributes", name], cwd=d.path, capture_output=True,
                             text=True, check=True).stdout
        return set(out.strip())

    def test_hidden_system_and_read_only_are_kept(self):
        # As attrib shows them; the archive attribute is set on the new file,
        # as on any file just written, so that a backup takes its data.
        for given in ("h", "s", "hs", "rhs"):
            with self.subTest(attributes=given):
                if "r" in given and os.geteuid() != 0:
                    self.skipTest(READ_ONLY_AS_USER)
                d = self.workdir({"CRC.DAT": OLD})
                subprocess.run([*RUNNER, WIN_FILES, "attributes", "CRC.DAT", "+" + given], cwd=d.path,
                               check=True)
                before = self.attributes(d, "CRC.DAT")
                self.assertEqual(before - {"A"}, set(given.upper()))
                self.assert_banner_then(self.pack(d), report(KEPT, REMOVED), 0)
                self.assertEqual(d.files(), {"CRC.DAT": NEW})
                self.assertEqual(self.attributes(d, "CRC.DAT"), set(given.upper()) | {"A"})

    def test_a_second_run_beside_one_that_holds_the_lock(self):
        d = self.workdir({"CRC.DAT": OLD, "CRC.BAK": b"stale"})
        holder = self.start([*RUNNER, HOLD_LOCK], cwd=d.path, stdin=subprocess.PIPE,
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

    def test_a_brief_holder_is_waited_for(self):
        # An indexer or a virus scanner that holds CRC.DAT for a few seconds,
        # in each way of sharing it, a reader that shares nothing ("-")
        # among them: the run waits and packs.
        sharings = SHARINGS + ("-",)

        def case(sharing):
            d = self.workdir({"CRC.DAT": OLD})
            holder = Holder(self, d, "CRC.DAT", sharing, 3000)
            result = self.pack(d)
            holder.let_go()
            return holder.held, result, d.files()

        for sharing, (held, result, after) in zip(sharings, in_parallel(sharings, case)):
            with self.subTest(sharing=sharing):
                self.assertTrue(held)
                self.assert_banner_then(result, report(KEPT, REMOVED), 0)
                self.assertEqual(after, {"CRC.DAT": NEW})

    def test_a_holder_that_stays_is_named(self):
        # The wait is bounded; the reason names the case, CRC.DAT is whole,
        # and whatever is left the next run settles once the holder is gone.
        def case(sharing):
            d = self.workdir({"CRC.DAT": OLD})
            holder = Holder(self, d, "CRC.DAT", sharing, 120000)
            result = self.pack(d)
            after = d.files()
            holder.let_go()
            return d, holder.held, result, after

        for sharing, (d, held, result, after) in zip(SHARINGS, in_parallel(SHARINGS, case)):
            with self.subTest(sharing=sharing):
                self.assertTrue(held)
                self.assert_banner_then(result, HELD_OPEN, 3)
                self.assertEqual(after.get("CRC.DAT"), OLD)
                self.assertLessEqual(set(after), {"CRC.DAT", "CRC.BAK"})
                self.assertEqual(after.get("CRC.BAK", OLD), OLD)  # a second name of the old data, if any
                self.assert_banner_then(self.pack(d), report(KEPT, REMOVED), 0)
                self.assertEqual(d.files(), {"CRC.DAT": NEW})

    def test_a_holder_of_what_an_earlier_run_left_is_named(self):
        # A stale CRC.BAK or a leftover CRC.TMP that another program holds,
        # sharing its deletion: its name stays until that program closes
        # it. The run says so and stops, CRC.DAT untouched, rather than
        # end well beside the name or give advice about CRC.BAK; once the
        # holder is gone the next run packs and leaves no such name.
        held = "^Error in deleting old {} - \\S.*\n\n$"
        rows = [("CRC.BAK", b"stale"), ("CRC.TMP", b"left by a killed run")]

        def case(row):
            name, left = row
            d = self.workdir({"CRC.DAT": OLD, name: left})
            holder = Holder(self, d, name, "rwd", 120000)
            result = self.pack(d)
            after = d.files()
            holder.let_go()
            return d, holder.held, result, after

        for (name, left), (d, was_held, result, after) in zip(rows, in_parallel(rows, case)):
            with self.subTest(name=name):
                self.assertTrue(was_held)
                self.assertEqual(result.status, 3, result.stdout)
                self.assertRegex(result.after_banner, held.format(name))
                self.assertEqual(after.get("CRC.DAT"), OLD)
                self.assertIn(name, after)
                self.assert_banner_then(self.pack(d), report(KEPT, REMOVED), 0)
                self.assertEqual(d.files(), {"CRC.DAT": NEW})

    def test_ctrl_c_during_the_wait_for_a_holder(self):
        # Ctrl-C while the replace waits: the run ends at once, as a Ctrl-C
        # ends it, with no failure printed and the old data under CRC.DAT.
        d = self.workdir({"CRC.DAT": OLD})
        holder = Holder(self, d, "CRC.DAT", "rwd", 120000)
        self.assertTrue(holder.held)
        env = dict(os.environ, **frozen_clock(NOW))
        proc = self.start([*RUNNER, PROGRAM, "30"], cwd=d.path, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
        temp = os.path.join(d.path, "CRC.TMP")
        def written():
            try:
                return os.stat(temp).st_size == len(NEW)
            except FileNotFoundError:
                return False

        wait_until(written, timeout=20, step=0.01)
        time.sleep(2)  # well into the wait
        self.assertIsNone(proc.poll())
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        took = time.monotonic() - sent
        self.assertEqual(proc.returncode, 0xC000013A & 0xFF)  # STATUS_CONTROL_C_EXIT
        # Wine itself takes a moment to deliver the event and end the process.
        self.assertLess(took, 1.0)
        shown = out.replace(b"\r\n", b"\n").decode()
        self.assertTrue(shown.startswith(TITLE_START), shown)
        self.assertEqual(shown.count("\n"), 2, shown)  # the banner alone
        after = settled_files(d)
        self.assertEqual(after.get("CRC.DAT"), OLD)
        self.assertLessEqual(set(after), {"CRC.DAT", "CRC.BAK"})
        holder.let_go()
        self.assert_banner_then(self.pack(d), report(KEPT, REMOVED), 0)
        self.assertEqual(d.files(), {"CRC.DAT": NEW})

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
            proc = self.start([*RUNNER, PROGRAM, "30"], cwd=d.path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            temp = os.path.join(d.path, "CRC.TMP")

            def writing():
                try:
                    return proc.poll() is not None or os.stat(temp).st_size > 0
                except FileNotFoundError:
                    return False

            if wait_until(writing, timeout=60, step=0.001) and proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            proc.wait(timeout=60)
            if proc.returncode == 0:
                self.assertEqual(d.files(), {"CRC.DAT": big_new})
                d.remove()
                continue
            self.assertEqual(proc.returncode, 0xC000013A & 0xFF)  # STATUS_CONTROL_C_EXIT
            self.assertEqual(settled_files(d), {"CRC.DAT": big})
            interrupted = True
            break
        self.assertTrue(interrupted, "no run was still working when Ctrl-C came")

    @unittest.skipUnless(SEAM_PROGRAM, "NORVEX_SEAM_PROGRAM names no fault-injection build")
    def test_killed_mid_run_then_run_again(self):
        # A file of a few MB, killed from outside (as taskkill /f or Task
        # Manager end a program) at a spread of moments, each one reached
        # for sure: the fault-injection build stands still before that call
        # until it is killed. CRC.DAT is whole each time, and the next run
        # of the shipped program finishes the job.
        big = crc_file([0 if i % 4 == 0 else NOW - (i % 50) * DAY for i in range(600_000)])
        big_new, kept, removed = packed(big, NOW - 30 * DAY)
        scratch = tempfile.mkdtemp(prefix="norvex-kill-")
        self.addCleanup(shutil.rmtree, scratch, True)
        trace, pause = os.path.join(scratch, "trace"), os.path.join(scratch, "paused")
        d = self.workdir({"CRC.DAT": big})
        traced = d.run("30", env=dict(frozen_clock(NOW), NORVEX_SEAM_TRACE=windows_path(trace)),
                       program=SEAM_PROGRAM)
        self.assertEqual(traced.status, 0, traced.stdout)
        calls = [(c.name, c.nth) for c in read_seam_trace(trace)]
        writes = [nth for name, nth in calls if name == "WriteFile"]
        replace = calls.index(("MoveFileExW", 1))
        moments = [("WriteFile", writes[0]), ("WriteFile", writes[len(writes) // 2]), ("WriteFile", writes[-1]),
                   ("FlushFileBuffers", 1), ("MoveFileExW", 1), calls[replace + 1]]
        for name, nth in moments:
            with self.subTest(call=f"{name}#{nth}"):
                d = self.workdir({"CRC.DAT": big})
                env = dict(os.environ, **frozen_clock(NOW), NORVEX_SEAM=f"{name}:{nth}:pause",
                           NORVEX_SEAM_PAUSE=windows_path(pause))
                proc = self.start([*RUNNER, SEAM_PROGRAM, "30"], cwd=d.path, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.assertTrue(wait_until(lambda: os.path.exists(pause) or proc.poll() is not None),
                                "the run neither paused nor ended")
                self.assertTrue(os.path.exists(pause), f"the run ended with {proc.returncode} before {name}#{nth}")
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=60)
                os.remove(pause)
                after = d.files()
                self.assertIn(after.get("CRC.DAT"), (big, big_new))
                # Under wine the note of a run ended after the replace is a
                # file of its own beside CRC.BAK, as wine keeps data streams.
                self.assertLessEqual(set(after), {"CRC.DAT", "CRC.BAK", "CRC.TMP", "CRC.BAK:norvex.late"})
                again = self.pack(d)
                self.assertEqual(again.status, 0, again.stdout)
                self.assertEqual(d.files(), {"CRC.DAT": big_new})
                d.remove()

if __name__ == "__main__":
    unittest.main()
