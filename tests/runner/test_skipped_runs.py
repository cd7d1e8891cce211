"""The tests' own mains tell CTest a run none of whose cases could run here
(exit code 77, shown as skipped) from one that passed or failed, for the unit
tests (unit_main.cpp, over unit_cases.cpp) and the Python ones (run_cases.py,
over cases.py)."""

import os
import subprocess
import sys
import unittest

import run_cases

SKIPPED = run_cases.SKIPPED_RUN
CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases.py")

# what, cases to run, exit code, text the output must hold
UNIT_RUNS = [
    ("every case skips", "Skips.*", SKIPPED, ""),
    ("one skips, one passes", "Skips.*:Passes.*", 0, "[  SKIPPED ] Skips.skips"),
    ("one skips, one fails", "Skips.*:Fails.*", 1, ""),
    ("a case fails, then skips", "FailsThenSkips.*", 1, ""),
    ("no case at all", "Nothing.*", 1, ""),
]
PYTHON_RUNS = [
    ("every case skips", ["Skips"], SKIPPED, ""),
    ("every case skips in its class's set-up", ["SkipsInClassSetUp"], SKIPPED, ""),
    ("every subtest skips", ["SubtestsSkip"], SKIPPED, ""),
    ("one skips, one passes", ["Skips", "Passes"], 0, "skipped 'cannot run here'"),
    ("a subtest skips, another passes", ["SubtestSkipsAndPasses"], 0,
     "skipped 'cannot run here'"),
    ("one skips, one fails", ["Skips", "Fails"], 1, ""),
    ("a subtest skips, another fails", ["SubtestSkipsAndFails"], 1, ""),
    ("one skips, one errs", ["Skips", "Errs"], 1, ""),
    ("no case at all", ["-k", "nothing"], 1, ""),
]


class SkippedRuns(unittest.TestCase):
    def check(self, command, code, text):
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        output = done.stdout.decode()
        self.assertEqual(done.returncode, code, output)
        self.assertIn(text, output)

    def test_unit_tests(self):
        cases = os.environ["RUNNER_UNIT_CASES"]
        for what, chosen, code, text in UNIT_RUNS:
            with self.subTest(what):
                self.check([cases, "--gtest_filter=" + chosen], code, text)

    def test_python_tests(self):
        for what, chosen, code, text in PYTHON_RUNS:
            with self.subTest(what):
                self.check([sys.executable, CASES, "-v"] + chosen, code, text)


if __name__ == "__main__":
    run_cases.main()
