# SPDX-License-Identifier: MIT
"""Checks what the documents promise: every ```console block of README
runs, each command as shown, with the output shown, and the version agrees
wherever it is written.

  check_docs.py BUILD_DIR VERSION
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
del sys.argv[1:3]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
from harness import clear_stale_faketime_names  # noqa: E402


def read(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def console_blocks(text):
    """Each ```console block as a list of (command, expected output)."""
    blocks = []
    for body in re.findall(r"^```console\n(.*?)^```$", text, flags=re.S | re.M):
        steps = []
        for line in body.splitlines(keepends=True):
            if line.startswith("$ "):
                steps.append([line[2:].rstrip("\n"), ""])
            elif steps:
                steps[-1][1] += line
        blocks.append(steps)
    return blocks


class Readme(unittest.TestCase):
    def test_console_blocks_run_as_shown(self):
        clear_stale_faketime_names(at_most_every=0)
        # In one directory, top to bottom, as a reader goes through README.
        blocks = console_blocks(read("README.md"))
        self.assertGreater(len(blocks), 0)
        work = tempfile.mkdtemp(prefix="norvex-readme-")
        try:
            # The source tree's build/release as the commands name it, and
            # the installed programs on PATH.
            os.makedirs(os.path.join(work, "build"))
            os.symlink(BUILD, os.path.join(work, "build", "release"))
            path = os.pathsep.join([os.path.join(BUILD, "bin"), os.environ.get("PATH", "")])
            env = dict(os.environ, PATH=path)
            for command, expected in (step for steps in blocks for step in steps):
                with self.subTest(command=command):
                    done = subprocess.run(["sh", "-c", command], cwd=work, env=env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertEqual(done.stdout, expected)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Version(unittest.TestCase):
    def test_agrees_everywhere(self):
        readme = read("README.md")
        # File names that carry a version: each must carry this one.
        named = re.findall(r"norvex[_-](\d+\.\d+\.\d+)(?:-1_amd64\.deb|-win(?:32|64)\.zip)", readme)
        self.assertGreater(len(named), 2)
        self.assertEqual(set(named), {VERSION})
        changelog = read("CHANGELOG.md")
        self.assertEqual(re.findall(r"^## (\S+)", changelog, flags=re.M)[0], VERSION)
        shown = subprocess.run([os.path.join(BUILD, "bin", "norvex-info"), "--version"],
                               capture_output=True, text=True)
        self.assertEqual(shown.stdout, f"norvex-info {VERSION}\n")
        for page in ("norvex", "norvex2", "norvex-info"):
            with open(os.path.join(BUILD, "doc", f"{page}.1"), encoding="utf-8") as f:
                th = next(line for line in f if line.startswith(".TH"))
            self.assertIn(f'"NORVEX {VERSION}"', th)


if __name__ == "__main__":
    unittest.main()
