# SPDX-License-Identifier: MIT
"""Checks a Windows ZIP in a build tree: the programs and their documents,
each program alone (no DLL but those of Windows itself), the documents in
CR LF line ends.

  check_zip.py ZIP OBJDUMP
"""

import subprocess
import sys
import tempfile
import unittest
import zipfile

ZIP, OBJDUMP = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

PROGRAMS = ("norvex.exe", "norvex2.exe", "norvex-info.exe", "norvex-batch.exe")
DOCUMENTS = ("README.txt", "norvex.txt", "norvex-info.txt", "norvex-batch.txt")
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


class Zip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)
        cls.top = ZIP.rsplit("/", 1)[-1][:-len(".zip")]

    def test_contents(self):
        self.assertEqual(sorted(self.zip.namelist()),
                         sorted(f"{self.top}/{name}" for name in PROGRAMS + DOCUMENTS))

    def test_each_program_runs_alone(self):
        for name in PROGRAMS:
            with self.subTest(program=name), tempfile.NamedTemporaryFile(suffix=".exe") as exe:
                exe.write(self.zip.read(f"{self.top}/{name}"))
                exe.flush()
                dump = subprocess.run([OBJDUMP, "-p", exe.name], capture_output=True, text=True, check=True)
                dlls = {line.split(":", 1)[1].strip().lower() for line in dump.stdout.splitlines()
                        if "DLL Name:" in line}
                self.assertTrue(dlls and dlls <= SYSTEM_DLLS, dlls)

    def test_documents_have_cr_lf_line_ends(self):
        for name in DOCUMENTS:
            with self.subTest(document=name):
                text = self.zip.read(f"{self.top}/{name}")
                self.assertGreater(text.count(b"\r\n"), 20)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                self.assertNotIn(b"\x08", text)  # no overstriking left from the rendering
        self.assertIn(b"EXIT STATUS", self.zip.read(f"{self.top}/norvex.txt"))
        self.assertIn(b"## Windows", self.zip.read(f"{self.top}/README.txt"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
