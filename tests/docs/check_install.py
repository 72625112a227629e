# SPDX-License-Identifier: MIT
"""Installs a build tree into a staging directory, as `cmake --install`
does for a source install, and checks that what it installs agrees with
itself: the service, the cron script, the manual page and --help name one
configuration path, the cron script goes only where cron reads it, and
the Debian package's own files stay out.

  check_install.py BUILD_DIR PREFIX
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, PREFIX = os.path.abspath(sys.argv[1]), sys.argv[2]
del sys.argv[1:3]


class SourceInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="norvex-stage-")
        subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=cls.stage), check=True,
                       capture_output=True)
        cls.top = cls.stage + PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def installed(self):
        return {os.path.relpath(os.path.join(top, name), self.stage)
                for top, _, files in os.walk(self.stage) for name in files}

    def test_one_configuration_path_everywhere(self):
        with open(os.path.join(self.top, "lib/systemd/system/norvex-batch.service")) as f:
            unit = f.read()
        config = re.search(r"--config (\S+)/batch\.conf", unit).group(1)
        self.assertIn(f"Description=Pack the CRC files that {config}/batch.conf lists", unit)
        self.assertTrue(os.path.isfile(self.stage + config + "/batch.conf"), "the configuration is installed there")
        with gzip.open(os.path.join(self.top, "share/man/man1/norvex-batch.1.gz"), "rt") as f:
            page = f.read()
        self.assertIn(f"{config}/batch.conf", page)
        shown = subprocess.run([os.path.join(self.top, "bin/norvex-batch"), "--help"], capture_output=True,
                               text=True).stdout
        self.assertIn(f"{config}/batch.conf", shown)
        cron = [name for name in self.installed() if "cron" in name]
        if config == "/etc/norvex":
            self.assertEqual(cron, ["etc/cron.daily/norvex-batch"])
        else:
            self.assertEqual(cron, [], "a cron script where cron never reads it")

    def test_the_pages_name_the_paths_of_this_install(self):
        # Every program a page's example starts, in the bin of this install;
        # the cron script either installed or said not to be.
        names = self.installed()
        for page in ("norvex", "norvex2", "norvex-info", "norvex-batch"):
            with self.subTest(page=page), gzip.open(os.path.join(self.top, f"share/man/man1/{page}.1.gz"),
                                                    "rt") as f:
                text = f.read()
            for where, program in re.findall(r"(/[\w/.-]*)/bin/(norvex[\w-]*)", text):
                self.assertEqual(where, PREFIX, f"{page}: {where}/bin/{program}")
                self.assertIn(os.path.join(PREFIX.lstrip("/"), "bin", program), names)
            if "/etc/cron.daily/norvex-batch" in text and "etc/cron.daily/norvex-batch" not in names:
                self.assertIn("did not put it there", text, page)

    def stage_install(self):
        stage = tempfile.mkdtemp(prefix="norvex-stage-")
        self.addCleanup(shutil.rmtree, stage, True)
        return stage, self.install_into(stage)

    def install_into(self, stage):
        return subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=stage), check=True,
                              capture_output=True, text=True).stdout

    def files_under(self, stage):
        return {os.path.relpath(os.path.join(top, name), stage): open(os.path.join(top, name), "rb").read()
                for top, _, files in os.walk(stage) for name in files}

    def test_an_edited_configuration_outlives_an_install_and_the_uninstall(self):
        stage, _ = self.stage_install()
        top = stage + PREFIX
        with open(os.path.join(self.top, "lib/systemd/system/norvex-batch.service")) as f:
            config = re.search(r"--config (\S+)/batch\.conf", f.read()).group(1)
        conf = stage + config + "/batch.conf"
        with open(conf, "rb") as f:
            shipped = f.read()
        # An install over one that was never edited changes nothing.
        self.install_into(stage)
        self.assertFalse(os.path.exists(conf + ".new"))
        with open(conf, "ab") as f:
            f.write(b"30 /srv/crc\n")
        said = self.install_into(stage)
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), shipped + b"30 /srv/crc\n")
        with open(conf + ".new", "rb") as f:
            self.assertEqual(f.read(), shipped)
        self.assertIn(f"Kept: {conf}", said)
        # The configuration's own words name this install's directory.
        self.assertIn(f"# {config}/batch.d are read after this one".encode(), shipped)
        # The timer as the README has it enabled, by a link to its unit.
        wants = os.path.join(stage, "etc/systemd/system/timers.target.wants")
        os.makedirs(wants)
        os.symlink(os.path.join(PREFIX, "lib/systemd/system/norvex-batch.timer"),
                   os.path.join(wants, "norvex-batch.timer"))
        done = subprocess.run(["cmake", "--build", BUILD, "--target", "uninstall"],
                              env=dict(os.environ, DESTDIR=stage), check=True, capture_output=True, text=True)
        self.assertEqual(self.files_under(stage), {os.path.relpath(conf, stage): shipped + b"30 /srv/crc\n"},
                         done.stdout)
        # Named as kept, though the second install's manifest holds only
        # batch.conf.new; the directory that holds it says so.
        self.assertIn(f"Kept: {conf}, which was edited", done.stdout)
        self.assertIn(f"Kept: {stage + config}/, which still holds batch.conf", done.stdout)
        self.assertNotIn("did not put there", done.stdout)
        self.assertEqual(os.listdir(wants), [])
        # No directory the install made is left empty.
        self.assertEqual(self.directories_under(stage) - self.above(stage, conf) - self.above(stage, wants + "/x"),
                         set(), done.stdout)
        # Without the edit, nothing of the install is left.
        os.remove(conf)
        self.install_into(stage)
        done = subprocess.run(["cmake", "--build", BUILD, "--target", "uninstall"],
                              env=dict(os.environ, DESTDIR=stage), check=True, capture_output=True, text=True)
        self.assertEqual(self.files_under(stage), {})
        self.assertFalse(os.path.exists(stage + config))
        self.assertEqual(self.directories_under(stage) - self.above(stage, stage + PREFIX + "/x")
                         - self.above(stage, wants + "/x"), set(), done.stdout)

    def directories_under(self, stage):
        return {os.path.relpath(os.path.join(top, name), stage) for top, dirs, _ in os.walk(stage) for name in dirs}

    def above(self, stage, path):
        """The directories that hold `path`, below `stage`."""
        parts = os.path.relpath(os.path.dirname(path), stage).split(os.sep)
        return {os.path.join(*parts[:n]) for n in range(1, len(parts) + 1)}

    def test_the_debian_files_stay_in_the_package(self):
        names = self.installed()
        for debian_only in ("changelog.Debian.gz", "lintian"):
            self.assertFalse([n for n in names if debian_only in n], names)
        doc = os.path.join(PREFIX.lstrip("/"), "share/doc/norvex")
        for document in ("README.md", "LICENSE", "changelog.gz"):
            self.assertIn(os.path.join(doc, document), names)


if __name__ == "__main__":
    unittest.main()
