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

    def test_the_debian_files_stay_in_the_package(self):
        names = self.installed()
        for debian_only in ("changelog.Debian.gz", "lintian"):
            self.assertFalse([n for n in names if debian_only in n], names)
        doc = os.path.join(PREFIX.lstrip("/"), "share/doc/norvex")
        for document in ("README.md", "LICENSE", "changelog.gz"):
            self.assertIn(os.path.join(doc, document), names)


if __name__ == "__main__":
    unittest.main()
