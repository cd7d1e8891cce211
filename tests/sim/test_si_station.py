"""Checks the simulated station against worked frame values and a real
pseudo-terminal round trip, so that tests built on it can trust it."""

import os
import select
import termios
import time
import tty
import unittest

import run_cases
from sim import si_station
from sim.si_station import Command, FrameReader, SimStation

DEADLINE = 20.0


def hexbytes(text):
    return bytes.fromhex(text)


class FramingTest(unittest.TestCase):
    def test_crc_worked_values(self):
        cases = [
            ("one byte", "41", 0x0000),
            ("two bytes are loaded as they are", "B100", 0xB100),
            ("abc", "616263", 0xA449),
            ("extended startup request", "F0014D", 0x6D0A),
            ("card 8 block 0 request", "EF0100", 0xE209),
            ("startup answer", "F003002A4D", 0x0DEB),
        ]
        for what, data, expected in cases:
            with self.subTest(what):
                self.assertEqual(si_station.crc(hexbytes(data)), expected)

    def test_frames(self):
        cases = [
            ("extended from a single STX", si_station.extended_frame(0xF0, hexbytes("002A4D")),
             "02F003002A4D0DEB03"),
            ("extended behind 0xFF", si_station.extended_frame(0xF0, hexbytes("002A4D"), True),
             "FF02F003002A4D0DEB03"),
            ("extended without data", si_station.extended_frame(0xB1), "02B100B10003"),
            ("forced wrong crc", si_station.extended_frame(0xE7, b"\0" * 6, crc_value=0x1234),
             "02E7060000000000001234" "03"),
            ("basic escapes control bytes", si_station.basic_frame(0x61, b"\x05"), "02611005" "03"),
            ("basic leaves 0x20 alone", si_station.basic_frame(0x61, b"\x20"), "026120" "03"),
            ("basic escapes ETX and DLE", si_station.basic_frame(0x31, b"\x03\x10"),
             "023110031010" "03"),
        ]
        for what, frame, expected in cases:
            with self.subTest(what):
                self.assertEqual(frame, hexbytes(expected))

    def test_punch_data(self):
        self.assertEqual(si_station.extended_punch_data(42, 513, 300, 128, td=0xFF, mem=256),
                         hexbytes("002A00000201FF012C80000100"))
        self.assertEqual(si_station.basic_punch_data(7, 65536 + 2, 300, 128, td=0x3F,
                                                     crc_value=0xABCD),
                         hexbytes("3F070100020001" "2C80ABCD"))
        self.assertEqual(si_station.td_byte(3, 7, 1), 0x3F)


class FrameReaderTest(unittest.TestCase):
    # Each stream is also fed in arrival chunks, so that a tail kept between
    # arrivals is cut exactly like one arrival.
    CASES = [
        ("the program's extended request", "FF0202F0014D6D0A03",
         [Command(0xF0, b"\x4D", "extended")], ""),
        ("basic request", "02704D03", [Command(0x70, b"\x4D", "basic")], ""),
        ("basic escaped data", "0261100503", [Command(0x61, b"\x05", "basic")], ""),
        ("raw ACK and NAK", "0615", [Command(0x06, b"", "raw"), Command(0x15, b"", "raw")], ""),
        ("basic ACK frame", "020603", [Command(0x06, b"", "basic")], ""),
        ("wrong crc", "0202B100B10103", [Command(0xB1, b"", "extended", valid=False)], ""),
        ("missing ETX", "0202B100B10004", [Command(0xB1, b"", "extended", valid=False)], ""),
        ("stray bytes are passed over", "55FF0202EF0100E20903",
         [Command(0xEF, b"\x00", "extended")], ""),
        ("incomplete extended frame is kept", "FF0202EF0100E2", [], "0202EF0100E2"),
        ("incomplete basic frame is kept", "0231411010", [], "0231411010"),
        ("frames in a row", "0202B100B10003" "06" "02704D03",
         [Command(0xB1, b"", "extended"), Command(0x06, b"", "raw"),
          Command(0x70, b"\x4D", "basic")], ""),
    ]

    def test_streams(self):
        for what, stream, expected, left in self.CASES:
            data = hexbytes(stream)
            for chunk in (1, 10, len(data)):
                with self.subTest(what, chunk=chunk):
                    reader = FrameReader()
                    got = []
                    for offset in range(0, len(data), chunk):
                        got += reader.feed(data[offset:offset + chunk])
                    self.assertEqual(got, expected)
                    self.assertEqual(bytes(reader.pending), hexbytes(left))


class PseudoTerminalTest(unittest.TestCase):
    """Plays the program's side on the slave path."""

    def setUp(self):
        self.station = None
        self.port = None

    def tearDown(self):
        if self.station is not None:
            self.station.close()
        if self.port is not None:
            os.close(self.port)

    def open_port(self, baud):
        self.port = os.open(self.station.device_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.port)
        attributes = termios.tcgetattr(self.port)
        attributes[4] = attributes[5] = baud
        termios.tcsetattr(self.port, termios.TCSANOW, attributes)

    def read_port(self, count):
        data = b""
        deadline = time.monotonic() + DEADLINE
        while len(data) < count:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "no reply from the station")
            ready, _, _ = select.select([self.port], [], [], remaining)
            if ready:
                chunk = os.read(self.port, count - len(data))
                if not chunk:
                    break
                data += chunk
        return data

    def test_request_reaches_responder_with_baud_and_answer_comes_back(self):
        answer = si_station.extended_frame(0xF0, hexbytes("002A4D"))

        def responder(station, command):
            if command.code == 0xF0:
                station.send_raw(answer)

        self.station = SimStation(responder)
        self.open_port(termios.B38400)
        self.assertEqual(self.station.baud_rate(), 38400)
        os.write(self.port, hexbytes("FF0202F0014D6D0A03"))
        command = self.station.wait_for_command(0xF0, DEADLINE)
        self.assertEqual(command, Command(0xF0, b"\x4D", "extended", 38400))
        self.assertEqual(self.read_port(len(answer)), answer)
        self.assertEqual(self.station.errors, [])

    def test_line_settings_follow_the_port(self):
        # A pseudo-terminal always keeps 8 bits without parity.
        self.station = SimStation()
        self.open_port(termios.B4800)
        attributes = termios.tcgetattr(self.port)
        attributes[2] |= termios.CSTOPB | termios.CRTSCTS
        termios.tcsetattr(self.port, termios.TCSANOW, attributes)
        self.assertEqual(self.station.line_settings(),
                         {"baud": 4800, "char_size": 8, "parity": "none", "stop_bits": 2,
                          "flow": "hardware"})

    def test_close_ends_the_device_for_the_program(self):
        self.station = SimStation()
        self.open_port(termios.B38400)
        self.station.close()
        self.assertEqual(self.read_port(1), b"")

    def test_unread_counts_what_the_port_has_not_read(self):
        self.station = SimStation()
        self.open_port(termios.B38400)
        self.assertEqual(self.station.unread(), 0)
        self.station.send_raw(b"\x02\xd3\x0d\x00\x1f")
        self.station.wait_for(lambda: self.station.unread() == 5, DEADLINE)
        self.assertEqual(self.read_port(2), b"\x02\xd3")
        self.assertEqual(self.station.unread(), 3)
        self.assertEqual(self.read_port(3), b"\x0d\x00\x1f")
        self.assertEqual(self.station.unread(), 0)

    def test_wait_for_command_fails_after_its_deadline(self):
        self.station = SimStation()
        with self.assertRaises(AssertionError):
            self.station.wait_for_command(0xF0, timeout=0.2)


if __name__ == "__main__":
    run_cases.main()
