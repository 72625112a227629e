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
    "./usr/share/man/man1/norvex.1.gz",
    "./usr/share/man/man1/norvex2.1.gz",
    "./usr/share/man/man1/norvex-info.1.gz",
    "./usr/share/doc/norvex/README.md",
    "./usr/share/doc/norvex/copyright",
    "./usr/share/doc/norvex/changelog.Debian.gz",
    "./usr/share/lintian/overrides/norvex",
}
PROGRAMS = ("norvex", "norvex2", "norvex-info")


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
            if not line.startswith("d") and line.split()[-1].startswith("./usr/bin/"):
                self.assertTrue(line.startswith("-rwxr-xr-x root/root"), line)

    def test_lintian_finds_no_error_or_warning(self):
        checked = run("lintian", "--fail-on", "error,warning", "--display-info", self.deb)
        problems = [line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(problems, [])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_programs_are_hardened(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                checked = run("hardening-check", os.path.join(self.root, "usr/bin", program))
                for feature in ("Position Independent Executable", "Stack protected",
                                "Fortify Source functions", "Read-only relocations", "Immediate binding"):
                    self.assertRegex(checked.stdout, rf"{feature}: yes", checked.stdout)

    def test_version_everywhere(self):
        with subprocess.Popen(["gzip", "-dc", os.path.join(self.root, "usr/share/doc/norvex/changelog.Debian.gz")],
                              stdout=subprocess.PIPE, text=True) as unzip:
            first = unzip.stdout.readline()
        self.assertTrue(first.startswith(f"norvex ({VERSION}-1) "), first)
        shown = run(os.path.join(self.root, "usr/bin/norvex-info"), "--version")
        self.assertEqual((shown.returncode, shown.stdout), (0, f"norvex-info {VERSION}\n"))
        for page in PROGRAMS:
            with self.subTest(page=page):
                with subprocess.Popen(["gzip", "-dc", os.path.join(self.root, f"usr/share/man/man1/{page}.1.gz")],
                                      stdout=subprocess.PIPE, text=True) as unzip:
                    th = next(line for line in unzip.stdout if line.startswith(".TH"))
                self.assertIn(f'"NORVEX {VERSION}"', th)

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
