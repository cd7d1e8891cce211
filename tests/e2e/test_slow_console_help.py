"""The help on a console that takes text slowly: all of it arrives.

A file of its own, so that it runs beside the other slow-console run: each
spends half a minute on a reader that empties a full pipe at 2 to 3 KB/s.
"""

import unittest

from e2e.program import run
from e2e.test_console import SLOW_TIMEOUT, ConsoleRun


class SlowConsoleHelp(ConsoleRun):
    def test_the_help_reaches_a_console_read_at_2_kb_a_second(self):
        code, expected = run(["-h"])
        self.assertEqual(code, 1)
        process, reader, held = self.start_on_full_pipe(128, 0.0625, ["-h"])
        reader.start()
        self.assertEqual(process.wait(SLOW_TIMEOUT), 1)
        # What the pipe took is still to be read.
        reader.join(SLOW_TIMEOUT)
        self.assertEqual(reader.text(held), expected)


if __name__ == "__main__":
    unittest.main()
