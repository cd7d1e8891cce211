"""Station punch mode with the output file and the log file on a small disk
that fills up during the run and then gets room again.

The disk is a 48 kB tmpfs with a filler file on it; once both files fail the
filler is removed. Every line that reaches either file must be whole; the
output file and the failures reported on the console must account for every
record sent exactly once; the log file must go on once there is room and end
as a run's log ends. Needs the right to mount (root, as in CI); elsewhere the
test is skipped and says why.
"""

import os
import re
import signal
import subprocess
import tempfile
import unittest

import run_cases
from e2e.program import Program
from e2e.test_station_punch import exact_line, numbered_punch
from sim.si_station import SimStation

OUTPUT_FAILED = "Output write failed: "
LOG_FAILED = "Log file write failed: "
BATCH = 40
MOST_RECORDS = 4000
LOG_INIT = re.compile(r"=== tarnik \S+ - log init - \d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2} ===$")
LOG_STOP = re.compile(r"=== tarnik \S+ - log stop - \d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2} ===$")
CONSOLE_ONLY = re.compile(r"Opening device: done")


def mount_small_disk(folder):
    """None when mounted, else why it cannot be."""
    if os.geteuid() != 0:
        return "not root"
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", folder],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return None if result.returncode == 0 else result.stdout.strip() or "mount failed"


class FullDisk(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.disk = os.path.join(self.folder, "disk")
        os.mkdir(self.disk)
        why = mount_small_disk(self.disk)
        if why:
            self.skipTest("cannot mount a 48 kB tmpfs for the full disk (%s)" % why)
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], check=False)

    def start(self, output_path, log_path):
        """Fills half the disk, starts the program and waits until it is ready;
        sent is the list of records sent so far."""
        self.filler = os.path.join(self.disk, "filler")
        with open(self.filler, "wb") as out:
            out.write(b"x" * 24 * 1024)
        self.station = SimStation()
        self.addCleanup(self.station.close)
        self.program = Program(["-t", "1", "-o", output_path, "-l", log_path, "-d", self.station.device_path],
                               cwd=self.folder)
        self.addCleanup(self.program.close)
        self.seen = self.program.wait_for("Opening device: doneservice provided ").end()
        self.sent = []

    def send_batch(self):
        batch = [numbered_punch(len(self.sent) + i) for i in range(BATCH)]
        self.station.send_raw(b"".join(punch.frame for punch in batch))
        self.sent.extend(batch)
        self.seen = self.program.wait_for(exact_line(batch[-1].log), after=self.seen).end()

    def fill_and_free(self, failures):
        """Sends until every text of failures is on the console, then more
        while the disk stays full, then frees the disk, sends one more batch
        and stops the program. Returns the number of records sent before the
        disk had room again."""
        while not all(failure in self.program.output for failure in failures):
            self.assertLess(len(self.sent), MOST_RECORDS, "the disk never filled up")
            self.send_batch()
        self.send_batch()
        self.send_batch()

        os.remove(self.filler)
        after_room = len(self.sent)
        self.send_batch()
        self.program.send_signal(signal.SIGINT)
        self.assertEqual(self.program.wait_exit(), 0, self.program.output[-2000:])
        return after_room

    def assert_whole_records(self, output_text, after_room):
        """The output file: whole lines of records sent, each once, in order,
        and the records sent once there was room again; returns its lines."""
        self.assertTrue(output_text.endswith("\n"), output_text[-200:])
        written = output_text.splitlines()
        sent_lines = [punch.line for punch in self.sent]
        position = {line: index for index, line in enumerate(sent_lines)}
        self.assertEqual([line for line in written if line not in position], [])
        self.assertEqual([position[line] for line in written], sorted(set(position[line] for line in written)))
        self.assertEqual(written[-BATCH:], sent_lines[after_room:])
        return written

    def test_a_disk_that_fills_up_and_gets_room_again(self):
        output_path = os.path.join(self.disk, "punches.txt")
        log_path = os.path.join(self.disk, "tarnik.log")
        self.start(output_path, log_path)
        program = self.program
        sent = self.sent
        after_room = self.fill_and_free([OUTPUT_FAILED])

        console = program.output.splitlines()
        with open(output_path) as output:
            output_text = output.read()
        with open(log_path) as log:
            log_text = log.read()

        written = self.assert_whole_records(output_text, after_room)
        sent_lines = [punch.line for punch in sent]
        position = {line: index for index, line in enumerate(sent_lines)}
        # The failures reported are exactly the records that are not in it.
        failed = [line[len(OUTPUT_FAILED):] for line in console if line.startswith(OUTPUT_FAILED)]
        self.assertEqual(sorted(failed, key=position.get), failed)
        self.assertEqual(set(failed) & set(written), set())
        self.assertEqual(len(failed), len(set(failed)))
        self.assertEqual(set(failed) | set(written), set(sent_lines))
        self.assertTrue(failed)

        # The log file: the run's messages as the console shows them, whole,
        # each failing stretch told once on the console just before its first
        # lost line; the log ends with "exitting" and its closing line.
        self.assertTrue(log_text.endswith("\n"), log_text[-200:])
        logged = log_text.splitlines()
        self.assertRegex(logged[0], LOG_INIT)
        self.assertRegex(logged[-1], LOG_STOP)
        self.assertEqual(logged[-2], "exitting")
        messages = logged[1:-1]
        banner = console.index(next(line for line in console if line.startswith("Output was set to ")))
        next_logged = 0
        in_stretch = False
        told = False
        stretches = 0
        for line in console[banner:]:
            if line.startswith(LOG_FAILED):
                self.assertFalse(in_stretch or told, "told twice: " + line)
                self.assertEqual(line, LOG_FAILED + os.strerror(28))
                told = True
                continue
            if CONSOLE_ONLY.match(line):
                continue
            if next_logged < len(messages) and messages[next_logged] == line:
                self.assertFalse(told, "told, but the line after it is in the log file: " + line)
                next_logged += 1
                in_stretch = False
                continue
            # Not in the log file: a lost line, told at the start of its stretch.
            self.assertTrue(in_stretch or told, "lost without a word: " + line)
            stretches += not in_stretch
            in_stretch, told = True, False
        self.assertEqual(next_logged, len(messages), "log lines not on the console: %r" % messages[next_logged:][:5])
        self.assertGreater(stretches, 0)
        self.assertIn(LOG_FAILED + os.strerror(28), console)


    def test_files_moved_aside_and_replaced_before_the_disk_fills(self):
        # Old files moved aside while the program runs, new files put under
        # their names: a short write is cut back in the file that the program
        # has open and in no other.
        output_path = os.path.join(self.disk, "punches.txt")
        log_path = os.path.join(self.disk, "tarnik.log")
        self.start(output_path, log_path)
        self.send_batch()
        aside = {output_path: os.path.join(self.disk, "punches.old"),
                 log_path: os.path.join(self.disk, "tarnik.old")}
        newcomers = {}
        for path, old in aside.items():
            os.rename(path, old)
            newcomers[path] = ("%s: another run's file, put where the old one was\n" % path).encode() * 4
            with open(path, "wb") as new:
                new.write(newcomers[path])
        after_room = self.fill_and_free([OUTPUT_FAILED, LOG_FAILED])

        for path, text in newcomers.items():
            with open(path, "rb") as new:
                self.assertEqual(new.read(), text, path)
        with open(aside[output_path]) as output:
            self.assert_whole_records(output.read(), after_room)

        # The log file: whole lines only, each a message the console showed,
        # in the console's order; it goes on to its closing line.
        with open(aside[log_path]) as log:
            log_text = log.read()
        self.assertTrue(log_text.endswith("\n"), log_text[-200:])
        logged = log_text.splitlines()
        self.assertRegex(logged[0], LOG_INIT)
        self.assertRegex(logged[-1], LOG_STOP)
        self.assertEqual(logged[-2], "exitting")
        console = iter(self.program.output.splitlines())
        not_shown = [line for line in logged[1:-1] if not any(line == shown for shown in console)]
        self.assertEqual(not_shown, [])


if __name__ == "__main__":
    run_cases.main()
