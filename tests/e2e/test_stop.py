"""Stopping the program with a signal: exit code, "exitting", the log file."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from e2e.program import DEFAULT_TIMEOUT, Program, binary

BANNER_LINES = 3
STAMP = r"\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}"
LOG_INIT = re.compile(r"=== tarnik 1\.0\.0 - log init - " + STAMP + " ===")
LOG_STOP = re.compile(r"=== tarnik 1\.0\.0 - log stop - " + STAMP + " ===")
RUN = ["-d", "/dev/nonexistent", "-o", "out.txt"]


def stop_run(test, folder, args, sig=signal.SIGINT, wait_for="Program set to "):
    """Runs until `wait_for` shows, stops with `sig`; returns the console lines."""
    with Program(RUN + args, cwd=folder) as program:
        program.wait_for(wait_for)
        program.send_signal(sig)
        test.assertEqual(program.wait_exit(), 0, program.output)
        return program.output.splitlines()


def read_lines(path):
    with open(path) as log:
        return log.read().splitlines()


class Stop(unittest.TestCase):
    def test_signals_end_the_run_with_the_log_closed(self):
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGABRT]:
            with self.subTest(sig.name), tempfile.TemporaryDirectory() as folder:
                console = stop_run(self, folder, ["-l", "tarnik.log"], sig)
                self.assertEqual(console.count("exitting"), 1, console)
                self.assertEqual(console[-1], "exitting")

                log = read_lines(os.path.join(folder, "tarnik.log"))
                self.assertRegex(log[0], LOG_INIT)
                self.assertRegex(log[-1], LOG_STOP)
                # Every message, and only they, between the two lines in
                # the order the console showed them.
                self.assertEqual(log[1:-1], console[BANNER_LINES:])

    def test_second_run_appends_after_the_first_closing_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tarnik.log")
            stop_run(self, folder, ["-l", "tarnik.log"])
            first = read_lines(path)
            stop_run(self, folder, ["-l", "tarnik.log"], signal.SIGTERM)
            both = read_lines(path)
            self.assertEqual(both[:len(first)], first)
            second = both[len(first):]
            self.assertRegex(second[0], LOG_INIT)
            self.assertEqual(second[-2:-1], ["exitting"])
            self.assertRegex(second[-1], LOG_STOP)

    def test_stop_during_set_up_is_kept_until_the_wait(self):
        # Sent as soon as the program shows life, so it mostly lands while
        # the command line and the files are still being handled.
        with tempfile.TemporaryDirectory() as folder:
            console = stop_run(self, folder, ["-l", "tarnik.log"], wait_for="tarnik 1.0.0")
            self.assertEqual(console[-1], "exitting")
            self.assertRegex(read_lines(os.path.join(folder, "tarnik.log"))[-1], LOG_STOP)

    def test_without_log_file_nothing_but_the_output_is_written(self):
        with tempfile.TemporaryDirectory() as folder:
            console = stop_run(self, folder, [])
            self.assertEqual(console[-1], "exitting")
            self.assertEqual(os.listdir(folder), ["out.txt"])

    def test_console_that_goes_away_does_not_end_the_run(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tarnik.log")
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                process = subprocess.Popen(
                    [binary()] + RUN + ["-l", "tarnik.log"], cwd=folder,
                    stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.DEVNULL)
            finally:
                os.close(write_end)
            try:
                deadline = time.monotonic() + DEFAULT_TIMEOUT
                while process.poll() is None and time.monotonic() < deadline:
                    if os.path.exists(path) and "Program set to " in open(path).read():
                        break
                    time.sleep(0.05)
                self.assertIsNone(process.poll(), "ended early with %s" % process.returncode)
                process.send_signal(signal.SIGINT)
                self.assertEqual(process.wait(DEFAULT_TIMEOUT), 0)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            log = read_lines(path)
            self.assertEqual(log[-2], "exitting")
            self.assertRegex(log[-1], LOG_STOP)


if __name__ == "__main__":
    unittest.main()
