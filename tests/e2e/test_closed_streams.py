"""Station punch mode started with standard streams closed, as `>&-` or a
launcher leaves them.

A closed standard output is a console that takes nothing: the console's text
must go nowhere, never into the output file or the log file, which would
otherwise get the free descriptors. The program is started by a shell that
closes the streams and then execs it, so the process id is the program's.
"""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import run_cases
from e2e.program import DEFAULT_TIMEOUT, binary, wait_for_stop_handler
from e2e.test_station_punch import RECORD_LOG, numbered_punch
from sim.si_station import SimStation

CLOSINGS = [
    ("standard output closed", ">&-"),
    ("all three standard streams closed", "<&- >&- 2>&-"),
]
RECORDS = 20
MISSING_DEVICE = "/dev/tarnik-no-such-station"
STAMP = r"\d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2}"
LOG_INIT = re.compile(r"=== tarnik \S+ - log init - " + STAMP + " ===$")
LOG_STOP = re.compile(r"=== tarnik \S+ - log stop - " + STAMP + " ===$")
BANNER = re.compile(r"tarnik \S+ - Velmora$")


def read(path):
    with open(path) as text:
        return text.read()


class ClosedStreams(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def start(self, closing, args):
        process = subprocess.Popen(["sh", "-c", 'exec "$0" "$@" ' + closing, binary()] + args,
                                   cwd=self.folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def close():
            if process.poll() is None:
                process.kill()
                process.wait()
        self.addCleanup(close)
        wait_for_stop_handler(process)
        return process

    def wait_until(self, process, condition, what):
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not condition():
            self.assertIsNone(process.poll(), "the program ended before " + what)
            self.assertLess(time.monotonic(), deadline, "not within %s s: %s" % (DEFAULT_TIMEOUT, what))
            time.sleep(0.01)

    def stop(self, process):
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(DEFAULT_TIMEOUT), 0)

    def test_the_files_get_their_own_lines_only(self):
        for what, closing in CLOSINGS:
            with self.subTest(what):
                for name in ["punches.txt", "tarnik.log"]:
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.remove(os.path.join(self.folder, name))
                station = SimStation()
                self.addCleanup(station.close)
                process = self.start(closing, ["-t", "1", "-o", "punches.txt", "-l", "tarnik.log",
                                               "-d", station.device_path])
                punches = [numbered_punch(index) for index in range(RECORDS)]
                station.send_raw(b"".join(punch.frame for punch in punches))
                log_path = os.path.join(self.folder, "tarnik.log")
                self.wait_until(process, lambda: punches[-1].log + "\n" in read(log_path),
                                "the last record in the log file")
                self.stop(process)
                station.close()

                self.assertEqual(read(os.path.join(self.folder, "punches.txt")),
                                 "".join(punch.line + "\n" for punch in punches))
                logged = read(log_path).splitlines()
                self.assertRegex(logged[0], LOG_INIT)
                self.assertRegex(logged[-1], LOG_STOP)
                messages = logged[1:-1]
                self.assertEqual([line for line in messages if BANNER.match(line)], [])
                self.assertEqual(sorted(line for line in set(messages) if messages.count(line) > 1), [])
                self.assertEqual(messages[0], "Output was set to punches.txt")
                self.assertEqual([line for line in messages if line.startswith(RECORD_LOG)],
                                 [punch.log for punch in punches])
                self.assertEqual(messages[-1], "exitting")

    def test_without_a_log_file_the_output_file_stays_empty(self):
        for what, closing in CLOSINGS:
            with self.subTest(what):
                output = os.path.join(self.folder, "punches.txt")
                if os.path.exists(output):
                    os.remove(output)
                process = self.start(closing, ["-t", "1", "-o", "punches.txt", "-d", MISSING_DEVICE])
                self.stop(process)
                self.assertEqual(read(output), "")


if __name__ == "__main__":
    run_cases.main()
