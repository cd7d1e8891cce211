"""A pseudo-terminal as the console, as a terminal window or a remote login
gives it: all of its text arrives however slowly it is read, and one that
takes nothing does not hold the end back. A program that runs this one under
a terminal of its own making may give it the master side instead; all of its
text arrives there too.

Standard output and error are the terminal's slave side with the line
settings a new terminal has; the test reads the master side. The slave is
full when the program starts, so that every byte it writes waits for the
reader. The help on such a terminal is in test_slow_console_help.py.
"""

import os
import subprocess
import tty
import unittest

import run_cases
from e2e.program import DEFAULT_TIMEOUT, binary, run
from e2e.test_console import (GIVE_UP_LIMIT, XOFF, ConsoleReader, ConsoleRun, full_terminal,
                              wait_until)

# A remote login over a slow link: 64 bytes every 20 ms, about 3 KB a second.
PIECE, PAUSE = 64, 0.02


class SlowTerminal(ConsoleRun):
    def test_every_record_line_and_the_stop_reach_a_terminal_read_at_3_kb_a_second(self):
        self.assert_all_text_reaches_a_slow_console(full_terminal(), 600, PIECE, PAUSE)

    def assert_the_stop_is_not_held_back(self, process):
        self.wait_for_set_up(process)
        self.send(self.punches[:300])
        self.stop(process, timeout=GIVE_UP_LIMIT)

    def test_a_terminal_nobody_reads_does_not_hold_back_the_end(self):
        process, _, _ = self.start_on_full(full_terminal(), PIECE, PAUSE)
        self.assert_the_stop_is_not_held_back(process)

    def test_a_terminal_held_with_ctrl_s_does_not_hold_back_the_end(self):
        process, reader, _ = self.start_on_full(full_terminal(), PIECE, PAUSE)
        os.write(reader.fd, XOFF)
        # Read all along: what holds the program's text back is the Ctrl-S.
        reader.start()
        self.assert_the_stop_is_not_held_back(process)


class MasterSide(unittest.TestCase):
    def test_the_help_reaches_a_console_on_the_master_side(self):
        code, expected = run(["-h"])
        self.assertEqual(code, 1)
        master, slave = os.openpty()
        # What the program writes is the slave's input: taken as it comes.
        tty.setraw(slave)
        reader = ConsoleReader(slave)
        # The master stays open here until all is read: its last close would
        # throw away what the slave has not read yet. Closed, it ends the
        # reader, whose slave is closed last.
        self.addCleanup(os.close, slave)
        self.addCleanup(reader.join, DEFAULT_TIMEOUT)
        self.addCleanup(os.close, master)
        process = subprocess.Popen([binary(), "-h"], stdin=subprocess.DEVNULL,
                                   stdout=master, stderr=master)
        self.addCleanup(process.kill)
        reader.start()
        self.assertEqual(process.wait(DEFAULT_TIMEOUT), 1)
        try:
            wait_until(lambda: len(reader.text()) >= len(expected), "the whole help on the slave side")
        finally:
            self.assertEqual(reader.text(), expected)


if __name__ == "__main__":
    run_cases.main()
