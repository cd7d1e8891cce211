"""Stopping the program with a signal: exit code, "exitting", the log file."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

import run_cases
from e2e.program import DEFAULT_TIMEOUT, Program, binary, wait_for_stop_handler

BANNER_LINES = 3
STAMP = r"\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}"
LOG_INIT = re.compile(r"=== tarnik 1\.0\.0 - log init - " + STAMP + " ===")
LOG_STOP = re.compile(r"=== tarnik 1\.0\.0 - log stop - " + STAMP + " ===")
RUN = ["-d", "/dev/nonexistent", "-o", "out.txt"]


def stop_run(test, folder, args, sig=signal.SIGINT):
    """Runs until the set-up is done, stops with `sig`; returns the console lines."""
    with Program(RUN + args, cwd=folder) as program:
        program.stop(sig)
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

    def test_stop_during_the_set_up_ends_the_program_by_the_signal(self):
        # A FIFO that nobody opens holds the program in the set-up: opening
        # it for writing waits for a reader.
        cases = [
            ("output file", ["-o", "fifo"], "Output was set to fifo"),
            ("log file", ["-l", "fifo", "-o", "out.txt"], "tarnik 1.0.0"),
        ]
        for what, args, shown in cases:
            for sig in [signal.SIGINT, signal.SIGTERM]:
                with self.subTest(what, signal=sig.name), tempfile.TemporaryDirectory() as folder:
                    os.mkfifo(os.path.join(folder, "fifo"))
                    with Program(["-d", "/dev/nonexistent"] + args, cwd=folder) as program:
                        program.wait_for(shown)
                        program.send_signal(sig)
                        self.assertEqual(program.wait_exit(), -sig, program.output)
                        self.assertNotIn("exitting", program.output)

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
                wait_for_stop_handler(process)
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
    run_cases.main()
