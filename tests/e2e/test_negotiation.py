"""The negotiation of speed and protocol with a station, end to end."""

import unittest

import run_cases
from e2e.readout_session import ReadoutSession
from sim.card_images import Card, expected_line, punches_from
from sim.card_station import MEMORY_SIZE, CardStation
from sim.si_station import SimStation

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


# A run stopped during its negotiation and started again at once finds the
# station's answer to the old request, or its NAK, waiting at the port. The
# fault showed about once in two hundred starts of a negotiation: every run
# starts one on each of many stations, and the program is started again and
# again.
WAITING_RUNS = 10
WAITING_STATIONS = 12  # of each kind, in every run


def answer_basic_only(code):
    """A station that ignores 0xF0, so only what waited can answer step 1."""
    def respond(station, command):
        if command.code == R70 and command.protocol == "basic":
            station.send_basic(R70, bytes([code, MEMORY_SIZE]))
    return respond


def requests(sim):
    """The negotiation requests a SimStation received."""
    return [(c.code, c.protocol, c.baud) for c in sim.received if c.code in (F0, R70)]


class Negotiation(unittest.TestCase):
    def test_success_leaves_the_line_as_it_worked(self):
        for what, speed, protocol, code, log, sent in SUCCESSES:
            with self.subTest(what):
                station = CardStation(speed=speed, protocol=protocol, station_code=code)
                with ReadoutSession([station]) as session:
                    for line in log:
                        session.wait_for(line + "\n")
                    self.assertEqual(requests(station.station), sent)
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
                    self.assertEqual(requests(station.station), sent)
                    self.assertIsNone(session.program.process.poll())
                    self.assertEqual(session.stop(), 0)
                    self.assertEqual(session.count(FAILED), 1)
                    self.assertEqual(session.count("Std error: "), 0)

    def test_an_answer_waiting_at_the_port_is_taken_by_the_first_step(self):
        for run in range(WAITING_RUNS):
            try:
                self.start_with_answers_waiting()
            except AssertionError as error:
                raise AssertionError("run %d of %d: %s" % (run + 1, WAITING_RUNS, error)) from None

    def start_with_answers_waiting(self):
        # (station, its outcome line, the requests it must get, in order)
        expected = []
        for index in range(WAITING_STATIONS):
            answered = SimStation(responder=answer_basic_only(0))
            answered.send_extended(F0, bytes([0, 100 + index, MEMORY_SIZE]))
            expected.append((answered, "hi speed response, cn: %d\n" % (100 + index),
                             [(F0, "extended", 38400)]))
            refused = SimStation(responder=answer_basic_only(index + 1))
            refused.send_nak()
            expected.append((refused, "hi speed response, basic protocol cn: %d\n" % (index + 1),
                             [(F0, "extended", 38400), (R70, "basic", 38400)]))
        with ReadoutSession([station for station, _, _ in expected]) as session:
            running = session.program.process
            for station, line, sent in expected:
                session.program.wait_for(line)
                station.wait_for(lambda: len(station.received) >= len(sent) or running.poll() is not None)
                self.assertIsNone(running.poll(), "the program ended")
                self.assertEqual(requests(station), sent, station.device_path)
                self.assertEqual(session.count(line), 1, line)
            self.assertEqual(session.count("hi speed nck\n"), WAITING_STATIONS)
            self.assertEqual(session.count("timeout"), 0)
            self.assertEqual(session.count(FAILED), 0)
            self.assertEqual(session.stop(), 0)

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
    run_cases.main()
