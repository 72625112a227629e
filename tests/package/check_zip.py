# SPDX-License-Identifier: MIT
"""Checks a Windows ZIP in a build tree: the programs and their documents,
each program alone (no DLL but those of Windows itself), the documents in
CR LF line ends.

  check_zip.py ZIP OBJDUMP
"""

import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

ZIP, OBJDUMP = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

PROGRAMS = ("norvex.exe", "norvex2.exe", "norvex-info.exe", "norvex-batch.exe")
DOCUMENTS = ("README.txt", "norvex.txt", "norvex-info.txt", "norvex-batch.txt")
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}
# Windows sends no logoff or shutdown event to the console handler of a
# process that has loaded USER32 (which SHELL32 and GDI32 bring along).
NO_EVENTS_WITH = {"user32.dll", "gdi32.dll", "shell32.dll"}
# What the pages for Windows must not speak of: the Linux ways.
LINUX_ONLY = (b"flock", b"SIGHUP", b"SIGTERM", b"crontab", b"cron(", b"mv CRC.BAK", b"permission bits",
              b"/var/", b"chmod", b"\x1b")


def version_strings(exe):
    """The strings of the version resource: UTF-16 names, each followed
    (after padding) by its value."""
    found = {}
    for key in ("FileVersion", "ProductVersion", "ProductName", "FileDescription", "OriginalFilename"):
        at = exe.find(key.encode("utf-16-le") + b"\0\0")
        if at < 0:
            continue
        rest = exe[at + 2 * len(key) + 2:]
        while rest[:2] == b"\0\0":
            rest = rest[2:]
        end = rest.find(b"\0\0")
        while end % 2:
            end = rest.find(b"\0\0", end + 1)
        found[key] = rest[:end].decode("utf-16-le")
    return found


class Zip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)
        cls.top = ZIP.rsplit("/", 1)[-1][:-len(".zip")]

    def test_contents(self):
        self.assertEqual(sorted(self.zip.namelist()),
                         sorted(f"{self.top}/{name}" for name in PROGRAMS + DOCUMENTS + ("LICENSE.txt",)))

    def test_each_program_runs_alone(self):
        for name in PROGRAMS:
            with self.subTest(program=name), tempfile.NamedTemporaryFile(suffix=".exe") as exe:
                exe.write(self.zip.read(f"{self.top}/{name}"))
                exe.flush()
                dump = subprocess.run([OBJDUMP, "-p", exe.name], capture_output=True, text=True, check=True)
                dlls = {line.split(":", 1)[1].strip().lower() for line in dump.stdout.splitlines()
                        if "DLL Name:" in line}
                self.assertFalse(dlls & NO_EVENTS_WITH, dlls)
                self.assertTrue(dlls and dlls <= SYSTEM_DLLS, dlls)

    def test_each_program_carries_its_manifest_and_version(self):
        version = self.top.split("-")[1]
        for name in PROGRAMS:
            with self.subTest(program=name):
                exe = self.zip.read(f"{self.top}/{name}")
                for needed in (b'level="asInvoker"', b"<longPathAware", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                               b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"):
                    self.assertTrue(needed in exe, f"{needed!r} is not in {name}")
                strings = version_strings(exe)
                self.assertEqual(strings.get("FileVersion"), version)
                self.assertEqual(strings.get("ProductVersion"), version)
                self.assertEqual(strings.get("ProductName"), "NORVEX")
                self.assertEqual(strings.get("OriginalFilename"), name)
                self.assertTrue(strings.get("FileDescription"))

    def test_documents_are_for_windows_and_readable_by_notepad(self):
        for name in DOCUMENTS:
            with self.subTest(document=name):
                page = self.zip.read(f"{self.top}/{name}")
                page.decode("ascii")
                for word in LINUX_ONLY:
                    self.assertNotIn(word, page)
                self.assertIn(self.top.split("-")[1].encode(), page)
                # Plain text within 80 columns, no Markdown, and no file
                # named that the ZIP lacks.
                for mark in (b"```", b"](", b"`"):
                    self.assertNotIn(mark, page)
                self.assertEqual([line for line in page.split(b"\r\n") if len(line) > 80], [])
                for named in set(re.findall(rb"\b[\w-]+\.(?:txt|md)\b", page)):
                    self.assertIn(f"{self.top}/{named.decode()}", self.zip.namelist(), named)
        norvex = self.zip.read(f"{self.top}/norvex.txt")
        for needed in (b"schtasks", b"cmd /c", b"Ctrl-C", b"hidden", b"named mutex", b"sharing violation",
                       b"EXIT CODES"):
            self.assertIn(needed, norvex)
        readme = self.zip.read(f"{self.top}/README.txt")
        # Written for Windows: what it is, where the manuals and the terms
        # are, how to schedule it; no build commands, no lock of a session.
        self.assertTrue(readme.startswith(b"NORVEX "))
        for needed in (b"norvex.txt", b"LICENSE.txt", b"schtasks", b"global namespace"):
            self.assertIn(needed, readme)
        for unwanted in (b"apt-get", b"cmake", b"session's own"):
            self.assertNotIn(unwanted, readme)

    def test_the_licence_goes_with_the_programs(self):
        terms = self.zip.read(f"{self.top}/LICENSE.txt").decode("ascii")
        self.assertIn("MIT License", terms)
        self.assertIn("The above copyright notice and this permission notice shall be included", terms)

    def test_documents_have_cr_lf_line_ends(self):
        for name in DOCUMENTS + ("LICENSE.txt",):
            with self.subTest(document=name):
                text = self.zip.read(f"{self.top}/{name}")
                self.assertGreater(text.count(b"\r\n"), 15)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                self.assertNotIn(b"\x08", text)  # no overstriking left from the rendering


if __name__ == "__main__":
    unittest.main(verbosity=2)
