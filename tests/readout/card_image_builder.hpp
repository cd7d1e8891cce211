#ifndef TARNIK_TESTS_READOUT_CARD_IMAGE_BUILDER_HPP
#define TARNIK_TESTS_READOUT_CARD_IMAGE_BUILDER_HPP

// Card memory written field by field from the layouts of the SI cards, so a
// test says what a card holds instead of pasting its bytes. Every multi-byte
// value is most significant byte first. The bits that the decoders must not
// read (time-data fields, half-day bit, tCard's unused fields, the high bits
// of the card type byte) are written as ones unless a test asks otherwise,
// so that a decoder that reads them shows it.

#include <map>
#include <vector>

#include "station/readout/blocks_read.hpp"

namespace card_image {

// 128 bytes of card memory: an SI-card 5 image or one block of the others.
struct block
{
    block() : bytes(128, 0) {}

    void u8(unsigned offset, unsigned value) { bytes.at(offset) = static_cast<unsigned char>(value); }
    void u16(unsigned offset, unsigned value)
    {
        u8(offset, value >> 8);
        u8(offset + 1, value & 0xFF);
    }
    void u24(unsigned offset, unsigned value)
    {
        u8(offset, value >> 16);
        u16(offset + 1, value & 0xFFFF);
    }
    void u32(unsigned offset, unsigned value)
    {
        u16(offset, value >> 16);
        u16(offset + 2, value & 0xFFFF);
    }

    // Byte 0: code bits 9-8 in bits 7-6, then the time-data fields (5-4,
    // 3-1) and the half-day bit (0) as `unused`; byte 1: code bits 7-0;
    // bytes 2-3: seconds.
    void four_byte_record(unsigned offset, unsigned code, unsigned seconds, unsigned unused = 0x3F)
    {
        u8(offset, (code >> 8 & 0x3) << 6 | (unused & 0x3F));
        u8(offset + 1, code & 0xFF);
        u16(offset + 2, seconds);
    }

    // tCard: byte 0 code; bytes 1-4 unused fields; bytes 5-6 seconds; byte 7 unused.
    void eight_byte_record(unsigned offset, unsigned code, unsigned seconds)
    {
        u8(offset, code);
        u32(offset + 1, 0xFFFFFFFF);
        u16(offset + 5, seconds);
        u8(offset + 7, 0xFF);
    }

    std::vector<unsigned char> bytes;
};

// SI-card 5: one image; six punch groups of 16 bytes from 0x20, each an
// untimed punch (30 + group) in its byte 0 and five timed ones of 3 bytes.
struct card_5 : block
{
    void number(unsigned number_in_series, unsigned series)
    {
        u16(0x04, number_in_series);
        u8(0x06, series);
    }
    void start_no(unsigned value) { u16(0x11, value); }
    void start(unsigned seconds) { u16(0x13, seconds); }
    void finish(unsigned seconds) { u16(0x15, seconds); }
    void counter(unsigned value) { u8(0x17, value); }
    void check(unsigned seconds) { u16(0x19, seconds); }

    void timed_punch(unsigned i, unsigned code, unsigned seconds)
    {
        unsigned at = 0x20 + 16 * (i / 5) + 1 + 3 * (i % 5);
        u8(at, code);
        u16(at + 1, seconds);
    }
    void untimed_punch(unsigned i, unsigned code) { u8(0x20 + 16 * (i - 30), code); }
};

// A card read block by block; store() hands the decoders the blocks read.
struct block_card
{
    si::card_blocks read() const
    {
        si::card_blocks result;
        for (const auto& b : blocks) {
            si::common::read_out_data data;
            data.bytes = b.second.bytes;
            result.store(b.first, data);
        }
        return result;
    }

    std::map<unsigned, block> blocks;
};

// SI-card 6: block 0 holds the header, the punches lie 32 a block in the
// blocks 6, 7, 2, 3, 4, 5.
struct card_6 : block_card
{
    void number(unsigned value) { blocks[0].u32(0x0A, value); }
    void count(unsigned value) { blocks[0].u8(0x12, value); }
    void finish(unsigned code, unsigned seconds) { blocks[0].four_byte_record(0x14, code, seconds); }
    void start(unsigned code, unsigned seconds) { blocks[0].four_byte_record(0x18, code, seconds); }
    void check(unsigned code, unsigned seconds) { blocks[0].four_byte_record(0x1C, code, seconds); }
    void clear(unsigned code, unsigned seconds) { blocks[0].four_byte_record(0x20, code, seconds); }
    void start_no(unsigned value) { blocks[0].u32(0x28, value); }

    void punch(unsigned i, unsigned code, unsigned seconds)
    {
        static const unsigned punch_blocks[] = {6, 7, 2, 3, 4, 5};
        blocks[punch_blocks[i / 32]].four_byte_record(4 * (i % 32), code, seconds);
    }
};

// The card types of the shared header, as block 0 byte 0x18 names them.
enum header_type
{
    si_card_9 = 1,
    si_card_8 = 2,
    p_card = 4,
    t_card = 6,
    si_card_10 = 15,
};

// SI-card 8, 9, 10/11, pCard and tCard: one header in block 0, the punches
// where each type keeps them.
struct header_card : block_card
{
    explicit header_card(header_type t) : type(t) { blocks[0].u8(0x18, 0xF0 | t); }

    void check(unsigned code, unsigned seconds) { blocks[0].four_byte_record(0x08, code, seconds); }
    void start(unsigned code, unsigned seconds, unsigned unused = 0x3F)
    {
        blocks[0].four_byte_record(0x0C, code, seconds, unused);
    }
    void finish(unsigned code, unsigned seconds) { blocks[0].four_byte_record(0x10, code, seconds); }
    void count(unsigned value) { blocks[0].u8(0x16, value); }
    void number(unsigned value) { blocks[0].u24(0x19, value); }

    static unsigned capacity(header_type t)
    {
        switch (t) {
        case si_card_9: return 50;
        case si_card_8: return 30;
        case p_card: return 20;
        case t_card: return 25;
        case si_card_10: return 128;
        }
        return 0;
    }

    void punch(unsigned i, unsigned code, unsigned seconds)
    {
        switch (type) {
        case si_card_9:
            if (i < 18)
                blocks[0].four_byte_record(56 + 4 * i, code, seconds);
            else
                blocks[1].four_byte_record(4 * (i - 18), code, seconds);
            break;
        case si_card_8: blocks[1].four_byte_record(8 + 4 * i, code, seconds); break;
        case p_card: blocks[1].four_byte_record(48 + 4 * i, code, seconds); break;
        case t_card:
            if (i < 9)
                blocks[0].eight_byte_record(56 + 8 * i, code, seconds);
            else
                blocks[1].eight_byte_record(8 * (i - 9), code, seconds);
            break;
        case si_card_10: {
            static const unsigned punch_blocks[] = {4, 5, 6, 7};
            blocks[punch_blocks[i / 32]].four_byte_record(4 * (i % 32), code, seconds);
            break;
        }
        }
    }

    header_type type;
};

} // namespace card_image

#endif
