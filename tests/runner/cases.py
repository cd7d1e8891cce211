"""Cases for the skipped-run test: each run names the classes it runs."""

import unittest

import run_cases


class Passes(unittest.TestCase):
    def test_passes(self):
        pass


class Skips(unittest.TestCase):
    def test_skips(self):
        self.skipTest("cannot run here")


class SkipsInClassSetUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("cannot run here")

    def test_never_runs(self):
        pass


class SubtestsSkip(unittest.TestCase):
    def test_subtests(self):
        for row in range(2):
            with self.subTest(row):
                self.skipTest("cannot run here")


class SubtestSkipsAndPasses(unittest.TestCase):
    def test_subtests(self):
        for row in range(2):
            with self.subTest(row):
                if row == 0:
                    self.skipTest("cannot run here")


class SubtestSkipsAndFails(unittest.TestCase):
    def test_subtests(self):
        for row in range(2):
            with self.subTest(row):
                if row == 0:
                    self.skipTest("cannot run here")
                self.fail("a fault")


class Fails(unittest.TestCase):
    def test_fails(self):
        self.fail("a fault")


class Errs(unittest.TestCase):
    def test_errs(self):
        raise RuntimeError("a fault")


if __name__ == "__main__":
    run_cases.main()
