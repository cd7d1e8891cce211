"""The help on a console that takes text slowly: all of it arrives.

A file of its own, so that it runs beside the other slow-console runs: each
spends half a minute on a reader that empties a full console at 2 to 3 KB/s.
"""

import run_cases
from e2e.program import run
from e2e.test_console import SLOW_TIMEOUT, ConsoleRun, full_pipe, full_terminal


class SlowConsoleHelp(ConsoleRun):
    def assert_the_whole_help_arrives(self, console, piece, pause):
        code, expected = run(["-h"])
        self.assertEqual(code, 1)
        process, reader, held = self.start_on_full(console, piece, pause, ["-h"])
        reader.start()
        self.assertEqual(process.wait(SLOW_TIMEOUT), 1)
        # What the console took is still to be read.
        reader.join(SLOW_TIMEOUT)
        self.assertEqual(reader.text(held), expected)

    def test_the_help_reaches_a_console_read_at_2_kb_a_second(self):
        self.assert_the_whole_help_arrives(full_pipe(), 128, 0.0625)

    # A terminal window or a remote login over a slow link.
    def test_the_help_reaches_a_terminal_read_at_3_kb_a_second(self):
        self.assert_the_whole_help_arrives(full_terminal(), 64, 0.02)


if __name__ == "__main__":
    run_cases.main()
