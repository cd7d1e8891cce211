"""The card readout side of the simulated station.

    station = CardStation(speed=38400, protocol="extended")
    ...start the program on station.device_path, wait for the negotiation...
    station.insert(Card("si6", 123456, punches))
    station.wait_for_ack()
    assert station.block_requests() == [(0xE1, 0), (0xE1, 6)]
    station.close()

The station talks at one speed and in one protocol, as a real one does:
- speed 38400 or 4800: a request that reaches it at another line speed is
  noise to it and gets no answer; speed None: it never answers.
- protocol "extended": it answers 0xF0 and refuses 0x70 with NAK;
  "basic": it refuses 0xF0 with NAK and answers 0x70; "refusing": it refuses
  both; "nak_only": it refuses 0xF0 and never answers 0x70.
Cards are reported in the station's protocol (0xE5, 0xE6, 0xE8 and 0xE7;
0x66 and 0x46 'I'/'O' in the basic one), and block requests (0xB1, 0xE1,
0xEF, 0x31, 0x61) are answered from the memory of the card put in last.

What the station does with each block request can be scripted with
`plan(*actions)`, one action per request in arrival order; once the plan is
used up it answers again. An action is "answer", "nak", "silent",
"remove" (report the card taken out instead of answering) or a callable
(station, command) that does whatever the test needs.

Everything the program wrote stays in `station.received` (sim.si_station
Commands); `requests` lists the block requests alone.
"""

import collections
import threading

from sim.card_images import card_memory, detection_si
from sim.si_station import ACK, DEFAULT_TIMEOUT, SimStation, basic_frame, extended_frame

MEMORY_SIZE = 0x4D  # the m_s byte of a negotiation answer

BLOCK_REQUESTS = {0xB1, 0xE1, 0xEF, 0x31, 0x61}
IMAGE_REQUESTS = {0xB1, 0x31}


def is_ack(command):
    """ACK: a raw byte, or the basic frame 02 06 03 that the basic framing
    makes of it."""
    return command.code == ACK and command.protocol in ("raw", "basic") and not command.data


class CardStation:
    def __init__(self, speed=38400, protocol="extended", station_code=42):
        self.speed = speed
        self.protocol = protocol
        self.station_code = station_code
        self.card = None
        self._memory = None
        self.requests = []
        self._actions = collections.deque()
        self._lock = threading.Lock()
        self.station = SimStation(responder=self._respond)
        self.device_path = self.station.device_path

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.station.close()

    # --- the test's side -------------------------------------------------------

    def plan(self, *actions):
        """What to do with the next block requests, one action each."""
        with self._lock:
            self._actions.extend(actions)

    def insert(self, card):
        """Puts a card in: later block requests are answered from it."""
        self.card = card
        self._memory = card_memory(card)
        if self.protocol == "basic":
            if card.family == "5":
                self.send_moved(ord("I"))
            else:
                self.station.send_basic(0x66, bytes([0x01, 0x02, self.station_code & 0xFF])
                                        + detection_si(card).to_bytes(4, "big"))
        else:
            code = {"5": 0xE5, "6": 0xE6}.get(card.family, 0xE8)
            self.station.send_extended(code, self._cn() + detection_si(card).to_bytes(4, "big"))

    def remove(self, card=None):
        """Takes the card out (the one given, or the one put in last)."""
        card = card or self.card
        if self.protocol == "basic":
            self.send_moved(ord("O"))
        else:
            self.station.send_extended(0xE7, self._cn() + detection_si(card).to_bytes(4, "big"))

    def send_moved(self, direction):
        """A basic card-moved notice with the given direction byte."""
        self.station.send_basic(0x46, bytes([direction]))

    def block_requests(self):
        """The block requests so far as (code, block number or None)."""
        with self._lock:
            return [(c.code, c.data[0] if c.data else None) for c in self.requests]

    def wait_for_requests(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until count block requests have arrived; returns them."""
        self.station.wait_for(lambda: len(self.requests) >= count, timeout)
        return self.block_requests()

    def wait_for_ack(self, start=0, timeout=DEFAULT_TIMEOUT):
        """The first ACK at or after index start of station.received."""
        return self.station.wait_for_command(is_ack, timeout, start)

    def acks(self):
        return sum(1 for c in self.station.received if is_ack(c))

    # --- the station's side ----------------------------------------------------

    def _cn(self):
        return self.station_code.to_bytes(2, "big")

    def _respond(self, station, command):
        if self.speed is None or command.baud != self.speed:
            return
        if command.code == 0xF0 and command.protocol == "extended":
            if self.protocol == "extended":
                station.send_extended(0xF0, self._cn() + bytes([MEMORY_SIZE]))
            else:
                station.send_nak()
        elif command.code == 0x70 and command.protocol == "basic":
            if self.protocol == "basic":
                station.send_basic(0x70, bytes([self.station_code & 0xFF, MEMORY_SIZE]))
            elif self.protocol != "nak_only":
                station.send_nak()
        elif command.code in BLOCK_REQUESTS:
            with self._lock:
                self.requests.append(command)
                action = self._actions.popleft() if self._actions else "answer"
            self._act(action, command)

    def _act(self, action, command):
        if callable(action):
            action(self, command)
        elif action == "answer":
            self.answer(command)
        elif action == "nak":
            self.station.send_nak()
        elif action == "remove":
            self.remove()
        elif action != "silent":
            raise ValueError("unknown action %r" % (action,))

    def answer(self, command, block=None):
        """Answers a block request from the card's memory; block overrides
        the block number that the answer carries."""
        if self.card is None:
            return
        self.station.send_raw(self.answer_frame(command, block))

    def answer_frame(self, command, block=None):
        """The bytes of the answer to a block request, as answer() sends them."""
        code = command.code
        if code in IMAGE_REQUESTS:
            payload = self._memory
        else:
            block = command.data[0] if block is None else block
            payload = bytes([block]) + self._memory[block]
        if code == 0x31 or code == 0x61:
            return basic_frame(code, bytes([self.station_code & 0xFF]) + payload + b"\x5a")
        return extended_frame(code, self._cn() + payload)
