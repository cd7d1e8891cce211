"""A simulated SI station on a pseudo-terminal.

The program under test opens `SimStation.device_path` (the slave side of a
pseudo-terminal) as its serial port; the station speaks on the master side.
A reader thread cuts what the program writes into commands and offers each
one to a responder callback, which answers or stays silent as a test wants.

The framing here is written from the frame layout alone and shares nothing
with the program's own code, so that the two check each other:
- extended frame: STX CMD LEN data CRChi CRClo ETX, optionally behind a 0xFF
  (the program writes 0xFF STX STX ...; a doubled STX is read as one);
- basic frame: STX CMD data ETX, every data byte below 0x20 behind a DLE;
- ACK and NAK: single raw bytes outside any frame.

Public API:
    SimStation(responder=None)          responder(station, command), called on
                                        the reader thread for every command
    .device_path                        the path the program opens with -d
    .received                           Commands parsed from the program
    .received_bytes                     every byte the program wrote
    .sent                               byte blocks written to the program
    .errors                             tracebacks of failed responder calls
    .send_raw(data)
    .send_extended(code, data=b"", prefix_ff=False)
    .send_basic(code, data=b"")
    .send_ack(), .send_nak()
    .send_extended_punch(station_code, card_number, seconds, ..., prefix_ff)
    .send_basic_punch(station_code, card_number, seconds, ...)
    .baud_rate(), .line_settings()
    .unread()                           bytes sent that the program has not read
    .wait_for_command(pred, timeout=20.0, start=0)
    .wait_for(condition, timeout=20.0)
    .wait_for_baud(rate, timeout=20.0)
    .close()                            closes the master: the program's read
                                        sees the end of the device
Module helpers: crc, extended_frame, basic_frame, FrameReader, td_byte,
extended_punch_data, basic_punch_data, Command.
"""

import fcntl
import os
import select
import struct
import termios
import threading
import time
import traceback
import tty
from dataclasses import dataclass

STX = 0x02
ETX = 0x03
ACK = 0x06
DLE = 0x10
NAK = 0x15
FF = 0xFF

EXTENDED_PUNCH = 0xD3
BASIC_PUNCH = 0x53

DEFAULT_TIMEOUT = 20.0


def is_extended_code(code):
    """Codes with bit 7 set travel in extended frames, all but 0xC4."""
    return code >= 0x80 and code != 0xC4


def crc(data):
    """The 16-bit CRC of extended frames, over CMD, LEN and the data."""
    data = bytes(data)
    count = len(data)
    if count < 2:
        return 0
    value = (data[0] << 8) | data[1]
    if count == 2:
        return value
    # count // 2 words follow: the remaining bytes in pairs, the odd last
    # byte with a zero low byte, or a final zero word when count is even.
    rest = data[2:] + bytes(2 * (count // 2) - (count - 2))
    for index in range(0, len(rest), 2):
        word = (rest[index] << 8) | rest[index + 1]
        for _ in range(16):
            carry = value & 0x8000
            value = ((value << 1) | (word >> 15)) & 0xFFFF
            word = (word << 1) & 0xFFFF
            if carry:
                value ^= 0x8005
    return value


def extended_frame(code, data=b"", prefix_ff=False, crc_value=None):
    """The bytes of an extended frame from a single STX; crc_value forces a
    (wrong) checksum."""
    data = bytes(data)
    if len(data) > 255:
        raise ValueError("extended frame data longer than 255 bytes")
    body = bytes([code, len(data)]) + data
    check = crc(body) if crc_value is None else crc_value
    frame = bytes([STX]) + body + bytes([check >> 8, check & 0xFF, ETX])
    return (bytes([FF]) if prefix_ff else b"") + frame


def basic_frame(code, data=b""):
    """The bytes of a basic frame, control bytes in the data behind DLE."""
    out = bytearray([STX, code])
    for byte in bytes(data):
        if byte < 0x20:
            out.append(DLE)
        out.append(byte)
    out.append(ETX)
    return bytes(out)


def td_byte(bits_5_4=0, bits_3_1=0, bit_0=0):
    """A td byte from its three fields; bits 7 and 6 stay clear."""
    return ((bits_5_4 & 3) << 4) | ((bits_3_1 & 7) << 1) | (bit_0 & 1)


def extended_punch_data(station_code, card_number, seconds, subsecond=0, td=0, mem=0):
    """The 13 data bytes of a 0xD3 punch record; td is the raw byte."""
    return struct.pack(">HIBHB", station_code, card_number, td, seconds, subsecond) + \
        mem.to_bytes(3, "big")


def basic_punch_data(station_code, card_number, seconds, subsecond=0, td=0, ql=0, crc_value=0):
    """The 11 data bytes of a 0x53 punch record; the card number travels as
    its high part (sis) and its low 16 bits (sisn)."""
    sis, sisn = divmod(card_number, 65536)
    return struct.pack(">BBBHBHBH", td, station_code, sis, sisn, ql, seconds, subsecond, crc_value)


@dataclass(frozen=True)
class Command:
    """One command the program wrote.

    protocol is "extended", "basic" or "raw" (a lone ACK or NAK); valid is
    False for an extended frame whose CRC or ETX is wrong; baud is the line
    speed when the command was read (0 when the speed has no number)."""
    code: int
    data: bytes
    protocol: str
    baud: int = 0
    valid: bool = True


class FrameReader:
    """Cuts a byte stream into commands, keeping an incomplete tail."""

    def __init__(self):
        self.pending = bytearray()
        self.stray = bytearray()

    def feed(self, chunk):
        """Returns the commands completed by chunk, in order."""
        self.pending += chunk
        buffer = self.pending
        commands = []
        index = 0
        while index < len(buffer):
            byte = buffer[index]
            if byte in (ACK, NAK):
                commands.append(Command(byte, b"", "raw"))
                index += 1
                continue
            if byte != STX:
                self.stray.append(byte)
                index += 1
                continue
            cut = self._cut_frame(buffer, index)
            if cut is None:
                break
            command, index = cut
            commands.append(command)
        del buffer[:index]
        return commands

    @staticmethod
    def _cut_frame(buffer, start):
        """The frame at buffer[start] (an STX) and the index behind it, or
        None while it is incomplete."""
        position = start + 1
        if position < len(buffer) and buffer[position] == STX:
            position += 1
        if position >= len(buffer):
            return None
        code = buffer[position]
        if is_extended_code(code):
            if position + 1 >= len(buffer):
                return None
            length = buffer[position + 1]
            end = position + 2 + length + 3
            if len(buffer) < end:
                return None
            body = bytes(buffer[position:position + 2 + length])
            check = (buffer[end - 3] << 8) | buffer[end - 2]
            valid = check == crc(body) and buffer[end - 1] == ETX
            return Command(code, body[2:], "extended", valid=valid), end
        data = bytearray()
        position += 1
        while position < len(buffer):
            byte = buffer[position]
            if byte == DLE:
                if position + 1 >= len(buffer):
                    return None
                data.append(buffer[position + 1])
                position += 2
            elif byte == ETX:
                return Command(code, bytes(data), "basic"), position + 1
            else:
                data.append(byte)
                position += 1
        return None


def _speed_table():
    speeds = {}
    for name in dir(termios):
        if name.startswith("B") and name[1:].isdigit():
            speeds[getattr(termios, name)] = int(name[1:])
    return speeds


_SPEEDS = _speed_table()
_CHAR_SIZES = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}


class SimStation:
    """The station's side of one pseudo-terminal; see the module text."""

    def __init__(self, responder=None):
        self.master, self._slave = os.openpty()
        # The station keeps a slave descriptor of its own, raw so that
        # nothing is echoed before the program has opened the port, and so
        # that reading the master never fails while the program reopens it.
        tty.setraw(self.master)
        tty.setraw(self._slave)
        self.device_path = os.ttyname(self._slave)
        self.responder = responder
        self.received = []
        self.received_bytes = bytearray()
        self.sent = []
        self.errors = []
        self._reader = FrameReader()
        self._condition = threading.Condition()
        self._send_lock = threading.Lock()
        self._wake_read, self._wake_write = os.pipe()
        self._closed = False
        self._thread = threading.Thread(target=self._read_loop, name="sim-station", daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- sending -----------------------------------------------------------

    def send_raw(self, data):
        data = bytes(data)
        with self._send_lock:
            view = memoryview(data)
            while view:
                written = os.write(self.master, view)
                view = view[written:]
            self.sent.append(data)

    def send_extended(self, code, data=b"", prefix_ff=False):
        self.send_raw(extended_frame(code, data, prefix_ff))

    def send_basic(self, code, data=b""):
        self.send_raw(basic_frame(code, data))

    def send_ack(self):
        self.send_raw(bytes([ACK]))

    def send_nak(self):
        self.send_raw(bytes([NAK]))

    def send_extended_punch(self, station_code, card_number, seconds, subsecond=0, td=0, mem=0,
                            prefix_ff=False):
        self.send_extended(EXTENDED_PUNCH,
                           extended_punch_data(station_code, card_number, seconds, subsecond, td, mem),
                           prefix_ff)

    def send_basic_punch(self, station_code, card_number, seconds, subsecond=0, td=0, ql=0,
                         crc_value=0):
        self.send_basic(BASIC_PUNCH,
                        basic_punch_data(station_code, card_number, seconds, subsecond, td, ql,
                                         crc_value))

    # --- line settings -----------------------------------------------------

    def _attributes(self):
        return termios.tcgetattr(self._slave)

    def baud_rate(self):
        """The speed the program set on its port, in baud (0 if unnamed)."""
        return _SPEEDS.get(self._attributes()[5], 0)

    def line_settings(self):
        """baud, char_size, parity ("none", "even", "odd"), stop_bits,
        flow ("none", "hardware", "software") as the program set them.
        A pseudo-terminal keeps 8 bits without parity whatever is asked."""
        iflag, _, cflag, _, _, ospeed, _ = self._attributes()
        if not cflag & termios.PARENB:
            parity = "none"
        elif cflag & termios.PARODD:
            parity = "odd"
        else:
            parity = "even"
        if cflag & termios.CRTSCTS:
            flow = "hardware"
        elif iflag & (termios.IXON | termios.IXOFF):
            flow = "software"
        else:
            flow = "none"
        return {
            "baud": _SPEEDS.get(ospeed, 0),
            "char_size": _CHAR_SIZES[cflag & termios.CSIZE],
            "parity": parity,
            "stop_bits": 2 if cflag & termios.CSTOPB else 1,
            "flow": flow,
        }

    def unread(self):
        """How many bytes wait in the port's input queue for the program to
        read them; a byte just sent may not have reached the queue yet."""
        return struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, b"\0\0\0\0"))[0]

    # --- waiting -----------------------------------------------------------

    def wait_for(self, condition, timeout=DEFAULT_TIMEOUT):
        """Waits until condition() is true, looking again on every command
        received and every few milliseconds; returns its value."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                value = condition()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("station: condition not met within %.0f s" % timeout)
                self._condition.wait(min(remaining, 0.05))

    def wait_for_command(self, pred=None, timeout=DEFAULT_TIMEOUT, start=0):
        """The first received command from index start on that matches pred
        (a function of a Command, a command code, or None for any)."""
        if pred is None:
            match = lambda command: True
        elif isinstance(pred, int):
            match = lambda command: command.code == pred
        else:
            match = pred

        def find():
            for command in self.received[start:]:
                if match(command):
                    return command
            return None

        try:
            return self.wait_for(find, timeout)
        except AssertionError:
            raise AssertionError("station: no matching command within %.0f s; received %r"
                                 % (timeout, self.received)) from None

    def wait_for_baud(self, rate, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(lambda: self.baud_rate() == rate, timeout)

    # --- reading -----------------------------------------------------------

    def _read_loop(self):
        while True:
            try:
                ready, _, _ = select.select([self.master, self._wake_read], [], [])
            except (OSError, ValueError):
                return
            if self._wake_read in ready:
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            baud = self.baud_rate()
            commands = self._reader.feed(chunk)
            with self._condition:
                self.received_bytes += chunk
                self._condition.notify_all()
            for parsed in commands:
                command = Command(parsed.code, parsed.data, parsed.protocol, baud, parsed.valid)
                with self._condition:
                    self.received.append(command)
                    self._condition.notify_all()
                responder = self.responder
                if responder is not None:
                    try:
                        responder(self, command)
                    except Exception:
                        self.errors.append(traceback.format_exc())

    def close(self):
        """Ends the reader and closes both ends held by the station."""
        if self._closed:
            return
        self._closed = True
        os.write(self._wake_write, b"x")
        if threading.current_thread() is not self._thread:
            self._thread.join()
        for fd in (self.master, self._slave, self._wake_read, self._wake_write):
            os.close(fd)
