"""One run of build/tarnik in card readout mode against simulated stations.

    with ReadoutSession([CardStation()]) as session:
        session.wait_for("hi speed response, cn: ")
        requests, lines = session.read_card(session.stations[0], card)
        session.stop()

The program writes its output file in a folder of its own; `read_card`
puts a card in, waits until the program has printed it and returns the block
requests and output lines that the card brought. Waits follow the console
(`wait_for`, with an offset so that only newer output counts).
"""

import os
import re
import tempfile

from e2e.program import Program

PRINTOUT = re.compile(r"Punch recods: \t\n[^\n]*\n")


class ReadoutSession:
    def __init__(self, stations, args_before=()):
        self.stations = list(stations)
        self._folder = tempfile.TemporaryDirectory()
        self.output_path = os.path.join(self._folder.name, "cards.txt")
        args = ["-t", "0", "-o", self.output_path] + list(args_before)
        for station in self.stations:
            args += ["-d", station.device_path]
        self.program = Program(args, cwd=self._folder.name)
        self.offset = 0
        self._lines_seen = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.program.close()
        for station in self.stations:
            station.close()
        self._folder.cleanup()
        return False

    def wait_for(self, pattern, timeout=30):
        """Waits for console output behind the last point reached."""
        match = self.program.wait_for(pattern, timeout, after=self.offset)
        self.offset = match.end()
        return match

    def mark(self):
        """A point in the console output, for count."""
        return len(self.program.output)

    def count(self, text, since=0):
        """How often text appears in the console output from since on."""
        return self.program.output[since:].count(text)

    def lines(self):
        if not os.path.exists(self.output_path):
            return []
        with open(self.output_path, newline="") as output:
            return output.read().splitlines(keepends=True)

    def new_lines(self):
        """Output lines written since the last call."""
        lines = self.lines()
        new = lines[self._lines_seen:]
        self._lines_seen = len(lines)
        return new

    def read_card(self, station, card, detection=None):
        """Puts card into station and waits for its printout; returns the
        block requests it caused and the output lines it added. detection,
        when given, is the log line awaited before the printout."""
        before = len(station.requests)
        station.insert(card)
        if detection:
            self.wait_for(detection)
        self.wait_for(PRINTOUT)
        return station.block_requests()[before:], self.new_lines()

    def stop(self):
        """SIGINT; returns the exit code."""
        self.program.stop()
        return self.program.wait_exit()
