# SPDX-License-Identifier: MIT
"""The shipped alert rules: promtool finds them well-formed, their unit
tests pass, and each test catches its rule broken; the metrics a real
batch writes are well-formed for Prometheus.

  check_rules.py RULES TESTS NORVEX_BATCH
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

RULES, TESTS, BATCH = sys.argv[1:4]
del sys.argv[1:4]
HEADER = b"norvex test hdr!"


def promtool(*args, stdin=None):
    return subprocess.run(["promtool", *args], input=stdin, capture_output=True, text=True)


@unittest.skipIf(shutil.which("promtool") is None and os.environ.get("CI") != "true",
                 "needs promtool (Debian's prometheus)")
class Rules(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvex-rules-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_the_rules_are_well_formed_and_their_tests_pass(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tested = promtool("test", "rules", TESTS)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_each_rule_broken_fails_its_tests(self):
        # Each rule in turn never fires, then fires always: the unit tests
        # of that rule say so, whatever the others do.
        with open(RULES) as f:
            text = f.read()
        exprs = re.findall(r"^(\s+expr: )(.*)$", text, re.M)
        self.assertEqual(len(exprs), text.count("- alert: "), "a rule without its expression on one line")
        with open(TESTS) as f:
            tests = f.read().replace("../../batch/schedule/", "")
        with open(os.path.join(self.dir, "rules_test.yml"), "w") as f:
            f.write(tests)
        for i, (lead, expr) in enumerate(exprs):
            for broken in ("vector(0) > 1", f"({expr}) or vector(1)"):
                with self.subTest(rule=i, broken=broken):
                    lines = text.splitlines(keepends=True)
                    at = [k for k, line in enumerate(lines) if re.match(r"\s+expr: ", line)][i]
                    lines[at] = lead + broken + "\n"
                    with open(os.path.join(self.dir, os.path.basename(RULES)), "w") as f:
                        f.write("".join(lines))
                    tested = promtool("test", "rules", os.path.join(self.dir, "rules_test.yml"))
                    self.assertNotEqual(tested.returncode, 0, f"rule {i} broken as {broken!r} passed its tests")

    def test_what_a_batch_writes_is_well_formed(self):
        crc = os.path.join(self.dir, "crc")
        os.mkdir(crc)
        with open(os.path.join(crc, "CRC.DAT"), "wb") as f:
            f.write(HEADER + bytes(8))
        metrics = os.path.join(self.dir, "norvex.prom")
        done = subprocess.run([BATCH, "--metrics", metrics, "30", crc], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(metrics) as f:
            written = f.read()
        checked = promtool("check", "metrics", stdin=written)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Every series a rule reads from the batch is there.
        with open(RULES) as f:
            read = set(re.findall(r"\b(norvex_batch_[a-z_]+)", f.read()))
        missing = sorted(name for name in read if f"\n{name}" not in "\n" + written)
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
