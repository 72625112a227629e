# SPDX-License-Identifier: MIT
"""norvex-batch on real trees: configurations and their errors, the most
specific entry, the walk and what it reports, the order of the output
whatever the number of jobs, JSON lines, a dry run and SIGTERM. NORVEX_BATCH
names the program; norvex and norvex-info lie beside it."""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from harness import (DAY, UNDER_WINE, Suite, crc_file, frozen_clock, packed, posix_only, reachable, record_run, report,
                     run_paused, snapshot, wait_until)

BATCH = os.path.abspath(os.environ.get("NORVEX_BATCH", ""))
NOW = int(time.time())
DATES = [0, NOW - 2 * DAY, NOW - 8 * DAY, NOW - 20 * DAY, NOW - 40 * DAY, NOW - 100 * DAY]
OLD = crc_file(DATES)
LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (.*?) (Records Kept: \d+   Removed: \d+|nothing to do|.*)$")


# A writer that opens the file for appending, says so, holds it for
# 3 seconds, then appends nothing and lets go, leaving FILE.released.
HOLDER = ("import os, sys, time\n"
          "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
          "print('open', flush=True)\n"
          "time.sleep(3)\n"
          "open(sys.argv[1] + '.released', 'w').close()\n"
          "os.close(fd)\n")


# A writer that opens the file for appending, says so, and lets go, having
# appended nothing, once told to on its standard input.
HOLD_UNTIL_TOLD = ("import os, sys\n"
                   "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
                   "print('open', flush=True)\n"
                   "sys.stdin.readline()\n"
                   "os.close(fd)\n")


def parse_metrics(text_or_path):
    """The samples of the text format node exporters read, by name and
    labels; every line must be a comment, a HELP or TYPE line, or a sample
    of a declared metric."""
    with open(text_or_path) as f:
        text = f.read()
    samples, declared = {}, set()
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([^}]*)\})? (-?[0-9.e+]+)$')
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            if parts[1] == "TYPE":
                assert parts[3] in ("gauge", "counter"), line
                declared.add(parts[2])
            continue
        m = sample.match(line)
        assert m, f"not a sample: {line!r}"
        assert m.group(1) in declared, f"no TYPE for {m.group(1)}"
        labels = tuple(tuple(kv.split("=", 1)) for kv in m.group(3).split(",")) if m.group(3) else ()
        labels = tuple((k, json.loads(v)) for k, v in labels)
        assert (m.group(1), labels) not in samples, f"a sample twice: {line!r}"
        samples[(m.group(1), labels)] = float(m.group(4))
    return samples


# Opens its argument as root, becomes user 4102, takes the flock of what
# it opened, says so, and holds it until its standard input ends.
HOLD_LOCK = ("import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
             "os.setgroups([]); os.setgid(4102); os.setuid(4102)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n")


def after(days):
    return packed(OLD, NOW - days * DAY)


class Batch(Suite):
    def setUp(self):
        super().setUp()
        if not os.access(BATCH, os.X_OK):
            self.fail("NORVEX_BATCH must name norvex-batch")

    def tree(self, layout):
        """A work directory holding `layout`: relative directory -> files."""
        d = self.workdir()
        for sub, files in layout.items():
            os.makedirs(os.path.join(d.path, sub), exist_ok=True)
            for name, content in files.items():
                d.write(os.path.join(sub, name), content)
        return d

    def batch(self, d, *args, prefix=(), env=None):
        # Run as another user, a copy that user can reach, with its programs.
        program = reachable(BATCH, "norvex", "norvex-info") if "setpriv" in prefix else BATCH
        return d.run(*args, prefix=prefix, program=program, env=env, encoding="utf-8")

    def holding(self, path):
        """A writer that has `path` open for appending, until it reads a
        line on its standard input."""
        holder = self.start([sys.executable, "-c", HOLD_UNTIL_TOLD, path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        return holder

    def snapshot(self, d):
        return snapshot(d.path)

    def lines(self, out):
        return [LINE.match(line).groups()[1:] for line in out.splitlines()[:-1]]

    def config(self, d, text, name="batch.conf"):
        path = os.path.join(d.path, name)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.replace("@", d.path).encode())
        return path

    @posix_only
    def test_configuration_errors_name_the_line_and_touch_nothing(self):
        rows = [
            ("30 @/a\n3O @/b\n", ":2: DAYS takes a whole number from 1 to 2147483647: 3O"),
            ("0 @/a\n", ":1: DAYS takes a whole number"),
            ("2147483648 @/a\n", ":1: DAYS takes a whole number"),
            ("# a comment\n\n30 a/relative\n", ":3: the directory must be an absolute path: a/relative"),
            ("30\n", ":1: expected DAYS and a directory"),
            ("30 @/a\n10 @/a\n", ":2: @/a is given again; it was given at "),
            ("30 @/**\n10 @/**\n", ":2: @ is given again; it was given at "),
            ("30 @/a  # nightly\n", ":1: a comment must stand on a line of its own: @/a  # nightly"),
            ("30 @/*\n", ":1: only a trailing /** is a pattern: @/*"),
            ("\ufeff30 @/a\n".encode("utf-16"), ":1: the file is UTF-16; save it as UTF-8"),
        ]
        for text, message in rows:
            with self.subTest(config=text):
                d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
                path = self.config(d, text)
                before = self.snapshot(d)
                done = self.batch(d, "--config", path)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(path + message.replace("@", d.path), done.stderr)
                self.assertEqual(self.snapshot(d), before)
        d = self.tree({})
        done = self.batch(d, "--config", os.path.join(d.path, "absent.conf"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("absent.conf", done.stderr)

    @posix_only
    def test_a_configuration_as_editors_and_packages_leave_it(self):
        # A byte-order mark (Notepad, PowerShell) is read past; in a
        # directory of configurations, hidden files, editors' backups and
        # locks (a dangling one too) and the package manager's leftovers
        # are not read.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}, "conf.d": {}})
        self.config(d, "\ufeff30 @/a\n", "conf.d/10-a.conf")
        for leftover in ("10-a.conf~", "10-a.conf.dpkg-old", ".hidden.conf", "10-a.conf.swp"):
            self.config(d, "7 @/b\n", f"conf.d/{leftover}")
        os.symlink("/nonexistent", os.path.join(d.path, "conf.d", ".#10-a.conf"))
        done = self.batch(d, "--config", os.path.join(d.path, "conf.d"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(d.files("a"), {"CRC.DAT": after(30)[0]})
        self.assertEqual(d.files("b"), {"CRC.DAT": OLD})

    def test_usage_and_refusals(self):
        d = self.tree({"a": {"CRC.DAT": OLD}})
        before = self.snapshot(d)
        for args, status, message in ((("3O", "a"), 1, "DAYS takes a whole number"),
                                      (("30",), 1, "at least one DIR"),
                                      (("--jobs", "0", "30", "a"), 1, "--jobs takes"),
                                      # Windows waits on at most 63 runs and the Ctrl-C event.
                                      (("--jobs", "64" if UNDER_WINE else "65", "30", "a"), 1,
                                       "--jobs takes a whole number from 1 to " + ("63" if UNDER_WINE else "64")),
                                      (("--frobnicate", "30", "a"), 1, "unknown option"),
                                      (("-5", "a"), 1, "DAYS takes a whole number from 1 to 2147483647"),
                                      (("2147483647", "a"), 2, "DAYS 2147483647 reaches back to 1970 or before; keep fewer days"),
                                      (("-j", "2", "25000", "a"), 2, "DAYS 25000 reaches back to 1970 or before")):
            with self.subTest(args=args):
                done = self.batch(d, *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, "")
                if status == 1:
                    # One line of what is wrong, and where help is.
                    self.assertEqual(done.stderr.splitlines()[1:], ["Try 'norvex-batch --help'."])
        self.assertEqual(self.snapshot(d), before)
        # The help names the statuses this platform can end with: no
        # batch lock on Windows, so no status 4 there.
        done = self.batch(d, "--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("3 a directory failed or needs a person", done.stdout)
        self.assertEqual("; 4 another" in done.stdout, not UNDER_WINE, done.stdout)

    @posix_only
    def test_the_most_specific_entry_packs_each_directory_once(self):
        d = self.tree({"": {"CRC.DAT": OLD}, "a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD},
                       "b/c": {"CRC.DAT": OLD}, "b/c/e": {"CRC.DAT": OLD}, "d": {}})
        conf = os.path.join(d.path, "conf.d")
        os.mkdir(conf)
        self.config(d, "# the whole tree\n30 @/**\n", "conf.d/10-tree.conf")
        self.config(d, "5 @/b/c/**\n1 @/a\n", "conf.d/20-more.conf")
        self.config(d, "1 @/d\n", "conf.d/ignored.txt")
        done = self.batch(d, "--config", conf)
        self.assertEqual(done.returncode, 0, done.stderr)
        got = self.lines(done.stdout)
        p = lambda sub: os.path.join(d.path, sub) if sub else d.path
        expected = [(p(""), 30), (p("b"), 30), (p("b/c"), 5), (p("b/c/e"), 5), (p("a"), 1)]
        self.assertEqual([g[0] for g in got], [e[0] for e in expected])
        for (dir_, days), (_, message) in zip(expected, got):
            new, kept, removed = after(days)
            self.assertEqual(message + "\n", report(kept, removed))
            with open(os.path.join(dir_, "CRC.DAT"), "rb") as f:
                self.assertEqual(f.read(), new)
        self.assertRegex(done.stdout.splitlines()[-1],
                         r"summary: 5 directories, 5 packed, 0 nothing to do, 0 failed, 0 needing a person;")

    @posix_only
    def test_what_the_walk_meets(self):
        d = self.tree({"fifo": {}, "alone": {"CRC.BAK": OLD}, "fine": {"CRC.DAT": OLD}, "target": {"CRC.DAT": OLD},
                       "empty": {}})
        os.mkfifo(os.path.join(d.path, "fifo", "CRC.DAT"))
        os.symlink(os.path.join(d.path, "target"), os.path.join(d.path, "link"))
        done = self.batch(d, "-r", "30", d.path)
        self.assertEqual(done.returncode, 3)
        got = dict(self.lines(done.stdout))
        p = lambda sub: os.path.join(d.path, sub)
        self.assertEqual(sorted(got), sorted([d.path, p("alone"), p("fifo"), p("fine"), p("target")]))
        self.assertEqual(got[d.path], "nothing to do")
        self.assertEqual(got[p("alone")], "CRC.BAK holds the data and CRC.DAT is missing; rename CRC.BAK to CRC.DAT")
        self.assertEqual(got[p("fifo")], "Error in checking CRC.DAT - it is a FIFO, not a regular file")
        # Failures go to standard error too, one line each.
        self.assertEqual(sorted(done.stderr.splitlines()), sorted([
            f"norvex-batch: {p('alone')}: {got[p('alone')]}", f"norvex-batch: {p('fifo')}: {got[p('fifo')]}"]))
        # Nothing is renamed by the batch.
        self.assertEqual(sorted(os.listdir(p("alone"))), ["CRC.BAK"])

    @posix_only
    def test_a_directory_swapped_for_a_link_during_the_batch_sends_no_run_elsewhere(self):
        # The walk has entered d01 and waits for its run, which a writer of
        # d01/CRC.DAT holds up; meanwhile d01 is moved away and a link to a
        # directory outside the tree put in its place. The walk goes on in
        # the directory it opened: the CRC file outside is not touched.
        d = self.tree({"tree/d01": {"CRC.DAT": OLD}, "tree/d01/sub": {"CRC.DAT": OLD},
                       "victim/sub": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        first = here("tree/d01/CRC.DAT")
        before = os.stat(first).st_ino
        filler = self.start([sys.executable, "-c", HOLDER, first], stdout=subprocess.PIPE, text=True)
        self.assertEqual(filler.stdout.readline(), "open\n")
        proc = self.start([BATCH, "-r", "30", here("tree")], cwd=d.path, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: os.stat(first).st_ino != before, step=0.001), "d01 was never packed")
        os.rename(here("tree/d01"), here("tree/d01.away"))
        os.symlink(here("victim"), here("tree/d01"))
        out, err = proc.communicate(timeout=60)
        self.assertEqual(filler.wait(timeout=30), 0)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(d.files("victim/sub"), {"CRC.DAT": OLD})
        self.assertEqual(sorted(d.files("victim")), ["CRC.DAT.released", "sub"])  # the writer's own marker
        self.assertEqual(d.files("tree/d01.away/sub"), {"CRC.DAT": after(30)[0]})

    @unittest.skipIf(os.geteuid() != 0, "needs root")
    @posix_only
    def test_as_root_an_entry_that_another_user_aims_elsewhere_is_not_packed(self):
        # /srv/bob belongs to bob, who replaces a directory an entry names,
        # or one on the way to it, by a link of his own: to alice's
        # directory, which the tree entry packs with 90 days, or to /opt,
        # which no entry names. Root follows no such link, and packs
        # nothing through it; the rest of the batch goes on.
        moved = "Error in entering directory - its path goes through {}, a link that another user may change; " \
                "not followed as root"
        # Whose the directory is decides, not its mode bits: bob may make
        # his read-only directory writable again whenever he likes, and
        # replace a link of root's in it.
        rows = [
            # (configuration, link, where it leads, entry, mode of /srv/bob, owner of the link)
            ("90 @/srv/**\n7 @/srv/bob/scratch\n", "srv/bob/scratch", "srv/alice", "srv/bob/scratch", 0o755, 4101),
            ("90 @/srv/**\n7 @/srv/bob/data/**\n", "srv/bob/data", "opt", "srv/bob/data", 0o755, 4101),
            ("90 @/srv/**\n7 @/srv/bob/scratch\n", "srv/bob/scratch", "srv/alice", "srv/bob/scratch", 0o555, 4101),
            ("90 @/srv/**\n7 @/srv/bob/data/**\n", "srv/bob/data", "opt", "srv/bob/data", 0o555, 4101),
            ("90 @/srv/**\n7 @/srv/bob/scratch\n", "srv/bob/scratch", "srv/alice", "srv/bob/scratch", 0o755, 0),
        ]
        for text, link, aim, entry, mode, link_owner in rows:
            with self.subTest(link=link, mode=oct(mode), link_owner=link_owner):
                d = self.tree({"srv/alice": {"CRC.DAT": OLD}, "srv/bob": {}, "opt/app/db": {"CRC.DAT": OLD}})
                here = lambda sub: os.path.join(d.path, sub)
                os.chown(here("srv/bob"), 4101, 4101)
                os.symlink(here(aim), here(link))
                os.lchown(here(link), link_owner, link_owner)
                os.chmod(here("srv/bob"), mode)
                config = self.config(d, text)
                check = self.batch(d, "--check", "--config", config)
                self.assertEqual(check.returncode, 1)
                self.assertIn(f"goes through {here(link)}, a link that another user may change", check.stderr)
                result = self.batch(d, "--config", config)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn((here(entry), moved.format(here(link))), self.lines(result.stdout))
                self.assertEqual(d.files("srv/alice"), {"CRC.DAT": after(90)[0]})
                self.assertEqual(d.files("opt/app/db"), {"CRC.DAT": OLD})
        # During the batch: the entry's directory is replaced by a link
        # while the run of the entry before it is held up by a writer.
        d = self.tree({"first": {"CRC.DAT": OLD}, "srv/alice": {"CRC.DAT": OLD}, "srv/bob/scratch": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        config = self.config(d, "30 @/first\n7 @/srv/bob/scratch\n")
        first = here("first/CRC.DAT")
        before = os.stat(first).st_ino
        holder = self.holding(first)
        proc = self.start([BATCH, "--config", config], cwd=d.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
        self.assertTrue(wait_until(lambda: os.stat(first).st_ino != before, step=0.001), "first was never packed")
        os.rename(here("srv/bob/scratch"), here("srv/bob/old"))
        os.symlink(here("srv/alice"), here("srv/bob/scratch"))
        holder.communicate("go\n", timeout=30)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(holder.returncode, 0)
        self.assertEqual(proc.returncode, 3, err)
        self.assertIn((here("srv/bob/scratch"), "Error in entering directory - its path leads to another directory "
                       "than when the batch began; not packed"), self.lines(out))
        self.assertEqual(d.files("srv/alice"), {"CRC.DAT": OLD})
        self.assertEqual(d.files("srv/bob/old"), {"CRC.DAT": OLD})

    @unittest.skipIf(os.geteuid() != 0, "needs root")
    @posix_only
    def test_as_root_a_refused_link_is_named_where_it_lies(self):
        # The entry goes through a link of root's, absolute, to bob's
        # directory, where bob's own link leads on: the message names bob's
        # link by the path where it lies, one that exists.
        d = self.tree({"srv/alice": {"CRC.DAT": OLD}, "srv/bob": {}})
        here = lambda sub: os.path.join(d.path, sub)
        os.chown(here("srv/bob"), 4101, 4101)
        os.symlink(here("srv/bob"), here("srv/lnk"))
        os.symlink(here("srv/alice"), here("srv/bob/scratch"))
        os.lchown(here("srv/bob/scratch"), 4101, 4101)
        result = self.batch(d, "--config", self.config(d, "7 @/srv/lnk/scratch\n"))
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn((here("srv/lnk/scratch"), f"Error in entering directory - its path goes through "
                       f"{here('srv/bob/scratch')}, a link that another user may change; not followed as root"),
                      self.lines(result.stdout))
        self.assertEqual(d.files("srv/alice"), {"CRC.DAT": OLD})

    @unittest.skipIf(os.geteuid() != 0 or shutil.which("strace") is None, "needs root and strace")
    @posix_only
    def test_as_root_an_entry_swapped_for_a_link_as_it_is_judged_is_not_followed(self):
        # bob swaps the directory of his entry for a link to alice's in the
        # moment after root has looked at it and before it opens it: the
        # batch, stopped right after that look, finds the link there. It
        # opens only what it looked at, and alice's file is not packed.
        layout = {"srv/alice": {"CRC.DAT": OLD}, "srv/bob/crc": {"CRC.DAT": OLD}}

        def prepared():
            d = self.tree(layout)
            here = lambda sub: os.path.join(d.path, sub)
            for sub in ("srv/bob", "srv/bob/crc", "srv/bob/crc/CRC.DAT"):
                os.chown(here(sub), 4101, 4101)
            for sub in ("srv/alice", "srv/alice/CRC.DAT"):
                os.chown(here(sub), 4102, 4102)
            os.chmod(here("srv/alice"), 0o700)
            return d, here, self.config(d, "7 @/srv/bob/crc\n")

        probe, _, config = prepared()
        _, calls = record_run(probe, "--config", config, program=BATCH)
        look = next(c for c in calls if '"crc"' in c.text and "AT_SYMLINK_NOFOLLOW" in c.text)
        d, here, config = prepared()

        def swap():
            os.rename(here("srv/bob/crc"), here("srv/bob/crc.away"))
            os.symlink(here("srv/alice"), here("srv/bob/crc"))
            os.lchown(here("srv/bob/crc"), 4101, 4101)

        result, stopped = run_paused(d, look, swap, "--config", config, program=BATCH)
        self.assertTrue(stopped)
        self.assertEqual(d.files("srv/alice"), {"CRC.DAT": OLD})
        self.assertEqual(d.files("srv/bob/crc.away"), {"CRC.DAT": OLD})
        self.assertEqual(result.status, 3, result.stdout)
        self.assertIn("Error in entering directory - its path goes through " + here("srv/bob/crc") +
                      ", a link that another user may change; not followed as root", result.stdout)

    @posix_only
    def test_a_directory_another_run_is_packing_is_busy_not_failed(self):
        # Another run holds the lock of a (a batch of another configuration,
        # or norvex by hand). a is tried again at the end of the batch: where
        # the other run is done by then, a is packed; where it is not, a is
        # busy, which fails nothing, and the next batch packs it.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        busy = "Error in locking the directory - another run is packing CRC.DAT here"
        lock = os.open(here("a"), os.O_RDONLY)
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            state = here("state.json")
            result = self.batch(d, "--state", state, "30", "a", "b")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.lines(result.stdout), [("a", busy), ("b", report(*after(30)[1:]).strip())])
            self.assertRegex(result.stdout.splitlines()[-1],
                             r"summary: 2 directories, 1 packed, 0 nothing to do, 0 failed, 0 needing a person, 1 busy;")
            self.assertEqual(result.stderr, "")
            with open(state) as f:
                rows = {row["dir"]: row for row in json.load(f)["directories"]}
            self.assertEqual((rows["a"]["result"], rows["a"]["failing_since"]), ("busy", None))
            self.assertEqual(d.files("a"), {"CRC.DAT": OLD})
            # Busy again the next night: no other run is at work for so
            # long; the batch fails and says so, and the state says since
            # when.
            first = rows["a"]["time"]
            again = self.batch(d, "--state", state, "30", "a", "b")
            self.assertEqual(again.returncode, 3, again.stderr)
            self.assertIn("norvex-batch: a: busy on two nights in a row: a program that is no run of this night "
                          "holds its lock", again.stderr)
            with open(state) as f:
                rows = {row["dir"]: row for row in json.load(f)["directories"]}
            self.assertEqual((rows["a"]["result"], rows["a"]["failing_since"]), ("busy", first))
            # The other run is done while b's run waits for a writer: a's
            # second try packs it.
            d.write("b/CRC.DAT", OLD)
            holder = self.holding(here("b/CRC.DAT"))
            before = os.stat(here("b/CRC.DAT")).st_ino
            proc = self.start([BATCH, "30", "a", "b"], cwd=d.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
            self.assertTrue(wait_until(lambda: os.stat(here("b/CRC.DAT")).st_ino != before, step=0.001))
        finally:
            os.close(lock)
        holder.communicate("go\n", timeout=30)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual([line[0] for line in self.lines(out)], ["a", "b"])
        self.assertNotIn("busy", out)
        self.assertEqual(d.files("a"), {"CRC.DAT": after(30)[0]})

    @posix_only
    def test_a_termination_is_passed_on_to_the_run_under_way(self):
        # a's run waits for a writer that never lets go; SIGTERM to the batch
        # reaches that run, which ends by it at once rather than after its
        # wait, and the batch ends by the same signal.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        holder = self.holding(here("a/CRC.DAT"))
        proc = self.start([BATCH, "30", "a", "b"], cwd=d.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(here("a/CRC.BAK")), step=0.001))
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        holder.communicate("go\n", timeout=30)
        self.assertEqual(proc.returncode, -signal.SIGTERM, err)
        self.assertEqual(self.lines(out), [("a", "norvex ended by signal 15")])
        self.assertEqual(d.files("b"), {"CRC.DAT": OLD})

    @unittest.skipIf(os.geteuid() != 0, "needs root")
    @posix_only
    def test_a_lock_another_user_holds_is_a_failed_night_not_a_busy_one(self):
        # A user who may only read a's directory holds its lock: no run of
        # norvex could, as only root and the owner pack there. The night
        # fails, naming that program, instead of passing as busy.
        d = self.tree({"a": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        for sub in ("a", "a/CRC.DAT"):
            os.chown(here(sub), 4101, 4101)
        holder = self.start([sys.executable, "-c", HOLD_LOCK, here("a")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "held\n")
        with open(f"/proc/{holder.pid}/comm") as f:
            command = f.read().strip()
        state = here("state.json")
        result = self.batch(d, "--state", state, "30", "a")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(self.lines(result.stdout), [
            ("a", "Error in locking the directory - its lock is held by a program of a user who may not pack "
                  f"CRC.DAT (process {holder.pid}, {command}, user 4102); nothing was changed")])
        with open(state) as f:
            row = json.load(f)["directories"][0]
        self.assertEqual(row["result"], "failed")
        self.assertIsNotNone(row["failing_since"])
        self.assertEqual(d.files("a"), {"CRC.DAT": OLD})
        # The same user holds root's configuration, which it may read: the
        # batch fails, naming it, instead of ending as another batch's.
        holder.communicate("")
        config = self.config(d, "30 @/a\n")
        os.chmod(config, 0o644)
        holder = self.start([sys.executable, "-c", HOLD_LOCK, config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
        self.assertEqual(holder.stdout.readline(), "held\n")
        done = self.batch(d, "--config", config)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn(f"norvex-batch: cannot lock {config}: a program of another user holds its lock (process "
                      f"{holder.pid}, {command}, user 4102); this batch did nothing", done.stderr)
        self.assertEqual(d.files("a"), {"CRC.DAT": OLD})

    @posix_only
    def test_an_interrupted_batch_tells_every_run_after_a_busy_directory(self):
        # Another run holds a's lock, so a waits for its second try at the
        # end; b's run replaces CRC.DAT and waits for a writer of the old
        # file when SIGTERM comes. Both are told, in order, in the lines
        # and in the state, although a is never tried again.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        lock = os.open(here("a"), os.O_RDONLY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        holder = self.holding(here("b/CRC.DAT"))
        state = here("state.json")
        proc = self.start([BATCH, "--state", state, "30", "a", "b"], cwd=d.path, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(here("b/CRC.BAK")), step=0.001))
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        holder.communicate("go\n", timeout=30)
        self.assertEqual(proc.returncode, -signal.SIGTERM, err)
        self.assertEqual(self.lines(out), [("a", "Error in locking the directory - another run is packing CRC.DAT here"),
                                           ("b", "norvex ended by signal 15")])
        with open(state) as f:
            rows = {row["dir"]: row["result"] for row in json.load(f)["directories"]}
        self.assertEqual(sorted(rows), ["a", "b"])
        self.assertEqual(d.files("a"), {"CRC.DAT": OLD})

    @posix_only
    def test_a_termination_reaches_the_runs_while_the_output_blocks(self):
        # Standard output is a full pipe that nobody reads (a journal
        # reader that stalls): the batch blocks writing a's line while b's
        # run waits for a writer of its old file. SIGTERM reaches b's run at
        # once all the same, and b ends by it, as the state tells.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        holder = self.holding(here("b/CRC.DAT"))
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        os.set_blocking(w, False)
        try:
            while True:
                os.write(w, b"#" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        state = here("state.json")
        proc = self.start([BATCH, "-j", "2", "--state", state, "30", "a", "b"], cwd=d.path, stdout=w,
                          stderr=subprocess.DEVNULL)
        os.close(w)

        def blocked_writing():
            with open(f"/proc/{proc.pid}/wchan") as f:
                return "pipe_write" in f.read()

        self.assertTrue(wait_until(lambda: os.path.exists(here("b/CRC.BAK")) and blocked_writing(), step=0.001))
        proc.send_signal(signal.SIGTERM)
        while os.read(r, 1 << 20):
            pass
        self.assertEqual(proc.wait(timeout=60), -signal.SIGTERM)
        holder.communicate("go\n", timeout=30)
        with open(state) as f:
            rows = {row["dir"]: row["message"] for row in json.load(f)["directories"]}
        self.assertEqual(rows["b"], "norvex ended by signal 15")

    @posix_only
    def test_a_run_that_waits_holds_no_other_job_back(self):
        # With 2 jobs, d0's run waits for a writer; the other nine are
        # packed meanwhile, in the other job, and their lines come after
        # d0's, in order.
        names = [f"d{i}" for i in range(10)]
        d = self.tree({name: {"CRC.DAT": OLD} for name in names})
        here = lambda sub: os.path.join(d.path, sub)
        holder = self.holding(here("d0/CRC.DAT"))
        proc = self.start([BATCH, "-j", "2", "30", *names], cwd=d.path, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: all(d.files(name) == {"CRC.DAT": after(30)[0]} for name in names[1:])),
                        "the other directories waited for d0")
        self.assertEqual(proc.poll(), None)
        holder.communicate("go\n", timeout=30)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual([line[0] for line in self.lines(out)], names)

    @posix_only
    def test_a_name_inside_a_message_is_escaped_as_in_the_lines(self):
        # A directory whose name holds a line end, reached again under a
        # second name: the second line names the first as the lines show
        # names, and forges no line of its own.
        name = "x\n2027-01-01T00:00:00Z forged Records Kept: 9   Removed: 9"
        d = self.tree({name: {"CRC.DAT": OLD}})
        os.symlink(os.path.join(d.path, name), os.path.join(d.path, "alias"))
        done = self.batch(d, "30", name, "alias")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 3, done.stdout)
        self.assertTrue(lines[1].endswith(" alias the same directory as " + name.replace("\n", "\\n") +
                                          "; done once, under that name"), lines[1])
        self.assertEqual(d.files(name), {"CRC.DAT": after(30)[0]})

    @posix_only
    def test_a_tree_deeper_than_the_descriptor_limit_is_walked_whole(self):
        # 80 directories deep under a limit of 32 descriptors: the walk
        # closes the directories far up and opens them again by "..", and
        # reaches every CRC directory, as find does.
        depth = [f"d{i}" for i in range(80)]
        deep = {"/".join(["t"] + depth[:n]): {"CRC.DAT": OLD} for n in (5, 30, 79, 80)}
        deep["t/" + "/".join(depth[:40]) + "/side"] = {"CRC.DAT": OLD}
        d = self.tree(deep)
        done = self.batch(d, "-r", "30", "t", prefix=("prlimit", "--nofile=32"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(line[0] for line in self.lines(done.stdout)), sorted(["t", *deep]))  # the root too
        for sub in deep:
            with open(os.path.join(d.path, sub, "CRC.DAT"), "rb") as f:
                self.assertEqual(f.read(), after(30)[0], sub)

    @posix_only
    def test_one_directory_however_spelled_is_one_directory(self):
        packed_once = after(30)[0]
        rows = [
            # (configuration or arguments, status, what lands where)
            ("30 @/x\n7 @//x\n", 1, None),
            ("30 @/x\n7 @/./x/\n", 1, None),
            (("30", "x", "x/."), 0, {"x": packed_once}),
            (("30", "x", "alias"), 0, {"x": packed_once}),
            ("90 @/**\n7 @/./x\n", 0, {"x": after(7)[0]}),
        ]
        for given, status, expected in rows:
            with self.subTest(given=given):
                d = self.tree({"x": {"CRC.DAT": OLD}})
                os.symlink(os.path.join(d.path, "x"), os.path.join(d.path, "alias"))
                if isinstance(given, str):
                    done = self.batch(d, "--config", self.config(d, given))
                else:
                    done = self.batch(d, *given)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                if expected is None:
                    self.assertIn("is given again; it was given at", done.stderr)
                    self.assertEqual(d.files("x"), {"CRC.DAT": OLD})
                    continue
                for sub, data in expected.items():
                    self.assertEqual(d.files(sub), {"CRC.DAT": data})
                if not isinstance(given, str):
                    self.assertEqual(len(self.lines(done.stdout)), 2)
                    self.assertIn("; done once, under that name", done.stdout)
                    # Counted as the one directory it is.
                    self.assertRegex(done.stdout.splitlines()[-1], r"summary: 1 directory, 1 packed, 0 nothing to do,")

    @posix_only
    def test_in_service_each_line_comes_when_its_directory_is_done(self):
        # A writer holds up the second directory's run: the first line is
        # read through the pipe while the batch still works. Failures in
        # the journal carry the priority of an error; SIGHUP ends the batch
        # as SIGTERM does, with the summary and whole lines.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}, "c": {}})
        os.mkfifo(os.path.join(d.path, "c", "CRC.DAT"))
        holder = self.start([sys.executable, "-c", HOLDER, os.path.join(d.path, "b", "CRC.DAT")],
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        err_path = os.path.join(d.path, "stderr")
        with open(err_path, "w") as err:
            st = os.fstat(err.fileno())
            env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
            proc = self.start([BATCH, "30", "a", "b", "c"], cwd=d.path, stdout=subprocess.PIPE, stderr=err,
                              text=True, env=env)
            first = proc.stdout.readline()
            # The batch cannot end before the writer lets go of b.
            self.assertFalse(os.path.exists(os.path.join(d.path, "b", "CRC.DAT.released")),
                             "the first line came only at the end")
            self.assertIn(" a Records Kept: ", first)
            rest, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 3)
        with open(err_path) as f:
            self.assertEqual(f.read().splitlines(), [f"<3>norvex-batch: c: Error in checking CRC.DAT - it is a FIFO,"
                                                     " not a regular file"])
        self.assertRegex(rest.splitlines()[-1], r"summary: 3 directories, 2 packed")
        # The batch's own errors too: a usage error, a configuration that
        # is not there, one with an error in it.
        d.write("bad.conf", b"30 /no/such/path/**/x\n")
        for argv, status in (([BATCH, "--jobs", "0", "30", "a"], 1), ([BATCH, "--config", "missing.conf"], 1),
                             ([BATCH, "--config", "bad.conf"], 1)):
            with open(err_path, "w") as err:
                st = os.fstat(err.fileno())
                env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
                proc = subprocess.run(argv, cwd=d.path, stdout=subprocess.DEVNULL, stderr=err, env=env)
            with open(err_path) as f:
                lines = f.read().splitlines()
            self.assertEqual(proc.returncode, status, lines)
            self.assertTrue(lines and all(line.startswith("<3>") for line in lines[:1]), (argv, lines))
        # SIGHUP in the middle of a run.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        holder = self.start([sys.executable, "-c", HOLDER, os.path.join(d.path, "a", "CRC.DAT")],
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        proc = self.start([BATCH, "30", "a", "b"], cwd=d.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(d.path, "a", "CRC.TMP"))
                                   or os.stat(os.path.join(d.path, "a", "CRC.DAT")).st_size != len(OLD), step=0.001))
        proc.send_signal(signal.SIGHUP)
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGHUP)
        self.assertTrue(out.endswith("; interrupted\n"), out)
        self.assertIn(d.files("a").get("CRC.DAT"), (OLD, after(30)[0]))
        self.assertEqual(d.files("b"), {"CRC.DAT": OLD})

    @posix_only
    def test_a_fleet_configuration_excludes_allows_absence_and_sets_jobs(self):
        d = self.tree({"a": {"CRC.DAT": OLD}, "a/keep": {"CRC.DAT": OLD}, "a/skip": {"CRC.DAT": OLD},
                       "a/gone/sub": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        # One file per concern, as a configuration management tool drops them.
        conf = os.path.join(d.path, "batch.d")
        os.mkdir(conf)
        self.config(d, "30 @/a/**\nexclude @/a/skip\nexclude @/a/gone/**\n", name="batch.d/10-a.conf")
        self.config(d, "optional 7 @/not-on-this-host/**\noptional one-file-system 9 @/b\n",
                    name="batch.d/20-optional.conf")
        self.config(d, "jobs 4\n", name="batch.d/90-jobs.conf")
        checked = self.batch(d, "--check", "--config", conf)
        self.assertEqual((checked.returncode, checked.stdout),
                         (0, "norvex-batch: the configuration is good: 3 entries, 2 exclusions, 4 jobs\n"))
        done = self.batch(d, "--json", "--config", conf)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rows = {os.path.relpath(r["dir"], d.path): (r["days"], r["result"], r["message"])
                for r in map(json.loads, done.stdout.splitlines()[:-1])}
        self.assertEqual(rows, {
            "a": (30, "packed", report(*after(30)[1:]).rstrip("\n")),
            "a/keep": (30, "packed", report(*after(30)[1:]).rstrip("\n")),
            "not-on-this-host": (7, "nothing_to_do", "no such directory on this host; the entry is optional"),
            "b": (9, "packed", report(*after(9)[1:]).rstrip("\n")),
        })
        for sub, data in (("a", after(30)[0]), ("a/keep", after(30)[0]), ("a/skip", OLD), ("a/gone/sub", OLD),
                          ("b", after(9)[0])):
            self.assertEqual(d.files(sub).get("CRC.DAT"), data, sub)

    @posix_only
    def test_check_names_every_error_and_walks_nothing(self):
        rows = [
            ("30 @/a\n", 0, "norvex-batch: the configuration is good: 1 entry, 0 exclusions, 1 job\n"),
            ("weekly 30 @/a\n", 1, ":1: unknown word weekly;"),
            ("30 @/a\nexclude @/a\n", 1, ":2: @/a is given again; it was given at "),
            ("jobs 4\njobs 8\n", 1, ":2: jobs 8 differs from jobs 4, set at "),
            ("jobs 65\n", 1, ":1: jobs takes a whole number from 1 to 64: 65"),
            ("exclude\n", 1, ":1: exclude needs a directory"),
            ("optional exclude @/a\n", 1, ":1: unknown word exclude;"),
            ("30 @/a # nightly\n", 1, ":1: a comment must stand on a line of its own"),
            ("30 @/a/*\n", 1, ":1: only a trailing /** is a pattern"),
            ("30 @/a\0/b\n", 1, ":1: the directory holds a NUL byte"),
            ("30 a\n", 1, ":1: the directory must be an absolute path: a"),
            # Entries the batch would fail on: missing, a file, a dangling
            # link; an optional one may be missing.
            ("30 @/missing\n", 1, ":1: @/missing: no such directory"),
            ("30 @/a/CRC.DAT\n", 1, ":1: @/a/CRC.DAT: not a directory"),
            ("30 @/dangling/**\n", 1, ":1: @/dangling: no such directory"),
            ("optional 30 @/missing\n", 0, "the configuration is good: 1 entry"),
        ]
        for text, status, said in rows:
            with self.subTest(text=text):
                d = self.tree({"a": {"CRC.DAT": OLD}})
                os.symlink(os.path.join(d.path, "nowhere"), os.path.join(d.path, "dangling"))
                conf = self.config(d, text)
                done = self.batch(d, "--check", "--config", conf)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said.replace("@", d.path), done.stdout if status == 0 else done.stderr)
                self.assertEqual(d.files("a"), {"CRC.DAT": OLD})

    @posix_only
    def test_a_second_batch_with_the_same_configuration_does_nothing(self):
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        conf = self.config(d, "30 @/a\n30 @/b\n")
        holder = self.start([sys.executable, "-c", HOLDER, os.path.join(d.path, "a", "CRC.DAT")],
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        first = self.start([BATCH, "--config", conf], cwd=d.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(d.path, "a", "CRC.TMP"))
                                   or os.stat(os.path.join(d.path, "a", "CRC.DAT")).st_size != len(OLD), step=0.001))
        second = self.batch(d, "--config", conf)
        self.assertEqual((second.returncode, second.stdout), (4, ""))
        self.assertEqual(second.stderr, f"norvex-batch: another batch is running with {conf}; this one did nothing\n")
        out, _ = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0, out)
        for sub in ("a", "b"):
            self.assertEqual(d.files(sub).get("CRC.DAT"), after(30)[0])
        # One configuration named twice, in two spellings, is one.
        twice = self.batch(d, "--config", conf, "--config", os.path.join(d.path, ".", "batch.conf"))
        self.assertEqual(twice.returncode, 0, twice.stderr)
        self.assertEqual([line[0] for line in self.lines(twice.stdout)], [d.path + "/a", d.path + "/b"])

    @posix_only
    def test_past_the_time_limit_no_directory_is_started(self):
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}, "c": {"CRC.DAT": OLD}})
        holder = self.start([sys.executable, "-c", HOLDER, os.path.join(d.path, "a", "CRC.DAT")],
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        done = self.batch(d, "--time-limit", "1", "30", "a", "b", "c")
        self.assertEqual(done.returncode, 3, done.stdout)
        got = dict(self.lines(done.stdout))
        self.assertEqual(got["a"] + "\n", report(*after(30)[1:]))
        for sub in ("b", "c"):
            self.assertEqual(got[sub], "not packed - the batch's time limit of 1 had passed")
            self.assertEqual(d.files(sub), {"CRC.DAT": OLD})
        self.assertEqual(d.files("a").get("CRC.DAT"), after(30)[0])

    @posix_only
    def test_metrics_and_state_after_good_failing_and_interrupted_batches(self):
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        metrics = os.path.join(d.path, "norvex.prom")
        state = os.path.join(d.path, "state.json")

        def read():
            with open(state) as f:
                doc = json.load(f)
            return parse_metrics(metrics), {r["dir"]: r for r in doc["directories"]}, doc

        # Under a umask that keeps others out, every user may still read them.
        good = self.batch(d, "--metrics", metrics, "--state", state, "30", "a", "b",
                          prefix=("sh", "-c", 'umask 077 && exec "$@"', "sh"))
        self.assertEqual(good.returncode, 0, good.stderr)
        m, dirs, doc = read()
        self.assertEqual([oct(os.stat(p).st_mode & 0o777) for p in (metrics, state)], [oct(0o644)] * 2)
        success = m[("norvex_batch_last_success_time_seconds", ())]
        self.assertAlmostEqual(success, time.time(), delta=60)
        self.assertEqual(m[("norvex_batch_directories", (("result", "packed"),))], 2)
        self.assertEqual(m[("norvex_batch_records", (("kind", "kept"),))], 2 * after(30)[1])
        self.assertEqual(m[("norvex_batch_exit_status", ())], 0)
        self.assertEqual((doc["status"], dirs["a"]["result"], dirs["a"]["failing_since"]), (0, "packed", None))
        # b fails from now on, night after night: since when stays.
        os.remove(os.path.join(d.path, "b", "CRC.DAT"))
        os.mkfifo(os.path.join(d.path, "b", "CRC.DAT"))
        since = None
        for night in range(2):
            # Each night a day later, on a frozen clock: since when b fails
            # is carried over, not taken from the later night.
            failed = self.batch(d, "--metrics", metrics, "--state", state, "30", "a", "b",
                                env=frozen_clock(int(time.time()) + night * DAY))
            self.assertEqual(failed.returncode, 3)
            m, dirs, doc = read()
            self.assertEqual(m[("norvex_batch_last_success_time_seconds", ())], success)
            self.assertEqual(m[("norvex_batch_directories", (("result", "refused"),))], 1)
            self.assertEqual(m[("norvex_batch_exit_status", ())], 3)
            self.assertEqual(dirs["b"]["result"], "refused")
            since = since or dirs["b"]["failing_since"]
            self.assertIsNotNone(since)
            self.assertEqual(dirs["b"]["failing_since"], since)
        # A preview changes neither, though it comes at another time, which
        # a rewrite would show.
        before = (Path(metrics).read_text(), Path(state).read_text())
        preview = d.run("-n", "--metrics", metrics, "--state", state, "30", "a", "b", program=BATCH,
                        env=frozen_clock(int(time.time()) + 2 * DAY), encoding="utf-8")
        self.assertIn("summary: (dry run) 2 directories", preview.stdout)
        self.assertEqual((Path(metrics).read_text(), Path(state).read_text()), before)
        # A batch ended by SIGTERM in a's run says so, and keeps what the
        # one before said of b, which it never reached.
        holder = self.start([sys.executable, "-c", HOLDER, os.path.join(d.path, "a", "CRC.DAT")],
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        proc = self.start([BATCH, "--metrics", metrics, "--state", state, "30", "a", "b"], cwd=d.path,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(d.path, "a", "CRC.TMP"))
                                   or os.path.exists(os.path.join(d.path, "a", "CRC.BAK")), step=0.001))
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        m, dirs, doc = read()
        self.assertEqual((m[("norvex_batch_interrupted", ())], doc["interrupted"]), (1, True))
        # The status it ended with, as a shell sees it, not that of its runs.
        self.assertEqual((m[("norvex_batch_exit_status", ())], doc["status"]), (128 + signal.SIGTERM,) * 2)
        self.assertEqual((dirs["b"]["result"], dirs["b"]["failing_since"]), ("refused", since))
        self.assertEqual(sorted(os.listdir(d.path)), ["a", "b", "norvex.prom", "state.json"])

    @posix_only
    @unittest.skipIf(os.geteuid() != 0 or shutil.which("setpriv") is None or not os.environ.get("NORVEX_SERVICE"),
                     "needs root, setpriv and the built service")
    def test_the_service_capabilities_are_all_a_run_needs(self):
        # As the service runs it: root with only the capabilities its unit
        # leaves, over files of other users in a directory root does not
        # own, one of them still held open by a writer that needs a lease
        # to be seen.
        with open(os.environ["NORVEX_SERVICE"]) as f:
            caps = re.search(r"(?m)^CapabilityBoundingSet=(.*)$", f.read()).group(1).split()
        bounding = "-all," + ",".join("+" + c[len("CAP_"):].lower() for c in caps)
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
        os.chmod(d.path, 0o755)
        for sub in ("a", "b"):
            os.chown(os.path.join(d.path, sub, "CRC.DAT"), 4101, 4102)
            os.chmod(os.path.join(d.path, sub, "CRC.DAT"), 0o640)
            # Writable by the filler's group, not by root but for its capabilities.
            os.chown(os.path.join(d.path, sub), 4103, 4102)
            os.chmod(os.path.join(d.path, sub), 0o775)
        # A Python that another user can start, wherever this one lies.
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        holder = self.start(["setpriv", "--reuid=4101", "--regid=4102", "--clear-groups", python, "-c",
                             HOLDER, os.path.join(d.path, "b", "CRC.DAT")], stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "open\n")
        done = self.batch(d, "30", "a", "b", prefix=("setpriv", "--bounding-set", bounding, "--inh-caps", "-all"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for sub in ("a", "b"):
            path = os.path.join(d.path, sub, "CRC.DAT")
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)), (4101, 4102, oct(0o640)), sub)
            self.assertEqual(d.files(sub).get("CRC.DAT"), after(30)[0])
        # The writer was waited for: b's run ended after it let go.
        self.assertIn("CRC.DAT.released", os.listdir(os.path.join(d.path, "b")))

    @unittest.skipUnless(UNDER_WINE, "names as Windows reads them, under wine")
    def test_windows_names_are_reached_and_no_run_starts_elsewhere(self):
        long = "/".join(["d" * 60] * 5)
        # Names that Windows trims to a sibling's as a working directory.
        trimmed = {"x.": "x", "y ": "y", "z..": "z", "w. .": "w"}
        odd = ["CON", "name.", "name ", long, *trimmed, *trimmed.values()]
        d = self.tree({"": {"CRC.DAT": OLD}, "archive/Keep": {"CRC.DAT": OLD},
                       **{name: {"CRC.DAT": OLD} for name in odd}})
        # The work directory as a drive of its own, whose root is a root.
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "n:")
        os.symlink(d.path, drive)
        self.addCleanup(os.remove, drive)
        done = self.batch(d, "--json", "-r", "30", "N:\\")
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        rows = {r["dir"]: r for r in map(json.loads, done.stdout.splitlines()[:-1])}
        self.assertIn('"summary"', done.stdout.splitlines()[-1])
        # Each is reached. A name Windows cannot start a program in by its
        # plain name, or one past 258 characters, is started in by its short
        # name, and packed there; CON, which is its own short name, fails as
        # such: never skipped, never "nothing to do" from elsewhere.
        for name in ["", "archive/Keep", "name.", "name ", long, *trimmed, *trimmed.values()]:
            row = rows["N:\\" + name.replace("/", "\\")]
            self.assertEqual(row["result"], "packed", row)
            self.assertEqual(d.files(name).get("CRC.DAT"), after(30)[0], name)
        self.assertEqual(rows["N:\\CON"]["result"], "failed")
        self.assertRegex(rows["N:\\CON"]["message"], "^Error in entering directory - no name of it that a program"
                                                      " can start in leads there .*; not packed$")
        self.assertEqual(d.files("CON"), {"CRC.DAT": OLD})
        # So does each trimmed name given as DIR, beside its sibling, by
        # the \\?\ name that Windows takes as it stands: a plain "N:\x." is
        # "N:\x" to Windows and to the batch alike.
        for name in trimmed:
            d.write(name + "/CRC.DAT", OLD)
        done = self.batch(d, "--json", "30", *(f"\\\\?\\N:\\{name}" for name in trimmed))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for name in trimmed:
            self.assertEqual(d.files(name), {"CRC.DAT": after(30)[0]}, name)
        # One directory however its case is spelled: the deeper entry wins, once.
        d.write("archive/Keep/CRC.DAT", OLD)
        conf = self.config(d, "90 N:\\archive\\**\n30 N:\\ARCHIVE\\Keep\n")
        done = self.batch(d, "--json", "--config", conf)
        rows = [r for r in map(json.loads, done.stdout.splitlines()[:-1]) if r["dir"].lower().endswith("keep")]
        self.assertEqual([(r["dir"], r["days"]) for r in rows], [("N:\\ARCHIVE\\Keep", 30)], done.stdout)
        self.assertEqual(d.files("archive/Keep"), {"CRC.DAT": after(30)[0]})

    @unittest.skipUnless(UNDER_WINE and os.geteuid() == 0 and shutil.which("mount"), "a mount under wine, as root")
    def test_one_file_system_by_the_volume_serial_under_wine(self):
        # Windows tells file systems apart by their volume serial: -x stops
        # at a mount inside the tree, and without it the walk goes in.
        d = self.tree({"here": {"CRC.DAT": OLD}, "mnt": {}})
        mnt = os.path.join(d.path, "mnt")
        subprocess.run(["mount", "-t", "tmpfs", "norvex-test", mnt], check=True)
        self.addCleanup(subprocess.run, ["umount", mnt], check=False)
        os.mkdir(os.path.join(mnt, "there"))
        d.write("mnt/there/CRC.DAT", OLD)
        for flag, dirs in (("-x", [".", ".\\here"]), ("-r", [".", ".\\here", ".\\mnt\\there"])):
            with self.subTest(flag=flag):
                done = self.batch(d, "-n", "-r", flag, "30", ".")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual([g[0] for g in self.lines(done.stdout)], dirs)
        self.assertEqual(d.files("mnt/there"), {"CRC.DAT": OLD})

    def test_a_single_directory_and_a_preview_say_so(self):
        d = self.tree({"a": {"CRC.DAT": OLD}})
        done = self.batch(d, "30", "a")
        self.assertRegex(done.stdout.splitlines()[-1], r"summary: 1 directory, 1 packed,")
        d = self.tree({"a": {"CRC.DAT": OLD}})
        rows = [json.loads(line) for line in self.batch(d, "-n", "--json", "30", "a").stdout.splitlines()]
        self.assertTrue(all(row.get("dry_run", row.get("summary", {}).get("dry_run")) is True for row in rows), rows)
        self.assertEqual(rows[0]["result"], "would_pack")
        self.assertRegex(self.batch(d, "-n", "30", "a").stdout.splitlines()[-1],
                         r"summary: \(dry run\) 1 directory, 1 would pack,")
        rows = [json.loads(line) for line in self.batch(d, "--json", "30", "a").stdout.splitlines()]
        self.assertFalse(any("dry_run" in row or "dry_run" in row.get("summary", {}) for row in rows), rows)

    def test_a_directory_that_does_not_exist_says_so(self):
        d = self.tree({"here": {"CRC.DAT": OLD}})
        absent = os.path.join(d.path, "absent")
        done = self.batch(d, "30", absent, os.path.join(d.path, "here"))
        self.assertEqual(done.returncode, 3)
        got = dict(self.lines(done.stdout))
        self.assertEqual(got[absent], "Error in entering directory - no such directory")
        self.assertEqual(d.files("here"), {"CRC.DAT": after(30)[0]})

    @unittest.skipIf(os.geteuid() != 0 or shutil.which("setpriv") is None, "needs root and setpriv")
    @posix_only
    def test_a_directory_that_cannot_be_read_is_reported(self):
        d = self.tree({"open": {"CRC.DAT": OLD}, "closed": {"CRC.DAT": OLD}})
        for top, dirs, files in os.walk(d.path):
            for name in [top] + [os.path.join(top, f) for f in files]:
                os.chown(name, 4101, 4101)
        os.chmod(os.path.join(d.path, "closed"), 0o300)
        done = self.batch(d, "-r", "30", d.path, prefix=("setpriv", "--reuid=4101", "--regid=4101", "--clear-groups"))
        self.assertEqual(done.returncode, 3, done.stdout)
        got = dict(self.lines(done.stdout))
        self.assertEqual(got[os.path.join(d.path, "closed")], "Error in reading directory - Permission denied")
        self.assertEqual(got[os.path.join(d.path, "open")] + "\n", report(*after(30)[1:]))

    @unittest.skipIf(shutil.which("unshare") is None, "needs unshare")
    @posix_only
    def test_one_file_system_does_not_descend_into_a_mount(self):
        d = self.tree({"here": {"CRC.DAT": OLD}, "mnt": {}})
        script = ('mount -t tmpfs norvex-test "$1/mnt" && mkdir "$1/mnt/there" && cp "$1/here/CRC.DAT" "$1/mnt/there/" '
                  '&& shift && "$@"')
        for flag, dirs in (("-x", ["", "here"]), ("-r", ["", "here", "mnt/there"])):
            with self.subTest(flag=flag):
                done = self.batch(d, "-n", "-r", flag, "30", d.path,
                                  prefix=("unshare", "-rm", "sh", "-c", script, "sh", d.path))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual([g[0] for g in self.lines(done.stdout)],
                                 [os.path.join(d.path, s) if s else d.path for s in dirs])

    def test_the_same_output_for_one_job_and_eight(self):
        layout = {f"d{i:02}/sub": {"CRC.DAT": OLD} for i in range(24)}
        layout.update({f"d{i:02}": {"CRC.BAK": OLD} for i in range(0, 24, 7)})
        outputs = []
        for jobs in ("1", "8"):
            d = self.tree(layout)
            done = self.batch(d, "--json", "-j", jobs, "-r", "30", ".")
            self.assertEqual(done.returncode, 3)
            rows = [json.loads(line) for line in done.stdout.splitlines()]
            for row in rows[:-1]:
                self.assertEqual(set(row), {"time", "dir", "days", "status", "result", "kept", "removed", "message"})
                self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                del row["time"]
                row["dir"] = os.path.normpath(row["dir"].replace("\\", "/"))
            outputs.append(rows)
        self.assertEqual(outputs[0], outputs[1])
        summary = outputs[0][-1]["summary"]
        self.assertEqual(summary, {"directories": 29, "packed": 24, "nothing_to_do": 1, "failed": 0,
                                   "needs_person": 4, "busy": 0, "kept": 24 * after(30)[1],
                                   "removed": 24 * after(30)[2],
                                   "interrupted": False, "status": 3})
        self.assertEqual([r["dir"] for r in outputs[0][:-1]][:3], [".", "d00", "d00/sub"])
        self.assertEqual(outputs[0][1]["result"], "needs_person")
        self.assertEqual(outputs[0][2]["result"], "packed")

    @posix_only
    def test_json_lines_parse_whatever_a_directory_is_called(self):
        d = self.tree({})
        for name in (b"caf\xe9", b"caf\xe8", b"line\nbreak", b'quote"back\\slash'):
            os.makedirs(os.path.join(os.fsencode(d.path), name))
            with open(os.path.join(os.fsencode(d.path), name, b"CRC.DAT"), "wb") as f:
                f.write(OLD)
        done = self.batch(d, "--json", "-r", "30", ".")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual(sorted(os.path.basename(r["dir"]) for r in rows[1:-1]),
                         sorted(["caf\ufffd", "caf\ufffd", "line\nbreak", 'quote"back\\slash']))
        # Names that are not UTF-8 stay apart by their bytes, given beside.
        self.assertEqual(sorted(bytes.fromhex(r["dir_bytes"]) for r in rows[1:-1] if "dir_bytes" in r),
                         [b"./caf\xe8", b"./caf\xe9"])
        text = self.batch(d, "-r", "30", ".")
        self.assertIn("./line\\nbreak Records Kept:", text.stdout)

    @posix_only
    def test_no_two_names_show_alike_in_the_text_lines(self):
        # A line end and the two characters \n; bytes that are not UTF-8;
        # a C1 control: each name shows as its own escape, and any two stay
        # apart.
        names = [b"a\nb", b"a\\nb", b"caf\xe9", b"caf\\351", b"next\xc2\x85line", "caf\u00e9".encode()]
        d = self.tree({})
        for name in names:
            os.makedirs(os.path.join(os.fsencode(d.path), name))
            with open(os.path.join(os.fsencode(d.path), name, b"CRC.DAT"), "wb") as f:
                f.write(OLD)
        done = subprocess.run([BATCH, "-r", "30", "."], cwd=d.path, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        shown = sorted(line.split(b" ")[1] for line in done.stdout.splitlines()[:-1] if line.split(b" ")[1] != b".")
        self.assertEqual(shown, sorted([b"./a\\nb", b"./a\\\\nb", b"./caf\\351", b"./caf\\\\351",
                                        b"./next\\302\\205line", "./caf\u00e9".encode()]))

    def test_a_dry_run_foresees_the_run_and_changes_nothing(self):
        # Each directory as a run would meet it; run as a user who is not
        # root where the case can stage one, so that permissions count.
        as_root = os.geteuid() == 0 and shutil.which("setpriv") is not None and not UNDER_WINE
        lacking = OLD + crc_file([0])[16:]
        layout = {
            "plain": {"CRC.DAT": OLD},
            "leftover": {"CRC.DAT": OLD, "CRC.TMP": b"leftover"},
            "alone": {"CRC.BAK": OLD},
            "empty": {},
            "link": {"CRC.DAT.real": OLD},
            "read-only": {"CRC.DAT": OLD},
            "bak-dir": {"CRC.DAT": OLD, "CRC.BAK/x": b""},
            "tmp-dir": {"CRC.DAT": OLD, "CRC.TMP/x": b""},
            "unsearchable": {"CRC.DAT": OLD},
            "unaccounted": {"CRC.DAT": OLD, "CRC.BAK": lacking},
            "copy-of-old": {"CRC.DAT": OLD, "CRC.BAK": OLD},
        }
        if as_root:
            layout["foreign"] = {"CRC.DAT": OLD}
        if UNDER_WINE:
            for posix_only_case in ("link", "read-only", "unsearchable", "bak-dir", "tmp-dir"):
                del layout[posix_only_case]
        d = self.workdir()
        for sub, files in layout.items():
            os.makedirs(os.path.join(d.path, sub), exist_ok=True)
            for name, content in files.items():
                os.makedirs(os.path.dirname(os.path.join(d.path, sub, name)), exist_ok=True)
                d.write(os.path.join(sub, name), content)
        prefix = ()
        if not UNDER_WINE:
            os.symlink("CRC.DAT.real", os.path.join(d.path, "link", "CRC.DAT"))
            if as_root:
                for top, dirs, files in os.walk(d.path):
                    for name in [top] + [os.path.join(top, f) for f in files + dirs]:
                        os.lchown(name, 4101, 4101)
                os.chown(os.path.join(d.path, "foreign", "CRC.DAT"), 4102, 4102)
                prefix = ("setpriv", "--reuid=4101", "--regid=4101", "--clear-groups")
        dirs = sorted(layout)
        modes = {"read-only": 0o555, "unsearchable": 0o600}
        for sub, mode in modes.items():
            if sub in layout:
                os.chmod(os.path.join(d.path, sub), mode)
        try:
            before = self.snapshot(d)
            foreseen = self.batch(d, "-n", "30", *dirs, prefix=prefix)
            foreseen_json = self.batch(d, "-n", "--json", "30", *dirs, prefix=prefix)
            self.assertEqual(self.snapshot(d), before, "the dry run changed something")
            done = self.batch(d, "--json", "30", *dirs, prefix=prefix)
        finally:
            for sub in modes:
                if sub in layout:
                    os.chmod(os.path.join(d.path, sub), 0o755)
        self.assertEqual(foreseen.returncode, done.returncode)
        lines = self.lines(foreseen.stdout)
        self.assertEqual([dir_ for dir_, _ in lines], dirs)
        # Every line says it is a preview, in text and in JSON.
        self.assertTrue(all(message.startswith("(dry run) ") for _, message in lines), lines)
        rows = [json.loads(line) for line in foreseen_json.stdout.splitlines()]
        self.assertTrue(all(row.get("dry_run", row.get("summary", {}).get("dry_run")) is True for row in rows), rows)
        ran = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertFalse(any("dry_run" in row or "dry_run" in row.get("summary", {}) for row in ran), ran)
        # And each foresees what the run then did, to its message.
        strip = lambda row: {k: v for k, v in row.items() if k not in ("time", "dry_run")}
        # "would_pack" foresees "packed".
        self.assertEqual([dict(strip(r), result="packed" if r["result"] == "would_pack" else r["result"])
                          for r in rows[:-1]], [strip(r) for r in ran[:-1]])
        self.assertNotIn("packed", [r["result"] for r in rows[:-1]])
        self.assertEqual(strip(rows[-1]["summary"]), strip(ran[-1]["summary"]))
        got = {dir_: message[len("(dry run) "):] for dir_, message in lines}
        self.assertEqual(got["plain"] + "\n", report(*after(30)[1:]))
        self.assertEqual(got["empty"], "nothing to do")
        self.assertEqual(got["alone"], "CRC.BAK holds the data and CRC.DAT is missing; rename CRC.BAK to CRC.DAT")
        self.assertEqual(got["unaccounted"], "Error in checking CRC.BAK - it holds records that CRC.DAT lacks, and "
                                             "no note of a run; CRC.BAK kept for a person")
        if not UNDER_WINE:
            self.assertTrue(got["link"].startswith("Error in checking CRC.DAT - it is a symbolic link"), got)
            self.assertEqual(got["bak-dir"], "Error in deleting old CRC.BAK - Is a directory")
            self.assertEqual(got["tmp-dir"], "Error in deleting old CRC.TMP - Is a directory")
        if prefix:
            self.assertEqual(got["read-only"], "Error in opening output file - Permission denied")
            self.assertEqual(got["unsearchable"], "Error in entering directory - Permission denied")
            self.assertTrue(got["foreign"].startswith("Error in checking CRC.DAT - it belongs to 4102"), got)
        results = {r["dir"]: r["result"] for r in rows[:-1]}
        # A CRC.BAK that waits for a person is counted so, whoever found it.
        self.assertEqual((results["alone"], results["unaccounted"]), ("needs_person", "needs_person"))
        self.assertEqual(rows[-1]["summary"]["needs_person"], 2)
        if not UNDER_WINE:
            self.assertEqual(results["link"], "refused")
        if prefix:
            self.assertEqual((results["read-only"], results["foreign"]), ("failed", "refused"))

    def test_a_batch_without_norvex_beside_it(self):
        # On POSIX the batch runs norvex in a child of its own and needs no
        # program beside it: alone, it packs. On Windows it starts
        # norvex.exe from its own folder, and names it where it is missing.
        d = self.tree({"a": {"CRC.DAT": OLD}})
        alone = reachable(BATCH)
        done = d.run("30", "a", program=alone, encoding="utf-8")
        if not UNDER_WINE:
            new, kept, removed = packed(OLD, NOW - 30 * DAY)
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertEqual(dict(self.lines(done.stdout))["a"], f"Records Kept: {kept}   Removed: {removed}")
            self.assertEqual(d.files("a"), {"CRC.DAT": new})
            return
        self.assertEqual(done.returncode, 3)
        # Named by where it was looked for, as Windows names it.
        where = os.path.basename(os.path.dirname(alone))
        self.assertRegex(dict(self.lines(done.stdout))["a"],
                         r"^Error in starting norvex \(.*" + re.escape(where) + r".norvex(\.exe)?\) - ")
        self.assertEqual(d.files("a"), {"CRC.DAT": OLD})

    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    @posix_only
    def test_a_run_that_cannot_be_started_is_named_and_the_next_goes_on(self):
        # The child that would run norvex cannot be made (the first time),
        # or cannot enter its directory (every time): that directory fails,
        # named, and nothing in it moves; the batch goes on.
        new, kept, removed = packed(OLD, NOW - 30 * DAY)
        rows = [
            ("no child", ["-e", "trace=clone,clone3", "-e", "inject=clone,clone3:error=EAGAIN:when=1"],
             "Error in starting norvex - Resource temporarily unavailable", f"Records Kept: {kept}   Removed: {removed}"),
            ("no entry", ["-f", "-e", "trace=fchdir", "-e", "inject=fchdir:error=EACCES"],
             "Error in starting norvex - Permission denied", "Error in starting norvex - Permission denied"),
        ]
        for name, strace, line, next_line in rows:
            with self.subTest(name):
                d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}})
                done = d.run("--jobs", "1", "30", "a", "b", prefix=("strace", "-o", os.devnull, *strace),
                             program=BATCH, encoding="utf-8")
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertEqual(self.lines(done.stdout), [("a", line), ("b", next_line)])
                self.assertEqual(d.files("a"), {"CRC.DAT": OLD})
                self.assertEqual(d.files("b"), {"CRC.DAT": new if next_line.startswith("Records") else OLD})

    @posix_only
    def test_a_run_starts_as_the_program_started_alone(self):
        # Each run is a child of the batch that runs norvex itself; it must
        # start as norvex started on its own does: none of the batch's
        # descriptors (its configuration's lock, its state, the other
        # directories, their runs' pipes), the same signals handled,
        # ignored and blocked, input from the null device, named norvex.
        d = self.tree({"a": {"CRC.DAT": OLD}, "b": {"CRC.DAT": OLD}, "alone": {"CRC.DAT": OLD}})
        here = lambda sub: os.path.join(d.path, sub)
        config = self.config(d, "30 @/a\n30 @/b\n")
        holders = [self.holding(here(f"{sub}/CRC.DAT")) for sub in ("a", "b", "alone")]
        batch = self.start([BATCH, "--jobs", "2", "--config", config, "--state", here("state.json")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        alone = self.start([os.path.abspath(os.environ["NORVEX_PROGRAM"]), "30"], cwd=here("alone"), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Each waits for its writer once CRC.TMP has become CRC.DAT; CRC.BAK
        # is made before that, with the new file still open.
        for sub in ("a", "b", "alone"):
            self.assertTrue(wait_until(lambda: os.path.exists(here(f"{sub}/CRC.BAK")) and
                                       not os.path.exists(here(f"{sub}/CRC.TMP"))))

        def children(pid):
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(c) for c in f.read().split()]

        def looks(pid):
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            fds = {int(n): os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")}
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            return {"signals": {k: status[k].strip() for k in ("SigBlk", "SigIgn", "SigCgt")}, "comm": comm,
                    "fds": fds, "cwd": os.readlink(f"/proc/{pid}/cwd")}

        runs = [looks(pid) for pid in children(batch.pid)]
        model = looks(alone.pid)
        self.assertEqual(sorted(run["cwd"] for run in runs), [here("a"), here("b")])
        for run in runs:
            self.assertEqual(run["comm"], "norvex")
            self.assertEqual(run["signals"], model["signals"])
            self.assertEqual(run["fds"][0], "/dev/null")
            self.assertTrue(run["fds"][1].startswith("pipe:"), run["fds"])
            self.assertEqual(run["fds"][1], run["fds"][2])
            # The rest are its own directory's, in the number the model holds.
            own = {n: t for n, t in run["fds"].items() if n > 2}
            self.assertTrue(all(t == run["cwd"] or t.startswith(run["cwd"] + "/") for t in own.values()),
                            run["fds"])
            self.assertEqual(len(own), len([n for n in model["fds"] if n > 2]), (run["fds"], model["fds"]))
        for holder in holders:
            holder.communicate("go\n", timeout=60)
        out, err = batch.communicate(timeout=60)
        self.assertEqual(batch.returncode, 0, out + err)
        new, kept, removed = packed(OLD, NOW - 30 * DAY)
        self.assertEqual(self.lines(out), [(here("a"), f"Records Kept: {kept}   Removed: {removed}"),
                                           (here("b"), f"Records Kept: {kept}   Removed: {removed}")])
        alone.communicate(timeout=60)
        for sub in ("a", "b", "alone"):
            self.assertEqual(d.files(sub), {"CRC.DAT": new})

    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    @posix_only
    def test_a_termination_during_the_walk_ends_it_and_starts_no_run(self):
        # The only CRC.DAT is the last directory the walk reaches; the
        # signal comes at the 500th directory listing, long before it
        # (strace delivers it there).
        layout = {f"d{i:02}/e{j:02}": {} for i in range(60) for j in range(60)}
        layout["z/last"] = {"CRC.DAT": OLD}
        d = self.tree(layout)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                name = sig.name[len("SIG"):]
                done = subprocess.run(["strace", "-o", os.devnull, "-e", "trace=getdents64", "-e",
                                       f"inject=getdents64:signal={name}:when=500", BATCH, "-r", "30", d.path],
                                      cwd=d.path, capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, -sig, done.stderr)
                # The tree's root, which the walk began with, then the
                # summary, whole: no run started after the signal.
                self.assertEqual([g[0] for g in self.lines(done.stdout)], [d.path], done.stdout)
                self.assertRegex(done.stdout.splitlines()[-1],
                                 r"summary: 1 directory, 0 packed, 1 nothing to do, .*; interrupted$")
                self.assertEqual(d.files("z/last"), {"CRC.DAT": OLD})

    @posix_only
    def test_sigterm_stops_the_batch_with_every_crc_file_whole(self):
        big = crc_file([NOW - (i % 60) * DAY for i in range(200_000)])
        new = packed(big, NOW - 30 * DAY)[0]
        d = self.tree({f"d{i:02}": {"CRC.DAT": big} for i in range(40)})
        proc = self.start([BATCH, "-j", "2", "-r", "30", d.path], cwd=d.path, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
        # Once the first directory is packed.
        first = os.path.join(d.path, "d00", "CRC.DAT")
        self.assertTrue(wait_until(lambda: os.path.getsize(first) != len(big), step=0.001))
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertTrue(out.splitlines()[-1].endswith("; interrupted"), out)
        states = set()
        for i in range(40):
            files = d.files(f"d{i:02}")
            self.assertIn(files.get("CRC.DAT"), (big, new))
            # A run ended just after the replace leaves the old file's
            # second name, which the next run settles.
            self.assertLessEqual(set(files), {"CRC.DAT", "CRC.BAK"})
            states.add(files["CRC.DAT"] == new)
        self.assertEqual(states, {True, False}, "the batch stopped before it started or after it ended")
        again = self.batch(d, "-r", "30", d.path)
        self.assertEqual(again.returncode, 0, again.stderr)
        for i in range(40):
            self.assertEqual(d.files(f"d{i:02}"), {"CRC.DAT": new})


if __name__ == "__main__":
    unittest.main()
