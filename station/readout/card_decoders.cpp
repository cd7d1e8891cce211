/*
 * Turns raw SI-card memory into card_record fields. Header values are read at fixed byte offsets,
 * and punches are read through a per-card punch_layout that lists the blocks, offsets and record
 * counts holding them. read_punches cuts the stated punch count to the layout's capacity and fills
 * punch_records in area order, touching only the blocks it reaches. Blocks are fetched through
 * block_bytes, which creates or pads them in the card_blocks map, so decoding can add entries to
 * that map.
 */
#include "station/readout/card_decoders.hpp"

#include <algorithm>
#include <vector>

#include "station/link/read_bits.hpp"

namespace si {

// Punch order across the card 6 blocks: the first 32 punches are in block 6, the next 32 in block
// 7, then blocks 2 to 5.
const unsigned card_6_punch_blocks[6] = {6, 7, 2, 3, 4, 5};
const unsigned card_10_punch_blocks[4] = {4, 5, 6, 7};

namespace {

const unsigned block_size = common::read_out_data::block_size;

// One record's reading state; fields are taken most significant bit first.
class bit_reader
{
public:
    // Starts at the top bit of the first byte. read_bits gets the cursor, mask and byte count on
    // every call, so each take or skip continues where the last one stopped.
    bit_reader(const unsigned char* at, int size) : cursor(at), mask(0x80), bytes_left(size) {}

    template <typename Field>
    typename Field::value_type take(Field field)
    {
        typename Field::value_type value = 0;
        read_bits(field, value, bytes_left, cursor, mask);
        return value;
    }

    // Fields that the cards carry and nothing here uses.
    void skip(unsigned count)
    {
        boost::uint8_t unused = 0;
        for (unsigned i = 0; i < count; ++i)
            read_bits(bits<1>(), unused, bytes_left, cursor, mask);
    }

private:
    const unsigned char* cursor;
    unsigned mask;
    int bytes_left;
};

unsigned number_16(const unsigned char* at)
{
    return bit_reader(at, 2).take(bits<16>());
}

unsigned number_24(const unsigned char* at)
{
    bit_reader reader(at, 3);
    unsigned high = reader.take(bits<8>());
    // Example: bytes 01 02 03 give 0x01 << 16 | 0x0203 = 0x010203.
    return high << 16 | reader.take(bits<16>());
}

boost::uint32_t number_32(const unsigned char* at)
{
    bit_reader reader(at, 4);
    boost::uint32_t high = reader.take(bits<16>());
    return high << 16 | reader.take(bits<16>());
}

// Four-byte record: code bits 9-8, time-data fields, half-day bit, code bits
// 7-0, seconds. The half-day bit is dropped: SI times are 12-hour times.
struct four_byte_record
{
    boost::uint16_t code;
    boost::uint16_t seconds;
};

four_byte_record read_four_byte_record(const unsigned char* at)
{
    bit_reader reader(at, 4);
    four_byte_record record;
    record.code = reader.take(high_bits<2>());
    reader.skip(2 + 3 + 1);
    // ORed onto the two high bits, so the code spans bits 9-0. The record uses all 32 bits: 2 code
    // bits, 6 skipped, 8 code bits and 16 seconds.
    record.code = static_cast<boost::uint16_t>(record.code | reader.take(bits<8>()));
    record.seconds = reader.take(bits<16>());
    return record;
}

punch_record four_byte_punch(const unsigned char* at)
{
    four_byte_record record = read_four_byte_record(at);
    punch_record punch;
    punch.code = record.code;
    punch.time = si_time_to_duration(record.seconds, 0);
    return punch;
}

punch_record eight_byte_punch(const unsigned char* at)
{
    bit_reader reader(at, 8);
    punch_record punch;
    punch.code = reader.take(bits<8>());
    // The record totals 64 bits: 8 code bits, 32 skipped, 16 seconds and 8 skipped; only the code
    // and the seconds are kept.
    reader.skip(18 + 4 + 4 + 5 + 1);
    punch.time = si_time_to_duration(reader.take(bits<16>()), 0);
    reader.skip(8);
    return punch;
}

boost::posix_time::time_duration subsecond_record_time(const unsigned char* at, bool& subsecond)
{
    four_byte_record record = read_four_byte_record(at);
    return subsecond_time(record.code, record.seconds, subsecond);
}

boost::posix_time::time_duration plain_record_time(const unsigned char* at)
{
    return si_time_to_duration(read_four_byte_record(at).seconds, 0);
}

// Consecutive punch records within one block.
struct punch_area
{
    unsigned block;
    unsigned offset;
    unsigned count;
};

typedef punch_record (*punch_reader)(const unsigned char*);

struct punch_layout
{
    std::vector<punch_area> areas;
    unsigned record_size;
    punch_reader read;
};

punch_layout full_blocks(const unsigned* table, unsigned blocks)
{
    // Each full block holds block_size / 4 four-byte records starting at offset 0, so six 128-byte
    // blocks give 192 punches.
    punch_layout layout = {std::vector<punch_area>(), 4, four_byte_punch};
    for (unsigned i = 0; i < blocks; ++i)
        layout.areas.push_back(punch_area{table[i], 0, block_size / 4});
    return layout;
}

// A block stored by hand may be short; the decoders read 128 bytes of it.
const unsigned char* block_bytes(card_blocks& blocks, unsigned number)
{
    std::vector<unsigned char>& bytes = blocks.block(number).bytes;
    // Only grows the vector; a block already at or above block_size is used as it is.
    if (bytes.size() < block_size)
        bytes.resize(block_size, 0);
    return bytes.data();
}

bool read_punches(card_record& card, card_blocks& blocks, unsigned count, const punch_layout& layout)
{
    unsigned capacity = 0;
    for (const punch_area& area : layout.areas)
        capacity += area.count;
    // Example: the card 9 layout holds 18 + 32 = 50 records, so a stated count of 60 becomes 50.
    count = std::min(count, capacity);

    card.punch_records.clear();
    card.punch_records.resize(count);
    unsigned i = 0;
    for (const punch_area& area : layout.areas) {
        // Stops before reaching an area's block once enough punches are read, so later blocks are
        // neither created nor padded.
        if (i == count)
            break;
        const unsigned char* bytes = block_bytes(blocks, area.block);
        for (unsigned k = 0; k < area.count && i < count; ++k, ++i)
            card.punch_records[i] = layout.read(bytes + area.offset + k * layout.record_size);
    }
    return true;
}

bool decode_header_family(card_record& card, card_blocks& blocks, const punch_layout& layout)
{
    unsigned count = 0;
    // The header fills the card fields and gives the stated count, which read_punches then clips
    // to the layout's capacity.
    decode_card_header(card, block_bytes(blocks, 0), count);
    return read_punches(card, blocks, count, layout);
}

// SI-card 5: six groups of 16 bytes, each an untimed punch then five timed ones.
const unsigned card_5_punch_area = 0x20;
const unsigned card_5_timed_punches = 30;
const unsigned card_5_punches = 36;

} // namespace

bool decode_card_5(card_record& card, const unsigned char* image)
{
    unsigned series = image[0x06];
    // Series 1 adds nothing; any other series adds series * 100000, so series 2 with number 12345
    // gives 212345.
    card.card_id = number_16(image + 0x04) + (series == 1 ? 0 : series * 100000);
    card.start_no = number_16(image + 0x11);
    card.start_time = si_time_to_duration(number_16(image + 0x13), 0);
    card.finish_time = si_time_to_duration(number_16(image + 0x15), 0);
    card.check_time = si_time_to_duration(number_16(image + 0x19), 0);
    card.clear_time = boost::posix_time::not_a_date_time;

    // The counter is one more than the punches; 0 is as empty as 1.
    unsigned counter = image[0x17];
    // Capped at 36: six groups of six punches each.
    unsigned count = std::min(counter == 0 ? 0 : counter - 1, card_5_punches);
    card.punch_records.clear();
    card.punch_records.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        punch_record& punch = card.punch_records[i];
        if (i < card_5_timed_punches) {
            // Punch i < 30 is timed and lies in group i / 5, after that group's untimed first
            // byte, at three bytes per punch. Example for i = 7: 0x20 + 16 + 1 + 6 = 0x37.
            bit_reader reader(image + card_5_punch_area + 16 * (i / 5) + 1 + 3 * (i % 5), 3);
            punch.code = reader.take(bits<8>());
            punch.time = si_time_to_duration(reader.take(bits<16>()), 0);
        } else {
            // Punches 30 to 35 are the untimed first bytes of groups 0 to 5 and carry no time.
            punch.code = image[card_5_punch_area + 16 * (i - card_5_timed_punches)];
            punch.time = boost::posix_time::not_a_date_time;
        }
    }
    return true;
}

bool decode_card_6(card_record& card, card_blocks& blocks)
{
    const unsigned char* block_0 = block_bytes(blocks, 0);
    card.card_id = number_32(block_0 + 0x0A);
    card.start_no = number_32(block_0 + 0x28);
    card.start_time = subsecond_record_time(block_0 + 0x18, card.start_time_subsecond);
    card.finish_time = subsecond_record_time(block_0 + 0x14, card.finish_time_subsecond);
    card.check_time = plain_record_time(block_0 + 0x1C);
    card.clear_time = plain_record_time(block_0 + 0x20);
    static const punch_layout layout = full_blocks(card_6_punch_blocks, 6);
    // The count byte can reach 255; read_punches cuts it to the 192 records that the six blocks
    // hold.
    return read_punches(card, blocks, block_0[0x12], layout);
}

bool decode_card_header(card_record& card, const unsigned char* block_0, unsigned& punch_count)
{
    card.card_id = number_24(block_0 + 0x19);
    card.start_no = 0;
    card.start_time = subsecond_record_time(block_0 + 0x0C, card.start_time_subsecond);
    card.finish_time = subsecond_record_time(block_0 + 0x10, card.finish_time_subsecond);
    card.check_time = plain_record_time(block_0 + 0x08);
    card.clear_time = boost::posix_time::not_a_date_time;
    punch_count = block_0[0x16];
    return true;
}

bool decode_card_8(card_record& card, card_blocks& blocks)
{
    // Block 1 from offset 8: 8 + 30 * 4 = 128, which fills the block.
    static const punch_layout layout = {{{1, 8, 30}}, 4, four_byte_punch};
    return decode_header_family(card, blocks, layout);
}

bool decode_card_9(card_record& card, card_blocks& blocks)
{
    // 18 records fill block 0 from offset 56 (56 + 72 = 128), then all 32 records of block 1
    // follow.
    static const punch_layout layout = {{{0, 56, 18}, {1, 0, 32}}, 4, four_byte_punch};
    return decode_header_family(card, blocks, layout);
}

bool decode_card_p(card_record& card, card_blocks& blocks)
{
    // Block 1 from offset 48: 48 + 20 * 4 = 128.
    static const punch_layout layout = {{{1, 48, 20}}, 4, four_byte_punch};
    return decode_header_family(card, blocks, layout);
}

bool decode_card_t(card_record& card, card_blocks& blocks)
{
    // Eight-byte records: 9 at the end of block 0 and 16 in block 1, 25 in all.
    static const punch_layout layout = {{{0, 56, 9}, {1, 0, 16}}, 8, eight_byte_punch};
    return decode_header_family(card, blocks, layout);
}

bool decode_card_10(card_record& card, card_blocks& blocks)
{
    // Blocks 4 to 7 in full: 128 punches.
    static const punch_layout layout = full_blocks(card_10_punch_blocks, 4);
    return decode_header_family(card, blocks, layout);
}

} // namespace si
