"""Station punch mode: the real binary against simulated stations.

Every expected line is computed here from the record's fields, so the
program's own formatting is checked, not restated.
"""

import itertools
import os
import random
import re
import select
import shutil
import tempfile
import termios
import threading
import unittest
from collections import namedtuple

import run_cases
from e2e.program import Program
from e2e.tty_holder import TtyHolder, tty_exclusive
from sim.si_station import (ACK, BASIC_PUNCH, EXTENDED_PUNCH, FF, NAK, STX, SimStation, basic_frame,
                            basic_punch_data, extended_frame, extended_punch_data)

CRC_FAILURE = ("Input processing failed: channel_protocol<protocols::extended>::extract_command: "
               "invalid input: crc check failed")
CUT_SHORT = ("Input processing failed: channel_protocol<protocols::extended>::extract_command: "
             "invalid input: frame cut short")
GIVEN_UP = ("Input processing failed: channel_protocol<protocols::extended>::extract_command: "
            "invalid input: incomplete frame")
# Noise that reads as the head of an 0xD3 frame of 255 data bytes.
LONG_HEAD = bytes([0x02, EXTENDED_PUNCH, 0xFF])
RECORD_LOG = "record arrived: "
ACCESS_DENIED = "Communication device access denied (maybe open by another application)."


# frame: the bytes the station sends; line: the output-file line; log: the
# console line that announces the record.
Punch = namedtuple("Punch", "frame line log")


def punch_time(seconds, subsecond):
    milliseconds = seconds * 1000 + subsecond * 1000 // 256
    return "%02d:%02d:%02d.%03d" % (milliseconds // 3600000, milliseconds // 60000 % 60,
                                    milliseconds // 1000 % 60, milliseconds % 1000)


def extended_punch(station_code, card_number, seconds, subsecond=0, td=0, mem=0, prefix_ff=False):
    data = extended_punch_data(station_code, card_number, seconds, subsecond, td, mem)
    time = punch_time(seconds, subsecond)
    return Punch(extended_frame(EXTENDED_PUNCH, data, prefix_ff),
                 "%8d:%4d/%s" % (card_number, station_code, time),
                 "%s%d %s" % (RECORD_LOG, card_number, time))


def basic_punch(station_code, card_number, seconds, subsecond=0, td=0, ql=0, crc_value=0):
    data = basic_punch_data(station_code, card_number, seconds, subsecond, td, ql, crc_value)
    time = punch_time(seconds, subsecond)
    return Punch(basic_frame(BASIC_PUNCH, data),
                 "%8d:%4d/%s" % (card_number, station_code, time),
                 "%s%d serie: %d %s" % (RECORD_LOG, card_number, card_number // 65536, time))


def numbered_punch(index):
    """A distinct record for every index, both kinds and the 0xFF prefix in turn."""
    card_number = 200000 + index
    if index % 3 == 2:
        return basic_punch(index % 256, card_number, index % 65536, index % 256, td=index % 64)
    return extended_punch(index % 1000, card_number, index % 65536, index % 256,
                          prefix_ff=index % 3 == 1)


def line_fault(random_source, index):
    """The bytes of one everyday fault of a line, drawn at random: garbage,
    a damaged, cut-short or wrongly long 0xD3 frame, a lone raw byte, or
    noise that reads as the head of a long 0xD3 frame."""
    lost = extended_punch_data(index % 1000, 100000 + index, index % 65536)
    frame = extended_frame(EXTENDED_PUNCH, lost)
    kind = random_source.randrange(7)
    if kind == 0:
        # No STX: garbage that would begin a frame is a fault of its own below.
        return bytes(random_source.choice([b for b in range(256) if b != STX])
                     for _ in range(random_source.randint(1, 12)))
    if kind == 1:
        return extended_frame(EXTENDED_PUNCH, lost, crc_value=0x1234)
    if kind == 2:
        return frame[:random_source.randint(3, len(frame) - 1)]
    if kind == 3:
        return frame[:2] + bytes([random_source.choice([0xB6, 0x80, 0x20, 0xFF])]) + frame[3:]
    if kind == 4:
        return bytes([random_source.choice([ACK, NAK, FF])])
    return bytes([STX, EXTENDED_PUNCH, random_source.choice([0xFF, 0x80])])


def exact_line(text):
    return re.compile("^" + re.escape(text) + "$", re.M)


def record_logs(console):
    return [line for line in console.splitlines() if line.startswith(RECORD_LOG)]


class Sender(threading.Thread):
    """Sends records back to back, without pause, until they are all sent or
    stop() is called; never blocks for long on a line nobody reads."""

    def __init__(self, station, records):
        super().__init__(daemon=True)
        self.station = station
        self.records = records
        self.sent = []
        self._halt = threading.Event()

    def run(self):
        for record in self.records:
            while not self._halt.is_set():
                _, writable, _ = select.select([], [self.station.master], [], 0.1)
                if writable:
                    break
            if self._halt.is_set():
                return
            self.station.send_raw(record.frame)
            self.sent.append(record)

    def stop(self):
        self._halt.set()
        self.join(30)


class StationPunch(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def station(self):
        station = SimStation()
        self.addCleanup(station.close)
        return station

    def start(self, devices, *args, output="punches.txt", prefix=()):
        command = ["-t", "1", "-o", output] + list(args)
        for device in devices:
            command += ["-d", device]
        program = Program(command, cwd=self.folder, prefix=prefix)
        self.addCleanup(program.close)
        return program

    def output_text(self, name="punches.txt"):
        with open(os.path.join(self.folder, name)) as output:
            return output.read()

    def output_lines(self):
        return self.output_text().splitlines()

    def stop(self, program):
        program.stop()
        self.assertEqual(program.wait_exit(), 0, program.output)
        self.assertIn("exitting", program.output.splitlines())

    def test_both_kinds_on_one_line_are_written_in_arrival_order(self):
        punches = [
            extended_punch(31, 1234567, 3600, 128),
            # Bytes below 0x20 in the data: the basic frame escapes them.
            basic_punch(3, 1 * 65536 + 2, 100, 1, td=0x02, ql=0x10, crc_value=0x0310),
            extended_punch(2, 4294967295, 65535, 255, td=0x03, mem=0x021003, prefix_ff=True),
            basic_punch(0x10, 0x03 * 65536 + 0x1002, 0x0203, 0x10, td=0x03),
            extended_punch(999, 16, 0, 0, prefix_ff=True),
            basic_punch(255, 255 * 65536 + 65535, 65535, 255, td=0x10),
            extended_punch(65535, 123456789, 43200, 64),
        ]
        stream = b"".join(punch.frame for punch in punches)
        arrivals = [
            ("one block", [stream]),
            ("byte by byte", [stream[i:i + 1] for i in range(len(stream))]),
        ]
        for what, blocks in arrivals:
            with self.subTest(what):
                station = self.station()
                program = self.start([station.device_path])
                ready = program.wait_for("Opening device: doneservice provided ")
                for block in blocks:
                    station.send_raw(block)
                program.wait_for(exact_line(punches[-1].log), after=ready.end())
                self.assertEqual(self.output_lines(), [punch.line for punch in punches])
                self.assertEqual(record_logs(program.output), [punch.log for punch in punches])
                self.stop(program)
                os.remove(os.path.join(self.folder, "punches.txt"))

    def test_a_frame_with_a_wrong_crc_costs_only_itself(self):
        before = [extended_punch(10, 500001, 60, 0), basic_punch(11, 500002, 61, 32)]
        after = [extended_punch(12, 500003, 62, 64, prefix_ff=True), basic_punch(13, 500004, 63, 96)]
        damaged = extended_frame(EXTENDED_PUNCH, extended_punch_data(14, 500009, 64, 0), crc_value=0x1234)
        station = self.station()
        program = self.start([station.device_path])
        ready = program.wait_for("Opening device: doneservice provided ")
        station.send_raw(b"".join(punch.frame for punch in before) + damaged +
                         b"".join(punch.frame for punch in after))
        program.wait_for(exact_line(after[-1].log), after=ready.end())
        self.assertEqual(self.output_lines(), [punch.line for punch in before + after])
        console = program.output.splitlines()
        self.assertIn(CRC_FAILURE, console)
        self.assertEqual(record_logs(program.output), [punch.log for punch in before + after])
        self.stop(program)

    def test_noise_like_a_long_frame_head_holds_no_record_back(self):
        # Extended records show the noise at once, the first one being intact;
        # basic records only once the line has been quiet for a second.
        cases = [
            ("extended records", [extended_punch(20 + i, 900001 + i, 70 + i, prefix_ff=i % 2 == 1)
                                  for i in range(5)], CUT_SHORT, GIVEN_UP),
            ("basic records", [basic_punch(30 + i, 900101 + i, 80 + i, td=0x02) for i in range(5)],
             GIVEN_UP, CUT_SHORT),
        ]
        for what, punches, reason, not_reason in cases:
            with self.subTest(what):
                station = self.station()
                program = self.start([station.device_path])
                ready = program.wait_for("Opening device: doneservice provided ")
                station.send_raw(LONG_HEAD + b"".join(punch.frame for punch in punches))
                program.wait_for(exact_line(punches[-1].log), after=ready.end())
                self.assertEqual(self.output_lines(), [punch.line for punch in punches])
                console = program.output.splitlines()
                self.assertEqual(console.count(reason), 1)
                self.assertNotIn(not_reason, console)
                self.assertLess(console.index(reason), console.index(punches[0].log))
                self.stop(program)
                os.remove(os.path.join(self.folder, "punches.txt"))

    def test_everyday_line_faults_between_records_cost_no_record(self):
        # The records most at risk are basic ones right behind noise that reads
        # as a long frame's head, which only a later extended record shows up.
        random_source = random.Random(4711)
        punches = []
        stream = bytearray()
        for index in range(1500):
            if random_source.random() < 0.5:
                stream += line_fault(random_source, index)
            if index % 5 == 4:
                punch = basic_punch(index % 256, 300000 + index, index % 65536, index % 256,
                                    td=index % 64)
            else:
                punch = extended_punch(index % 1000, 300000 + index, index % 65536, index % 256,
                                       prefix_ff=index % 3 == 0)
            punches.append(punch)
            stream += punch.frame
        station = self.station()
        program = self.start([station.device_path])
        ready = program.wait_for("Opening device: doneservice provided ")
        at = 0
        while at < len(stream):
            piece = random_source.randint(1, 40)
            station.send_raw(stream[at:at + piece])
            at += piece
        program.wait_for(exact_line(punches[-1].log), after=ready.end())
        self.assertEqual(self.output_lines(), [punch.line for punch in punches])
        self.assertEqual(record_logs(program.output), [punch.log for punch in punches])
        self.stop(program)

    def test_records_sent_from_the_start_are_all_written(self):
        # More than the terminal holds unread: the station sends before the
        # program has opened the device and goes on while it sets up.
        punches = [numbered_punch(index) for index in range(600)]
        station = self.station()
        sender = Sender(station, punches)
        sender.start()
        self.addCleanup(sender.stop)
        program = self.start([station.device_path])
        program.wait_for(exact_line(punches[-1].log))
        self.assertEqual(self.output_lines(), [punch.line for punch in punches])
        self.assertEqual(record_logs(program.output), [punch.log for punch in punches])
        self.stop(program)

    def test_two_devices_write_to_the_one_output_file(self):
        first, second = self.station(), self.station()
        program = self.start([first.device_path, second.device_path])
        opened = program.wait_for(exact_line("Opening device: service provided " + second.device_path))
        ready = program.wait_for("Opening device: doneservice provided ", after=opened.end())
        punches = [
            (first, extended_punch(1, 700001, 10, 0)),
            (second, basic_punch(2, 700002, 11, 0)),
            (second, extended_punch(2, 700003, 12, 0, prefix_ff=True)),
            (first, basic_punch(1, 700004, 13, 0)),
        ]
        # Each record waits for the one before, so the arrival order is known.
        seen = ready.end()
        for station, punch in punches:
            station.send_raw(punch.frame)
            seen = program.wait_for(exact_line(punch.log), after=seen).end()
        self.assertEqual(self.output_lines(), [punch.line for _, punch in punches])
        self.stop(program)

    def test_a_missing_device_is_reported_and_the_next_one_set_up(self):
        missing = "/dev/tarnik-no-such-station"
        station = self.station()
        program = self.start([missing, station.device_path], "-l", "tarnik.log")
        punch = extended_punch(7, 800001, 100, 128)
        program.wait_for("Opening device: doneservice provided ")
        station.send_raw(punch.frame)
        program.wait_for(exact_line(punch.log))
        self.assertEqual(self.output_lines(), [punch.line])
        self.stop(program)

        console = program.output.splitlines()
        opened = console.index("Opening device: service provided " + missing)
        self.assertEqual(console[opened + 1:opened + 4], [
            "Communication device not found.",
            "Opening device: service provided " + station.device_path,
            "Opening device: doneservice provided ",
        ])
        with open(os.path.join(self.folder, "tarnik.log")) as log:
            logged = log.read().splitlines()
        self.assertIn("Communication device not found.", logged)
        self.assertNotIn("Opening device: doneservice provided ", logged)

    def test_only_a_missing_device_still_runs_until_the_stop(self):
        missing = "/dev/tarnik-no-such-station"
        program = self.start([missing])
        program.wait_for("Communication device not found.")
        self.stop(program)
        console = program.output.splitlines()
        self.assertEqual(console[-3:], ["Opening device: service provided " + missing,
                                        "Communication device not found.", "exitting"])
        self.assertEqual(self.output_text(), "")

    def test_a_device_in_use_is_refused_and_every_record_written_once(self):
        # A second reader of one line would take some of the records, or
        # parts of them, away from the first.
        def same_program(station):
            program = self.start([station.device_path, station.device_path])
            program.wait_for_stop_handler()
            return program, program

        def second_program(prefix=()):
            def run(station):
                first = self.start([station.device_path])
                first.wait_for_stop_handler()
                second = self.start([station.device_path], output="second.txt", prefix=prefix)
                second.wait_for_stop_handler()
                return first, second
            return run

        cases = [("opened twice by one program", same_program),
                 ("a second program", second_program())]
        setpriv = shutil.which("setpriv")
        if os.geteuid() == 0 and setpriv:
            # Not root: the device's own exclusive mode refuses the opening.
            cases.append(("a second program of another user", second_program(
                [setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"])))
        for what, start in cases:
            with self.subTest(what):
                for name in ["punches.txt", "second.txt"]:
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.remove(os.path.join(self.folder, name))
                station = self.station()
                os.chmod(station.device_path, 0o666)
                os.chmod(self.folder, 0o777)
                reader, refused = start(station)
                refused.wait_for(exact_line(ACCESS_DENIED))
                # The refused opening is the last one its program made.
                console = refused.output.splitlines()
                last = max(i for i, line in enumerate(console)
                           if line == "Opening device: service provided " + station.device_path)
                self.assertEqual(console[last + 1:last + 2], [ACCESS_DENIED], refused.output)
                self.assertEqual(console.count("Opening device: doneservice provided "),
                                 1 if reader is refused else 0)

                punches = [numbered_punch(index) for index in range(200)]
                station.send_raw(b"".join(punch.frame for punch in punches))
                reader.wait_for(exact_line(punches[-1].log))
                self.assertEqual(self.output_lines(), [punch.line for punch in punches])
                self.assertEqual(record_logs(reader.output), [punch.log for punch in punches])
                # The refused opening left the holder's hold on the device.
                self.assertTrue(tty_exclusive(station.device_path))
                for program in {reader, refused}:
                    self.stop(program)
                if refused is not reader:
                    self.assertEqual(self.output_text("second.txt"), "")
                    self.assertEqual(record_logs(refused.output), [])
                # Once the holder has ended, the device is free for the next
                # program, even a pseudo-terminal whose other side lives on.
                self.assertFalse(tty_exclusive(station.device_path))

    @unittest.skipUnless(os.geteuid() == 0, "only root gets past a tty's exclusive mode; "
                         "for other users the system itself refuses the opening")
    def test_a_tty_another_program_holds_exclusively_is_refused_even_for_root(self):
        # A terminal program that reads the station's line would lose records
        # to a second reader, and its line settings and exclusive mode.
        station = self.station()
        holder = TtyHolder(station.device_path)
        self.addCleanup(holder.close)
        before = holder.settings()
        program = self.start([station.device_path])
        opened = program.wait_for(re.compile("^(%s|Opening device: done.*)$" % re.escape(ACCESS_DENIED), re.M))
        self.assertEqual(opened.group(0), ACCESS_DENIED)
        console = program.output.splitlines()
        tried = console.index("Opening device: service provided " + station.device_path)
        self.assertEqual(console[tried + 1:tried + 2], [ACCESS_DENIED])

        punches = [numbered_punch(index) for index in range(20)]
        stream = b"".join(punch.frame for punch in punches)
        station.send_raw(stream)
        self.assertEqual(holder.read(len(stream)), stream)
        self.stop(program)
        self.assertEqual(record_logs(program.output), [])
        self.assertEqual(self.output_text(), "")
        self.assertEqual(holder.settings(), before)
        self.assertTrue(holder.exclusive())

    def test_a_pair_refused_for_its_second_device_gives_the_first_its_line_back(self):
        # The first device of the pair was opened and made raw before the
        # second was refused; a terminal program that uses it next expects
        # its own line.
        def held(station):
            holder = TtyHolder(station.device_path)
            self.addCleanup(holder.close)
            return station.device_path

        cases = [("second missing", lambda station: "/dev/tarnik-no-such-station",
                  "Communication device not found."),
                 ("second held in exclusive mode", held, ACCESS_DENIED)]
        for what, second, refusal in cases:
            with self.subTest(what):
                first = self.station()
                line = termios.tcgetattr(first.master)
                line[0] = termios.BRKINT | termios.ICRNL | termios.IXON
                line[1] = termios.OPOST | termios.ONLCR
                line[2] = (line[2] & ~termios.CLOCAL) | termios.CSTOPB | termios.HUPCL
                line[3] = termios.ISIG | termios.ICANON | termios.ECHO | termios.IEXTEN
                line[4] = line[5] = termios.B9600
                termios.tcsetattr(first.master, termios.TCSANOW, line)
                before = termios.tcgetattr(first.master)
                program = self.start([first.device_path + "," + second(self.station())])
                program.wait_for(exact_line(refusal))
                # Its set-up done, the program has let go of the pair.
                program.wait_for_stop_handler()
                self.assertEqual(termios.tcgetattr(first.master), before)
                self.assertFalse(tty_exclusive(first.device_path))
                self.stop(program)
                self.assertNotIn("Opening device: doneservice provided ", program.output)

    def test_stop_while_records_arrive_keeps_every_record_whole(self):
        station = self.station()
        program = self.start([station.device_path])
        program.wait_for("Opening device: doneservice provided ")
        sender = Sender(station, (numbered_punch(index) for index in itertools.count()))
        sender.start()
        self.addCleanup(sender.stop)
        program.wait_for(exact_line(numbered_punch(300).log))
        program.stop()
        code = program.wait_exit()
        sender.stop()
        self.assertEqual(code, 0, program.output)
        self.assertIn("exitting", program.output.splitlines())

        text = self.output_text()
        self.assertTrue(text.endswith("\n"), text[-200:])
        lines = text.splitlines()
        self.assertEqual(lines, [punch.line for punch in sender.sent[:len(lines)]])
        # Every record the program announced has its line in the file.
        logs = record_logs(program.output)
        self.assertGreaterEqual(len(lines), len(logs))
        self.assertEqual(logs, [punch.log for punch in sender.sent[:len(logs)]])


if __name__ == "__main__":
    run_cases.main()
