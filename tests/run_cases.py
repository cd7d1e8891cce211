"""unittest.main() for the Python tests, which ends with 77 (CTest shows it
as skipped) where no case could run here: the run succeeded, something was
skipped and nothing passed. A run where only some cases skip passes and
names them (with -v)."""

import sys
import unittest

SKIPPED_RUN = 77


class _Result(unittest.TextTestResult):
    passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.passed += 1

    # A test whose subtests all skipped gets no addSuccess of its own.
    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self.passed += 1


class _Runner(unittest.TextTestRunner):
    resultclass = _Result


def main():
    result = unittest.main(testRunner=_Runner, exit=False).result
    # A pattern that matches nothing, or a file that lost its tests, proves nothing.
    if not result.wasSuccessful() or not (result.testsRun or result.skipped):
        sys.exit(1)
    sys.exit(SKIPPED_RUN if result.skipped and not result.passed else 0)
