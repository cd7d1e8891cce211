"""The demonstration of scripts/run says what the program shows."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import run_cases
from e2e.program import binary

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.py")
# The last number of a line that puts a card in is the one the program prints.
PUTTING_IN = re.compile(r"^demo: putting in .*\b(\d+)$")
INSERTED = re.compile(r" inserted, no: (\d+)$")
AGREED = re.compile(r'^demo: the station agreed to 38400 baud in the extended protocol '
                    r'\(the program logs this as "([^"]+)"')


def card_numbers(lines):
    """(number named, number shown) for every card the demonstration puts in."""
    pairs = []
    for index, line in enumerate(lines):
        named = PUTTING_IN.match(line)
        if named:
            shown = next((INSERTED.search(later) for later in lines[index + 1:]
                          if INSERTED.search(later)), None)
            pairs.append((named.group(1), shown and shown.group(1)))
    return pairs


class Demonstration(unittest.TestCase):
    def test_its_lines_name_what_the_program_prints(self):
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, TARNIK_BINARY=binary(), DEMO=folder)
            demo = subprocess.run([sys.executable, DEMO], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        output = demo.stdout.decode("utf-8", "replace")
        self.assertEqual(demo.returncode, 0, output)
        lines = output.splitlines()

        # On its own line, behind the program's own line that it quotes.
        agreed = [(index, AGREED.match(line)) for index, line in enumerate(lines)
                  if AGREED.match(line)]
        self.assertEqual(len(agreed), 1, output)
        index, match = agreed[0]
        self.assertIn(match.group(1), lines[:index])

        pairs = card_numbers(lines)
        self.assertTrue(pairs, output)
        for named, shown in pairs:
            self.assertEqual(named, shown, output)
        # The SI-card 5 of series 2 is put in with its series.
        self.assertTrue(any("SI-card 5" in line and "series 2" in line for line in lines), output)


if __name__ == "__main__":
    run_cases.main()
