"""A console that takes no text: the records and the stop go on regardless.

The program's standard output is a pipe or a pseudo-terminal that this test
holds; the log file shows what the program did meanwhile.
"""

import fcntl
import os
import re
import select
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import run_cases
from e2e.program import DEFAULT_TIMEOUT, binary, wait_for_stop_handler
from e2e.test_station_punch import RECORD_LOG, Sender, numbered_punch
from sim.si_station import SimStation

BANNER = ["tarnik 1.0.0 - Velmora",
          "Copyright (c) 2026 the tarnik authors",
          "SI card reader tools, https://tarnik.example.org"]
DONE = "Opening device: doneservice provided "
STAMP = r"\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}"
LOG_STOP = re.compile(r"=== tarnik 1\.0\.0 - log stop - " + STAMP + " ===")
DROPPED = re.compile(r"^Console output dropped: (\d+)$", re.M)
# Far more console text than the program holds back for a console.
RECORDS = 4000
BURST = 200
XOFF, XON = b"\x13", b"\x11"
# Long enough for a slow reader to empty a full pipe and read the rest.
SLOW_TIMEOUT = 240
# A console that takes nothing is given up on 1 s (a pipe) or 2 s (a
# terminal) after the stop; the rest is for a slow machine. One that held
# the end back much longer would fail an operator who stops the program.
GIVE_UP_LIMIT = 6


def wait_until(condition, what, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %s s" % (what, timeout))
        time.sleep(0.02)


class ConsoleReader(threading.Thread):
    """Reads the console's end until it closes, once started; `piece` bytes
    at a time with `pause` after each, like a slow console."""

    def __init__(self, fd, piece=65536, pause=0.0):
        super().__init__(daemon=True)
        self.fd = fd
        self.piece = piece
        self.pause = pause
        self._data = bytearray()
        self._lock = threading.Lock()

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, self.piece)
            except OSError:  # a pseudo-terminal whose other side is closed
                chunk = b""
            if not chunk:
                return
            with self._lock:
                self._data += chunk
            time.sleep(self.pause)

    def text(self, skip=0):
        """What was read, but for its first `skip` bytes."""
        with self._lock:
            return self._data[skip:].decode("utf-8", "replace").replace("\r\n", "\n")


def fill(fd, piece):
    """Writes into fd until it takes no more: the size it took. fd's open file
    is blocking again afterwards, as a program finds its console."""
    os.set_blocking(fd, False)
    room = select.poll()
    room.register(fd, select.POLLOUT)
    held = 0
    while True:
        try:
            held += os.write(fd, b"f" * piece)
            continue
        except BlockingIOError:
            pass
        # A terminal passes what it holds on to its reader's side a moment
        # later, and has room again then.
        if not room.poll(100):
            break
    os.set_blocking(fd, True)
    return held


def full_pipe():
    """A pipe that holds as much as it takes: its ends and the size held."""
    read_end, write_end = os.pipe()
    return read_end, write_end, fill(write_end, 65536)


def full_terminal():
    """A pseudo-terminal with the line settings a new terminal has, whose
    slave side holds as much as it takes: its master and slave sides and the
    size held."""
    master, slave = os.openpty()
    # A terminal takes a large write in steps; small ones fill it up.
    return master, slave, fill(slave, 512)


class ConsoleRun(unittest.TestCase):
    """A run of the program against the simulated station with its console
    as the test makes it; the tests are in the classes below it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.station = SimStation()
        self.addCleanup(self.station.close)
        self.punches = [numbered_punch(index) for index in range(RECORDS)]

    def start(self, console, args=None):
        """Starts the program with `console` as its standard output."""
        if args is None:
            args = ["-t", "1", "-o", "punches.txt", "-l", "tarnik.log", "-d", self.station.device_path]
        process = subprocess.Popen(
            [binary()] + args,
            cwd=self.folder, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        self.addCleanup(self.end, process)
        return process

    def end(self, process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def wait_for_set_up(self, process):
        wait_until(lambda: "Opening device: service provided " in self.read("tarnik.log"), "the device set-up")
        wait_for_stop_handler(process)

    def read(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def send(self, punches):
        """Sends in bursts, each written by the program before the next."""
        for start in range(0, len(punches), BURST):
            sender = Sender(self.station, punches[start:start + BURST])
            sender.start()
            self.addCleanup(sender.stop)
            last = punches[min(start + BURST, len(punches)) - 1].line + "\n"
            wait_until(lambda: self.read("punches.txt").endswith(last),
                       "record %d in the output file" % (start + BURST))
            sender.stop()

    def assert_every_record_kept(self, punches):
        self.assertEqual(self.read("punches.txt").splitlines(), [punch.line for punch in punches])
        logged = [line for line in self.read("tarnik.log").splitlines() if line.startswith(RECORD_LOG)]
        self.assertEqual(logged, [punch.log for punch in punches])

    def stop(self, process, signalled=False, timeout=DEFAULT_TIMEOUT):
        if not signalled:
            process.send_signal(signal.SIGINT)
        # Ends even while the console takes nothing.
        try:
            code = process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %s s of the stop" % timeout)
        self.assertEqual(code, 0)
        log = self.read("tarnik.log").splitlines()
        self.assertEqual(log[-2], "exitting")
        self.assertRegex(log[-1], LOG_STOP)
        return log

    def console_of_run(self, log):
        """The lines of the run's whole console text, from its log."""
        full = BANNER + log[1:-1]
        full.insert(full.index("Opening device: service provided " + self.station.device_path) + 1, DONE)
        return full

    def assert_shown_in_order_and_drops_told(self, shown, log):
        """Every line shown is a whole line of the run's console text, in its
        order, and the drop lines add up to the bytes of the lines not shown."""
        full = self.console_of_run(log)
        told = [int(count) for count in DROPPED.findall(shown)]
        self.assertTrue(told, shown[-2000:])
        rest = [line for line in shown.splitlines() if not DROPPED.match(line)]
        at, missing = 0, 0
        for line in full:
            if at < len(rest) and rest[at] == line:
                at += 1
            else:
                missing += len(line) + 1
        self.assertEqual(at, len(rest), "not a line of the run, or out of order: %r" % rest[at:at + 1])
        self.assertEqual(sum(told), missing)

    def assert_all_text_reaches_a_slow_console(self, console, records, piece, pause):
        """Sends `records` records to the program on a full console read
        `piece` bytes every `pause` seconds and stops it: the console shows
        every line of the run and the stop."""
        punches = self.punches[:records]
        process, reader, held = self.start_on_full(console, piece, pause)
        reader.start()
        self.wait_for_set_up(process)
        self.send(punches)
        self.assert_every_record_kept(punches)
        log = self.stop(process, timeout=SLOW_TIMEOUT)
        reader.join(SLOW_TIMEOUT)
        shown = reader.text(held)
        self.assertIsNone(DROPPED.search(shown))
        shown = shown.splitlines()
        self.assertEqual([line for line in shown if line.startswith(RECORD_LOG)],
                         [punch.log for punch in punches])
        self.assertEqual(shown[-1], "exitting")
        # All of it: nothing dropped, nothing given up.
        self.assertEqual(shown, self.console_of_run(log))

    def run_with_an_unread_pipe(self):
        """Sends every record with the pipe unread; returns the program and
        the pipe's reading end, still unread."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        # The smallest pipe: what is tried is the program's own holding back.
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        try:
            process = self.start(write_end)
        finally:
            os.close(write_end)
        self.wait_for_set_up(process)
        self.send(self.punches)
        self.assert_every_record_kept(self.punches)
        return process, ConsoleReader(read_end)

    def start_on_full(self, console, piece, pause, args=None):
        """The program on a full console, one of full_pipe() and
        full_terminal(); a reader that reads `piece` bytes every `pause`
        seconds (not yet started) with the size the console held before."""
        read_end, write_end, held = console
        self.addCleanup(os.close, read_end)
        try:
            process = self.start(write_end, args)
        finally:
            os.close(write_end)
        return process, ConsoleReader(read_end, piece, pause), held


class Console(ConsoleRun):
    def test_an_unread_pipe_read_once_the_stop_is_asked_for_shows_what_was_dropped(self):
        process, reader = self.run_with_an_unread_pipe()
        process.send_signal(signal.SIGINT)
        reader.start()
        log = self.stop(process, signalled=True)
        reader.join(DEFAULT_TIMEOUT)
        self.assert_shown_in_order_and_drops_told(reader.text(), log)

    def test_a_pipe_never_read_does_not_hold_back_the_end(self):
        process, reader = self.run_with_an_unread_pipe()
        self.stop(process, timeout=GIVE_UP_LIMIT)
        reader.start()
        reader.join(DEFAULT_TIMEOUT)
        # What the pipe took before the console was given up on stays. A
        # pipe of one page has no room after its first write, which may have
        # come before the whole banner was written.
        shown = reader.text().splitlines()[:3]
        self.assertTrue(shown)
        self.assertEqual(shown, BANNER[:len(shown)])

    def test_a_terminal_held_with_xoff_resumes(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        attributes = termios.tcgetattr(slave)
        attributes[0] |= termios.IXON
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        try:
            process = self.start(slave)
        finally:
            os.close(slave)
        reader = ConsoleReader(master)
        reader.start()
        wait_until(lambda: DONE in reader.text(), "the device set-up on the console")

        held, released = self.punches[:RECORDS - BURST], self.punches[RECORDS - BURST:]
        os.write(master, XOFF)
        self.send(held)
        # Held indeed: the console is behind the records.
        self.assertNotIn(held[-1].log, reader.text())
        os.write(master, XON)
        # Released, it shows what it held, then how much it missed; what
        # comes after that has room again.
        wait_until(lambda: DROPPED.search(reader.text()), "the drop line on the console")
        self.send(released)
        wait_until(lambda: released[-1].log in reader.text(), "the last record on the console")
        self.assert_every_record_kept(self.punches)

        log = self.stop(process)
        reader.join(DEFAULT_TIMEOUT)
        shown = reader.text()
        self.assertIn(held[0].log, shown)
        self.assertEqual(shown.splitlines()[-1], "exitting")
        self.assert_shown_in_order_and_drops_told(shown, log)

    # A console that takes text slowly but steadily gets all of it at the
    # end, however small the reader's reads; one that takes nothing does not
    # hold the end back. The console is a pipe that is full when the program
    # starts, so that every byte it takes waits for the reader.

    def test_every_record_line_and_the_stop_reach_a_console_read_at_3_kb_a_second(self):
        self.assert_all_text_reaches_a_slow_console(full_pipe(), 300, 150, 0.05)

    def test_a_full_pipe_never_read_does_not_hold_back_the_end(self):
        process, _, _ = self.start_on_full(full_pipe(), 65536, 0.0)
        self.wait_for_set_up(process)
        self.send(self.punches[:300])
        self.stop(process, timeout=GIVE_UP_LIMIT)


if __name__ == "__main__":
    run_cases.main()
