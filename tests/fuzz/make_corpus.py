#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Run once when an input layout changes; the files are committed. Each target's
input layout is described in its source; in short:
  extended_input, basic_input: one byte that seeds the arrival sizes, then the
      byte stream the station sends;
  response_dispatch: commands as code, flags (bit 0: raw byte), length, data;
  card_decoders: the card type, a mask of the blocks present, then 128 bytes
      for each block present, lowest number first (an SI-card 5: its image).
"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from sim.card_images import Card, card_memory  # noqa: E402
from sim.si_station import (ACK, NAK, basic_frame, basic_punch_data, extended_frame,  # noqa: E402
                            extended_punch_data)

# Selector byte of card_decoders: the order of its decoder table.
DECODERS = ["si5", "si6", "si8", "si9", "pcard", "tcard", "si10"]


def sample_cards():
    punches = lambda n: [(31 + i, 36000 + 11 * i if i % 7 else None) for i in range(n)]
    return [
        Card("si5", 12345, punches(36), start=36000, finish=39000, check=35000, series=4),
        Card("si5", 999, punches(3), start=None, check=100, series=1),
        Card("si6", 654321, punches(100), start=36000, finish=40000, check=35000, clear=34000,
             start_fraction=88, start_no=77),
        Card("si6", 654322, punches(192), finish_fraction=200),
        Card("si8", 2345678, punches(30), start=36000, finish=38000),
        Card("si9", 1234567, punches(50), start=36000, finish_fraction=1, finish=38000),
        Card("pcard", 4012345, punches(20), check=35000),
        Card("tcard", 6012345, punches(25), start=36000, finish=38000),
        Card("si10", 7654321, punches(128), start=36000, finish=38000, check=35000,
             start_fraction=255),
        Card("si10", 7654322, punches(0)),
    ]


def card_decoder_inputs():
    for index, card in enumerate(sample_cards()):
        name = "%s_%d" % (card.kind, index)
        memory = card_memory(card)
        selector = DECODERS.index(card.kind)
        if isinstance(memory, bytes):
            yield name, bytes([selector, 1]) + memory
            continue
        blocks = sorted(memory)
        mask = sum(1 << b for b in blocks)
        yield name, bytes([selector, mask]) + b"".join(memory[b] for b in blocks)


def card_5_data(card):
    return card_memory(card)


def block_answer(code, bn, block, extended=True):
    if extended:
        return extended_frame(code, b"\x00\x01" + bytes([bn]) + block)
    return basic_frame(code, bytes([1, bn]) + block + b"\x00")


def extended_streams():
    cards = sample_cards()
    si5, si6, si10 = cards[0], cards[2], cards[8]
    notice = lambda code, number: extended_frame(code, b"\x00\x01" + number.to_bytes(4, "big"))
    punch = extended_frame(0xD3, extended_punch_data(31, 1234567, 36000, 128), prefix_ff=True)
    bad_crc = bytearray(punch)
    bad_crc[-3] ^= 0x55
    yield "startup", extended_frame(0xF0, b"\x00\x2a\x4d") + bytes([NAK])
    yield "punches", punch * 3 + basic_frame(0x53, basic_punch_data(7, 70000, 100, 1))
    yield "damaged", bytes(bad_crc) + punch + punch[:-1] + b"\x00" + punch
    yield "noise_then_punch", bytes(range(256)) + punch
    yield "card_5", notice(0xE5, 0x00010000 | si5.number) + \
        extended_frame(0xB1, b"\x00\x01" + card_5_data(si5)) + bytes([ACK])
    blocks6 = card_memory(si6)
    yield "card_6", notice(0xE6, si6.number) + b"".join(
        block_answer(0xE1, b, blocks6[b]) for b in (0, 2, 3, 6, 7)) + notice(0xE7, si6.number)
    blocks10 = card_memory(si10)
    yield "card_10", notice(0xE8, 0x0F000000 | si10.number) + b"".join(
        block_answer(0xEF, b, blocks10[b]) for b in (0, 4, 5, 6, 7))
    yield "basic_in_extended", basic_frame(0x46, b"I") + basic_frame(
        0x66, b"\x01\x02\x03" + (654321).to_bytes(4, "big")) + bytes([ACK, NAK])
    yield "incomplete", notice(0xE8, 0x01000001)[:-4]
    # Noise like the head of a long frame, with records behind it.
    yield "long_head", b"\x02\xd3\xff" + punch * 3 + basic_frame(0x53, basic_punch_data(7, 70000, 100, 1))
    # A block answer with NAK and ACK bytes in its memory and a wrong CRC, then the good one.
    good = block_answer(0xEF, 1, bytes([0x15, 0x06]) * 64)
    damaged = bytearray(good)
    damaged[-3] ^= 0x01
    yield "damaged_block", bytes(damaged) + good
    # Noise like a long frame's head, then a basic record, raw bytes and a second such head
    # before the record that shows them up.
    basic_punch = basic_frame(0x53, basic_punch_data(7, 70000, 100, 1))
    yield "long_head_before_basic", b"\x02\xd3\xff" + basic_punch + bytes([NAK]) + b"\x02\xd3\x80" + \
        basic_frame(0x46, b"I") + bytes([ACK]) + punch + bytes([NAK])
    # A record whose LEN came too long, a basic record, and a basic frame whose DLE escapes the
    # STX of the record behind.
    long_length = bytearray(punch)
    long_length[3] = 0xB6
    yield "long_length", bytes(long_length) + basic_punch + b"\x02\x31\x10" + punch


def basic_streams():
    cards = sample_cards()
    si5, si6 = cards[0], cards[2]
    yield "startup", basic_frame(0x70, b"\x05\x4d") + bytes([NAK])
    yield "escapes", basic_frame(0x31, bytes([1]) + bytes(range(128)) + b"\x10")
    yield "card_5", basic_frame(0x46, b"I") + basic_frame(0x31, bytes([1]) + card_5_data(si5) +
                                                       b"\x00") + basic_frame(0x46, b"O")
    blocks6 = card_memory(si6)
    yield "card_6", basic_frame(0x66, b"\x01\x02\x03" + si6.number.to_bytes(4, "big")) + \
        b"".join(block_answer(0x61, b, blocks6[b], extended=False) for b in (0, 2, 3, 6, 7))
    yield "punch", basic_frame(0x53, basic_punch_data(7, 70000, 100, 1)) + bytes([ACK])
    yield "invalid_byte", b"\x02\x31\x01\x41\x03" + basic_frame(0x46, b"O")
    yield "incomplete", b"\x02\x31\x41"


def command(code, data=b"", raw=False):
    return bytes([code, 1 if raw else 0, len(data)]) + data


def dispatch_inputs():
    cards = sample_cards()
    block = card_memory(cards[8])[0]
    yield "startup", command(0x70, b"\x05\x4d") + command(0xF0, b"\x00\x2a\x4d") + \
        command(NAK, raw=True)
    yield "card_reads", command(0xB1, b"\x00\x01" + card_5_data(cards[0])) + \
        command(0xE1, b"\x00\x01\x00" + block) + command(0xEF, b"\x00\x01\x04" + block) + \
        command(0xE7, b"\x00\x01\x00\x00\x30\x39")
    yield "basic_reads", command(0x31, b"\x01" + card_5_data(cards[0]) + b"\x00") + \
        command(0x61, b"\x01\x00" + block + b"\x00") + command(0x46, b"O")
    yield "detection", command(0xE5, b"\x00\x01\x00\x01\x30\x39") + \
        command(0xE6, b"\x00\x01\x00\x09\xfb\xf1") + command(0xE8, b"\x00\x01\x0f\x12\xd6\x87") + \
        command(0x66, b"\x01\x02\x03\x00\x09\xfb\xf1") + command(0x46, b"I")
    yield "punches", command(0xD3, extended_punch_data(31, 1234567, 36000, 128)) + \
        command(0x53, basic_punch_data(7, 70000, 100, 1))
    yield "wrong_lengths", command(0xE5, b"\x00\x01\x00\x01\x30") + command(0x15) + \
        command(0xEF, b"\x00")


def write(target, inputs):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in inputs:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    # The first byte of a stream seeds its arrival sizes: 0 delivers it whole.
    write("extended_input", ((n, bytes([i * 37 % 256]) + s)
                             for i, (n, s) in enumerate(extended_streams())))
    write("basic_input", ((n, bytes([i * 37 % 256]) + s)
                          for i, (n, s) in enumerate(basic_streams())))
    write("response_dispatch", dispatch_inputs())
    write("card_decoders", card_decoder_inputs())


if __name__ == "__main__":
    main()
