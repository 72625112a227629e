# SPDX-License-Identifier: MIT
"""Checks the Debian package in a build tree: its fields, its contents, the
manual pages as installed, and the installed norvex run in a scratch root.

  check_package.py BUILD_DIR VERSION
"""

import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD, VERSION = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

EXPECTED_FILES = {
    "./usr/bin/norvex",
    "./usr/bin/norvex2",
    "./usr/bin/norvex-info",
    "./usr/bin/norvex-batch",
    "./usr/share/man/man1/norvex.1.gz",
    "./usr/share/man/man1/norvex2.1.gz",
    "./usr/share/man/man1/norvex-info.1.gz",
    "./usr/share/man/man1/norvex-batch.1.gz",
    "./lib/systemd/system/norvex-batch.service",
    "./lib/systemd/system/norvex-batch.timer",
    "./lib/systemd/system/norvex-batch-failure@.service",
    "./etc/norvex/batch.conf",
    "./etc/cron.daily/norvex-batch",
    "./usr/share/doc/norvex/README.md",
    "./usr/share/doc/norvex/copyright",
    "./usr/share/doc/norvex/changelog.Debian.gz",
    "./usr/share/doc/norvex/changelog.gz",
    "./usr/share/lintian/overrides/norvex",
    "./usr/share/norvex/norvex-batch.rules.yml",
}
PROGRAMS = ("norvex", "norvex2", "norvex-info", "norvex-batch")


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        debs = glob.glob(os.path.join(BUILD, "norvex_*.deb"))
        assert len(debs) == 1, f"expected one package in {BUILD}, found {debs}"
        cls.deb = debs[0]
        cls.root = tempfile.mkdtemp(prefix="norvex-pkg-")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_the_package_made_again_is_the_same_bytes(self):
        # cpack again, a second later, into another directory: the files
        # are installed anew, with new times, and must not carry them.
        out = tempfile.mkdtemp(prefix="norvex-pkg-again-")
        self.addCleanup(shutil.rmtree, out, True)
        os.utime(os.path.join(BUILD, "bin", "norvex"))  # a build time that differs
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        done = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        again = glob.glob(os.path.join(out, "norvex_*.deb"))
        self.assertEqual(len(again), 1, again)
        with open(self.deb, "rb") as f, open(again[0], "rb") as g:
            self.assertTrue(f.read() == g.read(), "two packages of one build differ")

    def test_fields(self):
        self.assertEqual(self.field("Package"), "norvex")
        self.assertEqual(self.field("Version"), f"{VERSION}-1")
        self.assertRegex(self.field("Maintainer"), r"^.+ <[^@\s]+@[^@\s]+>$")
        self.assertEqual(self.field("Section"), "utils")
        self.assertIn("libc6", self.field("Depends"))
        self.assertTrue(self.field("Description").startswith("CRC file packer"))

    def test_contents(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {line.split()[-1] for line in listing if not line.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        for line in listing:
            if not line.startswith("d") and line.split()[-1].startswith(("./usr/bin/", "./etc/cron.daily/")):
                self.assertTrue(line.startswith("-rwxr-xr-x root/root"), line)
        self.assertIn("./etc/norvex/batch.d/", {line.split()[-1] for line in listing if line.startswith("d")})

    def test_configuration_files_and_scheduling(self):
        control = tempfile.mkdtemp(prefix="norvex-control-")
        try:
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(sorted(f.read().split()), ["/etc/cron.daily/norvex-batch", "/etc/norvex/batch.conf"])
            with open(os.path.join(control, "postinst")) as f:
                self.assertIn("deb-systemd-helper enable norvex-batch.timer", f.read())
        finally:
            shutil.rmtree(control, ignore_errors=True)
        # The configuration packs nothing until a line is added.
        with open(os.path.join(self.root, "etc/norvex/batch.conf")) as f:
            self.assertTrue(all(line.startswith("#") or not line.strip() for line in f))
        units = [os.path.join(self.root, "lib/systemd/system", n)
                 for n in ("norvex-batch.service", "norvex-batch.timer", "norvex-batch-failure@.service")]
        with open(units[0]) as f:
            self.assertIn("ExecStart=/usr/bin/norvex-batch --config /etc/norvex/batch.conf --config /etc/norvex/batch.d",
                          f.read())
        # systemd-analyze verify on copies whose program is the unpacked one.
        work = tempfile.mkdtemp(prefix="norvex-units-")
        try:
            copies = []
            for unit in units:
                with open(unit) as f:
                    text = f.read().replace("/usr/bin/norvex-batch", os.path.join(self.root, "usr/bin/norvex-batch"))
                copies.append(os.path.join(work, os.path.basename(unit)))
                with open(copies[-1], "w") as f:
                    f.write(text)
            verified = run("systemd-analyze", "verify", "--man=no", *copies)
            self.assertEqual((verified.returncode, verified.stderr), (0, ""))
            # Confined as README says: an exposure of 2.2, under 3.0.
            rated = run("systemd-analyze", "security", "--offline=true", "--threshold=30", "--no-pager", copies[0])
            self.assertEqual(rated.returncode, 0, rated.stdout[-400:])
            self.assertIn("Overall exposure level for norvex-batch.service: 2.2", rated.stdout)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_manual_pages_as_installed(self):
        man = os.path.join(self.root, "usr/share/man")
        for page, name in (("norvex", "remove expired records from a CRC file"),
                           ("norvex2", "remove expired records from a CRC file"),
                           ("norvex-info", "show what a CRC file holds")):
            with self.subTest(page=page):
                shown = run("man", "--warnings", "-M", man, "-P", "cat", page,
                            env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, "")
                self.assertIn(name, " ".join(shown.stdout.split()))  # as justified
                self.assertIn("EXIT STATUS", shown.stdout)

    @unittest.skipIf(shutil.which("lintian") is None and os.environ.get("CI") != "true", "needs lintian")
    def test_lintian_finds_no_error_or_warning(self):
        done = subprocess.run(["lintian", "--allow-root", self.deb], capture_output=True, text=True)
        tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])

    def test_a_hung_night_ends_and_every_night_comes_once(self):
        def read(name):
            with open(os.path.join(self.root, name)) as f:
                return f.read()
        self.assertRegex(read("lib/systemd/system/norvex-batch.service"), r"(?m)^TimeoutStartSec=\S+")
        timer = read("lib/systemd/system/norvex-batch.timer")
        self.assertRegex(timer, r"(?m)^OnCalendar=.* UTC$")
        self.assertIn("FixedRandomDelay=true", timer)
        self.assertIn("ionice -c 3", read("etc/cron.daily/norvex-batch"))

    def test_programs_carry_no_compiler_comment(self):
        # Stripped as Debian strips: no .comment or .note section left.
        for program in PROGRAMS:
            with self.subTest(program=program):
                sections = run("readelf", "-S", "-W", os.path.join(self.root, "usr/bin", program)).stdout
                self.assertNotIn(" .comment ", sections)
                self.assertNotRegex(sections, r" \.note\s")

    def test_installed_program_packs(self):
        work = tempfile.mkdtemp(prefix="norvex-pkg-run-")
        try:
            old = b"H" * 16 + struct.pack("<Ii", 1, 0) + struct.pack("<Ii", 2, 1000)
            with open(os.path.join(work, "CRC.DAT"), "wb") as f:
                f.write(old)
            for program in ("norvex", "norvex2"):
                result = run(os.path.join(self.root, "usr/bin", program), "30", cwd=work)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertTrue(result.stdout.startswith("\nNORVEX 1.0 - CRC file packer"))
            self.assertIn("Records Kept: 1   Removed: 0\n", result.stdout)
            shown = run(os.path.join(self.root, "usr/bin/norvex-info"), "--json", cwd=work)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn('"records": 1,', shown.stdout)
            self.assertEqual(os.listdir(work), ["CRC.DAT"])
            with open(os.path.join(work, "CRC.DAT"), "rb") as f:
                self.assertEqual(f.read(), old[:24])
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
