# SPDX-License-Identifier: MIT
"""Checks that each program's --help and its manual pages (the Linux page
and the Windows text page) list the same options, so that an option added
in one place and forgotten in another fails here.

  check_options.py BUILD_DIR
"""

import os
import re
import subprocess
import sys
import unittest

BUILD = os.path.abspath(sys.argv[1])
del sys.argv[1:2]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LONG_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")


def read(*parts):
    with open(os.path.join(TOP, *parts), encoding="utf-8") as f:
        return f.read()


def in_help(program):
    done = subprocess.run([os.path.join(BUILD, "bin", program), "--help"], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done
    return set(LONG_OPTION.findall(done.stdout))


def in_man_page(page):
    """The long options of the lines that head the entries of OPTIONS."""
    text = read("doc", f"{page}.1.in")
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, flags=re.S | re.M).group(1)
    heads = re.findall(r"^\.TP\n(.*)$", section, flags=re.M)
    return {name for head in heads for name in LONG_OPTION.findall(head.replace("\\-", "-"))}


def in_windows_page(page):
    """The long options of the entries of OPTIONS, indented by four."""
    text = read("doc", "win", f"{page}.txt.in")
    section = re.search(r"^OPTIONS\n(.*?)^\S", text, flags=re.S | re.M).group(1)
    heads = re.findall(r"^    (-.*)$", section, flags=re.M)
    return {name for head in heads for name in LONG_OPTION.findall(head)}


class Options(unittest.TestCase):
    def test_help_and_pages_list_the_same_options(self):
        for program in ("norvex-info", "norvex-batch"):
            with self.subTest(program=program):
                shown = in_help(program)
                self.assertTrue(shown)
                self.assertEqual(in_man_page(program), shown, "the manual page and --help")
                self.assertEqual(in_windows_page(program), shown, "the Windows page and --help")

    def test_help_fits_80_columns_and_says_where_and_how_it_ends(self):
        for program in ("norvex-info", "norvex-batch"):
            with self.subTest(program=program):
                shown = help_text(program, "--help")
                self.assertEqual(help_text(program, "-h"), shown)
                self.assertEqual([line for line in shown.splitlines() if len(line) > 80], [])
                self.assertIn("Exit status: 0", shown)
                for status in ("1", "2", "3"):
                    self.assertRegex(shown, rf"[;:\s]{status} ")
        self.assertRegex(help_text("norvex-batch", "--help"), r"reads \S+/batch\.conf")


    def test_the_readme_quotes_the_batch_help_as_it_is(self):
        # The README's copy of the usage and options, line for line.
        shown = help_text("norvex-batch", "--help").splitlines()
        options = shown[:next(i for i, line in enumerate(shown) if "--version" in line) + 1]
        quoted = "".join(f"    {line}\n" for line in options)
        self.assertIn(quoted, read("README.md"))


def help_text(program, switch):
    done = subprocess.run([os.path.join(BUILD, "bin", program), switch], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done
    return done.stdout


if __name__ == "__main__":
    unittest.main()
