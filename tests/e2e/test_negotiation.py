"""The negotiation of speed and protocol with a station, end to end."""

import unittest

from e2e.readout_session import ReadoutSession
from sim.card_images import Card, expected_line, punches_from
from sim.card_station import CardStation

F0, R70 = 0xF0, 0x70
HI_TIMEOUT = "hi speed timeout, setting lo speed and repeating"
FAILED = "Startup sequence failed."

# (what, station speed, station protocol, station code, log lines in order,
#  requests as (code, framing, baud) in order)
SUCCESSES = [
    ("answer at once", 38400, "extended", 300,
     ["hi speed response, cn: 300"],
     [(F0, "extended", 38400)]),
    ("NAK, then the basic answer", 38400, "basic", 5,
     ["hi speed nck", "hi speed response, basic protocol cn: 5"],
     [(F0, "extended", 38400), (R70, "basic", 38400)]),
    ("silent at 38400, answer at 4800", 4800, "extended", 301,
     [HI_TIMEOUT, "lo speed response, cn: 301"],
     [(F0, "extended", 38400), (F0, "extended", 4800)]),
    ("silent at 38400, NAK and the basic answer at 4800", 4800, "basic", 6,
     [HI_TIMEOUT, "lo speed nck", "lo speed response, on basic protocol cn: 6"],
     [(F0, "extended", 38400), (F0, "extended", 4800), (R70, "basic", 4800)]),
]

FAILURES = [
    ("no station", None, "extended",
     [HI_TIMEOUT, "lo speed timeout: fail", FAILED],
     [(F0, "extended", 38400), (F0, "extended", 4800)]),
    ("refused in both protocols", 38400, "refusing",
     ["hi speed nck", "hi speed nck on basic protocol: fail", FAILED],
     [(F0, "extended", 38400), (R70, "basic", 38400)]),
    ("refused, then silent in the basic protocol", 38400, "nak_only",
     ["hi speed nck", "hi speed timeout on basic protocol: fail", FAILED],
     [(F0, "extended", 38400), (R70, "basic", 38400)]),
    ("refused in both protocols at 4800", 4800, "refusing",
     [HI_TIMEOUT, "lo speed nck", "lo speed nck on basic protocol: fail", FAILED],
     [(F0, "extended", 38400), (F0, "extended", 4800), (R70, "basic", 4800)]),
    ("refused, then silent in the basic protocol at 4800", 4800, "nak_only",
     [HI_TIMEOUT, "lo speed nck", "lo speed timeout on basic protocol: fail", FAILED],
     [(F0, "extended", 38400), (F0, "extended", 4800), (R70, "basic", 4800)]),
]


def requests(station):
    return [(c.code, c.protocol, c.baud) for c in station.station.received
            if c.code in (F0, R70)]


class Negotiation(unittest.TestCase):
    def test_success_leaves_the_line_as_it_worked(self):
        for what, speed, protocol, code, log, sent in SUCCESSES:
            with self.subTest(what):
                station = CardStation(speed=speed, protocol=protocol, station_code=code)
                with ReadoutSession([station]) as session:
                    for line in log:
                        session.wait_for(line + "\n")
                    self.assertEqual(requests(station), sent)
                    self.assertEqual(station.station.line_settings(),
                                     {"baud": speed, "char_size": 8, "parity": "none",
                                      "stop_bits": 1, "flow": "none"})
                    for request in station.station.received:
                        self.assertEqual(request.valid, True)
                    # The station is read in the protocol that was settled on.
                    card = Card("si6", 512345, punches_from(31, 100, 40))
                    _, lines = session.read_card(station, card)
                    self.assertEqual(lines, [expected_line(card)])
                    self.assertEqual(session.stop(), 0)

    def test_failure_is_logged_once_and_the_program_goes_on(self):
        for what, speed, protocol, log, sent in FAILURES:
            with self.subTest(what):
                station = CardStation(speed=speed, protocol=protocol)
                with ReadoutSession([station]) as session:
                    for line in log:
                        session.wait_for(line + "\n")
                    # Nothing more is asked: the basic protocol only after a NAK.
                    self.assertEqual(requests(station), sent)
                    self.assertIsNone(session.program.process.poll())
                    self.assertEqual(session.stop(), 0)
                    self.assertEqual(session.count(FAILED), 1)
                    self.assertEqual(session.count("Std error: "), 0)

    def test_a_failed_station_stays_idle_while_the_other_reads(self):
        silent, working = CardStation(speed=None), CardStation()
        with ReadoutSession([silent, working]) as session:
            session.program.wait_for(FAILED)
            session.program.wait_for("hi speed response, cn: ")
            silent_card = Card("si8", 2000001, [])
            silent.insert(silent_card)
            card = Card("si5", 999, [(31, 100)])
            _, lines = session.read_card(working, card)
            self.assertEqual(lines, [expected_line(card)])
            self.assertEqual(silent.requests, [])
            self.assertEqual(session.count("card 8 inserted"), 0)
            self.assertEqual(session.stop(), 0)

    def test_a_missing_device_is_reported_and_the_next_is_set_up(self):
        missing = "/dev/tarnik-no-such-station"
        station = CardStation()
        with ReadoutSession([station], ["-d", missing]) as session:
            session.wait_for("Opening device: service provided %s\n"
                             "Communication device not found.\n"
                             "Failed to open device: %s\n"
                             "Opening device: service provided %s\n"
                             % (missing, missing, station.device_path))
            session.wait_for("hi speed response, cn: 42\n")
            card = Card("si9", 1000003, punches_from(31, 100, 2))
            _, lines = session.read_card(station, card)
            self.assertEqual(lines, [expected_line(card)])
            self.assertEqual(session.stop(), 0)


if __name__ == "__main__":
    unittest.main()
