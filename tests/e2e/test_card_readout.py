"""Card readout mode end to end: the real binary reads cards from simulated
stations and writes one exact line per card."""

import os
import re
import tempfile
import unittest

import run_cases
from e2e.program import Program
from e2e.tty_holder import TtyHolder
from e2e.readout_session import ReadoutSession
from sim.card_images import Card, detection_line, detection_si, expected_line, punches_from
from sim.card_station import CardStation

E1, EF, B1, R31, R61 = 0xE1, 0xEF, 0xB1, 0x31, 0x61


def blocks(code, *numbers):
    return [(code, n) for n in numbers]


# (what, card, block requests in order). Times are seconds of the 12-hour
# clock; fractions in 1/256 s mark sub-second start and finish records.
EXTENDED_CARDS = [
    ("SI-card 5, series 1", Card("si5", 23456, [(31, 36000), (32, 36100), (33, None)], start=35990,
                                  finish=36500, check=35900, start_no=17, series=1),
     [(B1, None)]),
    ("SI-card 5, series 4, 36 punches",
     Card("si5", 65000, [((40 + i) % 256, 30000 + i) for i in range(36)], start=29000, series=4),
     [(B1, None)]),
    ("SI-card 6 with 100 punches", Card("si6", 501234, punches_from(31, 36000, 100), start=35000,
                                        start_fraction=128, finish=43000, finish_fraction=1,
                                        check=34000, clear=33000, start_no=99),
     blocks(E1, 0, 2, 3, 6, 7)),
    ("SI-card 6 without punches", Card("si6", 501235, [], start=1000, finish=2000, check=500),
     blocks(E1, 0)),
    ("SI-card 6 with a count beyond its memory",
     Card("si6", 501236, punches_from(100, 1000, 192), punch_count=200, start=900),
     blocks(E1, 0, 2, 3, 4, 5, 6, 7)),
    ("SI-card 8 without punches", Card("si8", 2100001, [], start=40000, finish=41000, check=39000),
     blocks(EF, 0, 1)),
    ("SI-card 8 with 30 punches", Card("si8", 2100002, punches_from(1000, 2000, 30), start=1990),
     blocks(EF, 0, 1)),
    ("SI-card 9 with 18 punches", Card("si9", 1000001, punches_from(50, 3000, 18), start=2900,
                                        start_fraction=200),
     blocks(EF, 0)),
    ("SI-card 9 with 19 punches", Card("si9", 1000002, punches_from(50, 3000, 19), check=2800,
                                        finish=5000, finish_fraction=255),
     blocks(EF, 0, 1)),
    ("pCard", Card("pcard", 4000001, punches_from(70, 4000, 20), start=3990, finish=4300),
     blocks(EF, 0, 1)),
    ("tCard with 9 punches", Card("tcard", 6000001, punches_from(80, 5000, 9), start=4990),
     blocks(EF, 0)),
    ("tCard with 10 punches", Card("tcard", 6000002, punches_from(80, 5000, 10), start=4990,
                                    finish=6000, finish_fraction=64),
     blocks(EF, 0, 1)),
    ("SI-card 10/11 with 40 punches", Card("si10", 7000001, punches_from(200, 7000, 40), start=6900,
                                            finish=9000, check=6800),
     blocks(EF, 0, 4, 5)),
    ("SI-card 10/11 with a count beyond its memory",
     Card("si10", 7000002, punches_from(300, 100, 128), punch_count=250, start=50),
     blocks(EF, 0, 4, 5, 6, 7)),
    ("a card of unknown type 3", Card("other", 3000001, [], type_code=3, start=100),
     blocks(EF, 0)),
]


class ExtendedProtocol(unittest.TestCase):
    def test_every_card_type_one_after_another(self):
        station = CardStation(speed=38400, protocol="extended")
        with ReadoutSession([station]) as session:
            session.wait_for("hi speed response, cn: 42")
            for what, card, expected_requests in EXTENDED_CARDS:
                with self.subTest(what):
                    acks = station.acks()
                    requests, lines = session.read_card(station, card, detection_line(card))
                    self.assertEqual(requests, expected_requests)
                    self.assertEqual(lines, [expected_line(card)])
                    station.station.wait_for(lambda: station.acks() > acks)
            self.assertEqual(session.stop(), 0)
            self.assertEqual(station.acks(), len(EXTENDED_CARDS))

    def test_ack_goes_out_before_the_card_is_printed_and_removal_is_logged(self):
        station = CardStation()
        card = Card("si8", 2345678, punches_from(31, 100, 3))
        with ReadoutSession([station]) as session:
            session.wait_for("hi speed response, cn: ")
            session.read_card(station, card)
            ack = station.wait_for_ack()
            self.assertEqual(ack.protocol, "raw")
            last_request = max(i for i, c in enumerate(station.station.received) if c.code == EF)
            self.assertGreater(station.station.received.index(ack), last_request)
            station.remove()
            session.wait_for("card removed, no: %d" % detection_si(card))
            self.assertEqual(session.stop(), 0)


# A request the station fails: what it does, and the one line it brings.
def moved(direction):
    return lambda station, command: station.send_moved(direction)


EXTENDED_FAILURES = [
    ("NAK on a later block", Card("si6", 800001, punches_from(31, 100, 40)), ("answer", "nak"),
     "nak arrived, retry count: 1"),
    ("NAK on the SI-card 5 image", Card("si5", 1234, [(31, 100)]), ("nak",),
     "nak arrived, retry count: 1"),
    ("removal during the read", Card("si8", 2200001, punches_from(31, 100, 5)), ("answer", "remove"),
     "card removed during readout, no: %d" % ((2 << 24) | 2200001)),
]

BASIC_FAILURES = [
    ("card moved in during a read", Card("si6", 800002, punches_from(31, 100, 40)),
     ("answer", moved(ord("I"))),
     "card moved during readout: in (seems like if two are inserted at the same time, wierd)"),
    ("card moved out during a read", Card("si5", 4321, [(31, 100)]), (moved(ord("O")),),
     "card moved during readout: out"),
    ("card moved in an unknown direction during a read", Card("si6", 800003, []), (moved(0x58),),
     "card moved during readout: card moved in unkonwn direction"),
]


class FailedReads(unittest.TestCase):
    """After each failure the readout of that card ends without a line, and
    the next card is read normally."""

    def check_failures(self, protocol, failures, next_card):
        station = CardStation(protocol=protocol)
        with ReadoutSession([station]) as session:
            session.wait_for("cn: 42")
            for what, card, actions, message in failures:
                with self.subTest(what):
                    acks, lines, mark = station.acks(), len(session.lines()), session.mark()
                    station.plan(*actions)
                    station.insert(card)
                    session.wait_for(message)
                    before = len(station.requests)
                    requests, new_lines = session.read_card(station, next_card)
                    self.assertEqual(new_lines, [expected_line(next_card)])
                    self.assertEqual(len(session.lines()), lines + 1)
                    # Nothing was resent: the requests since are the next card's alone.
                    self.assertEqual(station.block_requests()[before:], requests)
                    station.station.wait_for(lambda: station.acks() > acks)
                    self.assertEqual(station.acks(), acks + 1)
                    self.assertEqual(session.count(message, mark), 1)
            self.assertEqual(session.count("card removed, no: "), 0)
            self.assertEqual(session.count("card read timeout"), 0)
            self.assertEqual(session.stop(), 0)

    def test_extended(self):
        self.check_failures("extended", EXTENDED_FAILURES, Card("si5", 777, [(40, 200)]))

    def test_basic(self):
        self.check_failures("basic", BASIC_FAILURES, Card("si6", 600600, punches_from(33, 300, 2)))

    def test_station_that_stops_answering(self):
        station = CardStation()
        with ReadoutSession([station]) as session:
            session.wait_for("hi speed response, cn: ")
            station.plan("answer", "silent")
            station.insert(Card("si6", 800004, punches_from(31, 100, 40)))
            session.wait_for("card read timeout")
            card = Card("si8", 2200002, punches_from(31, 100, 1))
            requests, lines = session.read_card(station, card)
            self.assertEqual(requests, blocks(EF, 0, 1))
            self.assertEqual(lines, [expected_line(card)])
            self.assertEqual(session.count("card read timeout"), 1)
            self.assertEqual(session.stop(), 0)


class NoisyLine(unittest.TestCase):
    def test_damaged_block_answer_then_the_good_one(self):
        # Block 1 holds the punches 0x15 and 0x06: NAK and ACK bytes.
        card = Card("si8", 2100501, [(0x15, 0x0615), (0x06, 200), (33, 300)], start=50)
        sent = []

        def damaged_then_good(station, command):
            good = station.answer_frame(command)
            damaged = good[:-3] + bytes([good[-3] ^ 0x01]) + good[-2:]
            sent.append(damaged)
            station.station.send_raw(damaged)
            station.station.send_raw(good)

        station = CardStation()
        with ReadoutSession([station]) as session:
            session.wait_for("hi speed response, cn: 42")
            station.plan("answer", damaged_then_good)
            requests, lines = session.read_card(station, card)
            self.assertIn(0x15, sent[0][1:])
            self.assertIn(0x06, sent[0][1:])
            self.assertEqual(requests, blocks(EF, 0, 1))
            self.assertEqual(lines, [expected_line(card)])
            station.wait_for_ack()
            self.assertEqual(session.count("Input processing failed: channel_protocol<protocols::extended>"
                                           "::extract_command: invalid input: crc check failed"), 1)
            self.assertEqual(session.count("nak arrived"), 0)
            self.assertEqual(session.stop(), 0)

    def test_noise_waiting_at_the_port_before_the_start(self):
        station = CardStation()
        # Reads as the head of an 0xE5 frame of 240 data bytes.
        station.station.send_raw(b"\x02\xE5\xF0")
        with ReadoutSession([station]) as session:
            session.wait_for("hi speed response, cn: 42")
            self.assertEqual(station.station.baud_rate(), 38400)
            card = Card("si8", 2100502, punches_from(31, 100, 3))
            requests, lines = session.read_card(station, card)
            self.assertEqual(requests, blocks(EF, 0, 1))
            self.assertEqual(lines, [expected_line(card)])
            self.assertEqual(session.count("timeout"), 0)
            self.assertEqual(session.count("Startup sequence failed."), 0)
            self.assertEqual(session.stop(), 0)


class BasicProtocol(unittest.TestCase):
    def test_cards_and_notices(self):
        station = CardStation(protocol="basic")
        with ReadoutSession([station]) as session:
            session.wait_for("hi speed response, basic protocol cn: 42")
            card_6 = Card("si6", 345678, punches_from(31, 100, 33), start=50, start_fraction=3)
            requests, lines = session.read_card(station, card_6, "card 6 inserted, no: 345678")
            self.assertEqual(requests, blocks(R61, 0, 6, 7))
            self.assertEqual(lines, [expected_line(card_6)])

            card_5 = Card("si5", 54321, [(31, 100), (0x10, 0x1003)], series=2, check=0x0203)
            requests, lines = session.read_card(station, card_5, "card 5 series moved in")
            self.assertEqual(requests, [(R31, None)])
            self.assertEqual(lines, [expected_line(card_5)])

            for direction, message in ((ord("O"), "card removed"),
                                       (0x21, "card moved in unkonwn direction")):
                station.send_moved(direction)
                session.wait_for(message)
            # Neither notice started a read: the next request is the next card's.
            requests, lines = session.read_card(station, card_6)
            self.assertEqual(requests, blocks(R61, 0, 6, 7))
            self.assertEqual(lines, [expected_line(card_6)])
            self.assertEqual(session.stop(), 0)


class TwoStations(unittest.TestCase):
    def test_both_read_into_one_output_file(self):
        first, second = CardStation(station_code=1), CardStation(protocol="basic", station_code=2)
        with ReadoutSession([first, second]) as session:
            session.program.wait_for("hi speed response, cn: 1")
            session.program.wait_for("hi speed response, basic protocol cn: 2")
            cards = [(first, Card("si10", 7100001, punches_from(31, 100, 3))),
                     (second, Card("si6", 7100002, punches_from(31, 100, 3))),
                     (first, Card("si5", 7103, [(31, 100)]))]
            for station, card in cards:
                session.read_card(station, card)
            self.assertEqual(session.lines(), [expected_line(card) for _, card in cards])
            self.assertEqual(session.stop(), 0)


class DeviceInUse(unittest.TestCase):
    def assert_refused(self, refused, device):
        """The program tells the refusal right after its try of device."""
        refused.wait_for(re.compile("Failed to open device: |hi speed response"))
        refused.wait_for_stop_handler()
        console = refused.output.splitlines()
        opened = console.index("Opening device: service provided " + device)
        self.assertEqual(console[opened + 1:opened + 3], [
            "Communication device access denied (maybe open by another application).",
            "Failed to open device: " + device,
        ])

    def assert_ends_without_a_card(self, refused, folder):
        refused.stop()
        self.assertEqual(refused.wait_exit(), 0, refused.output)
        with open(os.path.join(folder, "cards.txt")) as output:
            self.assertEqual(output.read(), "")

    def test_a_device_another_program_holds_is_refused(self):
        station = CardStation()
        with ReadoutSession([station]) as holder, tempfile.TemporaryDirectory() as folder:
            holder.wait_for("hi speed response, cn: ")
            with Program(["-o", "cards.txt", "-d", station.device_path], cwd=folder) as refused:
                self.assert_refused(refused, station.device_path)
                # The holder alone still talks to the station.
                card = Card("si8", 2300001, punches_from(31, 100, 3))
                requests, lines = holder.read_card(station, card)
                self.assertEqual(requests, blocks(EF, 0, 1))
                self.assertEqual(lines, [expected_line(card)])
                self.assert_ends_without_a_card(refused, folder)
            self.assertEqual(holder.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "only root gets past a tty's exclusive mode; "
                         "for other users the system itself refuses the opening")
    def test_a_tty_another_program_holds_exclusively_is_refused_even_for_root(self):
        station = CardStation()
        self.addCleanup(station.close)
        holder = TtyHolder(station.device_path)
        self.addCleanup(holder.close)
        before = holder.settings()
        with tempfile.TemporaryDirectory() as folder, \
                Program(["-o", "cards.txt", "-d", station.device_path], cwd=folder) as refused:
            self.assert_refused(refused, station.device_path)
            self.assert_ends_without_a_card(refused, folder)
        # Nothing reached the station, and the holder's line is as it was.
        self.assertEqual(station.station.received_bytes, b"")
        self.assertEqual(holder.settings(), before)
        self.assertTrue(holder.exclusive())

if __name__ == "__main__":
    run_cases.main()
