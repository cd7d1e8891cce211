"""Card memory of the SI cards, built from the cards' memory layouts, and the
texts the program is expected to write for a card.

A test describes a card with `Card` (its kind, number, times and punches);
`card_memory` gives what the simulated station answers from: the 128-byte
image of an SI-card 5, or the 128-byte blocks of every other kind by block
number. `expected_line` is the exact output-file line for the card and
`detection_line` the log line that announces it.

Bytes the layouts leave unused are filled with FILLER rather than zeros, and
the unused bits of a punch record carry set bits, so a reader that looks at
the wrong place gets visibly wrong values.

Times are seconds of the card's 12-hour clock; None is a missing time (0xEEEE
in card memory). A start or finish time with a fraction (0..255, in 1/256 s)
is stored with the sub-second marking of its record.
"""

from collections import namedtuple

FILLER = 0xEE
MISSING_TIME = 0xEEEE
BLOCK_SIZE = 128

# Bits 5-0 of byte 0 of a four-byte record: the station's time data and the
# half-day bit, which a reader must ignore.
RECORD_FLAG_BITS = 0x2B

# Codes of start and finish records without a fraction. The finish code has
# bit 8 set, which alone must not mark a fraction.
START_CODE = 0x0A1
FINISH_CODE = 0x1F2
CHECK_CODE = 0x3C7
CLEAR_CODE = 0x2D5

# Card type codes of the SI-card 8 family: block 0 byte 0x18, and the top
# byte of the card number that the station reports with 0xE8.
TYPE_CODES = {"si9": 1, "si8": 2, "pcard": 4, "tcard": 6, "si10": 15}

CARD_6_PUNCH_BLOCKS = (6, 7, 2, 3, 4, 5)
CARD_10_PUNCH_BLOCKS = (4, 5, 6, 7)

# Where the punches of each kind lie: runs of (block, first offset, records).
PUNCH_RUNS = {
    "si6": [(b, 0, 32) for b in CARD_6_PUNCH_BLOCKS],
    "si8": [(1, 8, 30)],
    "si9": [(0, 56, 18), (1, 0, 32)],
    "pcard": [(1, 48, 20)],
    "tcard": [(0, 56, 9), (1, 0, 16)],
    "si10": [(b, 0, 32) for b in CARD_10_PUNCH_BLOCKS],
}

CARD_NAMES = {1: "card 9", 2: "card 8", 4: "card p", 6: "card t",
              15: "card 10 or may be 11"}

Punch = namedtuple("Punch", "code seconds")


class Card:
    """One card as a test puts it into the station.

    kind: "si5", "si6", "si8", "si9", "pcard", "tcard", "si10", or "other"
    with type_code set to a type the program does not know.
    number: the card number (for "si5" the number within its series).
    punch_count: the count stored in card memory, when it is to differ from
    len(punches) (a count beyond the card's capacity).
    """

    def __init__(self, kind, number, punches=(), start=None, finish=None,
                 check=None, clear=None, start_fraction=None,
                 finish_fraction=None, start_no=0, series=1, punch_count=None,
                 type_code=None, station_code=1):
        self.kind = kind
        self.number = number
        self.punches = [Punch(*p) for p in punches]
        self.start, self.finish = start, finish
        self.check, self.clear = check, clear
        self.start_fraction, self.finish_fraction = start_fraction, finish_fraction
        self.start_no = start_no
        self.series = series
        self.punch_count = len(self.punches) if punch_count is None else punch_count
        self.type_code = TYPE_CODES.get(kind) if type_code is None else type_code
        self.station_code = station_code

    @property
    def family(self):
        """Which read the card takes: "5", "6" or "8" (0xEF blocks)."""
        return {"si5": "5", "si6": "6"}.get(self.kind, "8")


def time_word(seconds):
    return MISSING_TIME if seconds is None else seconds & 0xFFFF


def put16(memory, offset, value):
    memory[offset] = (value >> 8) & 0xFF
    memory[offset + 1] = value & 0xFF


def put32(memory, offset, value):
    for i in range(4):
        memory[offset + i] = (value >> (24 - 8 * i)) & 0xFF


def four_byte_record(code, seconds):
    """A punch record: code bits 9-8, time data bits, code bits 7-0, time."""
    return bytes([((code >> 8) & 3) << 6 | RECORD_FLAG_BITS, code & 0xFF,
                  time_word(seconds) >> 8, time_word(seconds) & 0xFF])


def tcard_record(code, seconds):
    """An eight-byte tCard record: code, date and flag bits, time, one byte."""
    return bytes([code & 0xFF, 0xA5, 0x5A, 0xC3,
                  0x3C, time_word(seconds) >> 8, time_word(seconds) & 0xFF, 0x99])


def timed_record(code, fraction, seconds):
    """A start or finish record; a fraction is marked by code bit 9."""
    if fraction is not None:
        code = 0x200 | (fraction & 0xFF)
    return four_byte_record(code, seconds)


def card_5_image(card):
    image = bytearray([FILLER] * BLOCK_SIZE)
    put16(image, 0x04, card.number)
    image[0x06] = card.series
    put16(image, 0x11, card.start_no)
    put16(image, 0x13, time_word(card.start))
    put16(image, 0x15, time_word(card.finish))
    image[0x17] = (card.punch_count + 1) & 0xFF
    put16(image, 0x19, time_word(card.check))
    for i, punch in enumerate(card.punches[:36]):
        if i < 30:
            at = 0x20 + 16 * (i // 5) + 1 + 3 * (i % 5)
            image[at] = punch.code & 0xFF
            put16(image, at + 1, time_word(punch.seconds))
        else:
            image[0x20 + 16 * (i - 30)] = punch.code & 0xFF
    return bytes(image)


def place_punches(blocks, card, runs, record):
    punches = iter(card.punches)
    size = len(record(0, 0))
    for block, offset, count in runs:
        for i in range(count):
            punch = next(punches, None)
            if punch is None:
                return
            at = offset + size * i
            blocks[block][at:at + size] = record(*punch)


def card_6_blocks(card):
    blocks = {b: bytearray([FILLER] * BLOCK_SIZE) for b in range(8)}
    zero = blocks[0]
    put32(zero, 0x0A, card.number)
    zero[0x12] = card.punch_count & 0xFF
    zero[0x14:0x18] = timed_record(FINISH_CODE, card.finish_fraction, card.finish)
    zero[0x18:0x1C] = timed_record(START_CODE, card.start_fraction, card.start)
    zero[0x1C:0x20] = four_byte_record(CHECK_CODE, card.check)
    zero[0x20:0x24] = four_byte_record(CLEAR_CODE, card.clear)
    put32(zero, 0x28, card.start_no)
    place_punches(blocks, card, PUNCH_RUNS["si6"], four_byte_record)
    return {b: bytes(m) for b, m in blocks.items()}


def header_blocks(card):
    """Blocks 0-7 of the SI-card 8 family, which share the block 0 header."""
    blocks = {b: bytearray([FILLER] * BLOCK_SIZE) for b in range(8)}
    zero = blocks[0]
    zero[0x08:0x0C] = four_byte_record(CHECK_CODE, card.check)
    zero[0x0C:0x10] = timed_record(START_CODE, card.start_fraction, card.start)
    zero[0x10:0x14] = timed_record(FINISH_CODE, card.finish_fraction, card.finish)
    zero[0x16] = card.punch_count & 0xFF
    zero[0x18] = 0xD0 | (card.type_code & 0x0F)
    zero[0x19] = (card.number >> 16) & 0xFF
    put16(zero, 0x1A, card.number & 0xFFFF)
    record = tcard_record if card.kind == "tcard" else four_byte_record
    place_punches(blocks, card, PUNCH_RUNS.get(card.kind, []), record)
    return {b: bytes(m) for b, m in blocks.items()}


def card_memory(card):
    """The SI-card 5 image (bytes), or the blocks by number (dict)."""
    if card.family == "5":
        return card_5_image(card)
    if card.family == "6":
        return card_6_blocks(card)
    return header_blocks(card)


def detection_si(card):
    """The 32-bit card field of the station's report of the card put in."""
    if card.family == "5":
        return ((card.series & 0xFFFF) << 16) | (card.number & 0xFFFF)
    if card.family == "6":
        return card.number & 0xFFFFFFFF
    return ((card.type_code & 0xFF) << 24) | (card.number & 0xFFFFFF)


def detection_line(card):
    """The log line of a card put in, as reported in the extended protocol."""
    si = detection_si(card)
    if card.family == "5":
        return "card 5 inserted, no: %d" % ((si & 0xFFFF) + (si >> 16) * 100000)
    if card.family == "6":
        return "card 6 inserted, no: %d" % si
    name = CARD_NAMES.get(si >> 24, "unsupported card type")
    return "%s inserted, no: %d" % (name, si & 0xFFFFFF)


def format_time(seconds, fraction=0, with_ms=False):
    """A card time as the program prints it."""
    if seconds is None:
        return "No time "
    ms = (seconds & 0xFFFF) * 1000 + (fraction * 1000 >> 8)
    text = "%02d:%02d:%02d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60)
    return text + (".%03d" % (ms % 1000) if with_ms else "")


CAPACITY = {"si5": 36, "si6": 192, "si8": 30, "si9": 50, "pcard": 20,
            "tcard": 25, "si10": 128}


def decoded(card):
    """What the card record holds after decoding: (number, check, start,
    start fraction or None, finish, finish fraction or None, punches)."""
    if card.kind not in CAPACITY:
        return 0, 0, 0, None, 0, None, []
    count = min(card.punch_count, CAPACITY[card.kind])
    punches = card.punches[:count]
    assert len(punches) == count, "a card must hold every punch its count names"
    if card.kind == "si5":
        number = card.number + (card.series * 100000 if card.series > 1 else 0)
        punches = [Punch(p.code & 0xFF, p.seconds if i < 30 else None)
                   for i, p in enumerate(punches)]
        return number, card.check, card.start, None, card.finish, None, punches
    if card.kind == "tcard":
        punches = [Punch(p.code & 0xFF, p.seconds) for p in punches]
    number = card.number if card.kind == "si6" else card.number & 0xFFFFFF
    return (number, card.check, card.start, card.start_fraction,
            card.finish, card.finish_fraction, punches)


def expected_line(card):
    """The exact output-file line of the card, line end included."""
    number, check, start, start_fraction, finish, finish_fraction, punches = decoded(card)
    line = "%8d: C/%s S/%s F/%s %3d" % (
        number, format_time(check),
        format_time(start, start_fraction or 0, start_fraction is not None),
        format_time(finish, finish_fraction or 0, finish_fraction is not None),
        len(punches))
    for punch in punches:
        line += " %3d/%s" % (punch.code, format_time(punch.seconds))
    return line + "\n"


def punches_from(first_code, first_seconds, count, step=7):
    """count punches with rising codes and times, for cards with many punches."""
    return [((first_code + i) % 1024, first_seconds + step * i) for i in range(count)]
