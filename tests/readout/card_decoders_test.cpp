/*
 * Checks the SI card decoders against card memory written field by field with card_image. Each
 * test builds an image, hands it to one decoder (card 5 as raw bytes, the others through read() as
 * card_blocks), and compares the card_record it fills. Expected punch lists come from the same
 * helpers that fill the punch places, so a punch read from the wrong place, or cut at the wrong
 * count, shows up as a text mismatch.
 */
#include "station/readout/card_decoders.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "readout/card_image_builder.hpp"

namespace {

using card_image::header_card;
using card_image::header_type;

std::string text(const boost::posix_time::time_duration& time)
{
    // Comparing durations as text makes a failed check print readable times, and a missing time is
    // compared through its text.
    return boost::posix_time::to_simple_string(time);
}

std::string punch_text(unsigned code, const boost::posix_time::time_duration& time)
{
    // Code and time go into one string such as 31@10:00:00, so a whole punch list compares as one
    // vector.
    return std::to_string(code) + "@" + text(time);
}

std::vector<std::string> punch_texts(const si::card_record& card)
{
    std::vector<std::string> texts;
    for (const si::punch_record& punch : card.punch_records)
        texts.push_back(punch_text(punch.code, punch.time));
    return texts;
}

boost::posix_time::time_duration seconds(unsigned s)
{
    return boost::posix_time::seconds(s);
}

const boost::posix_time::time_duration missing = boost::posix_time::not_a_date_time;

// Distinct codes and times for every punch place, ten-bit codes included;
// punch 3 has no time.
unsigned punch_code(unsigned i, unsigned code_bits)
{
    // Codes step by 37 and wrap at the code width: punch 7 is 31 + 259 = 290 with ten bits, so
    // bits above 8 must be read, but 290 mod 256 = 34 with eight bits.
    return (31 + 37 * i) % (1u << code_bits);
}

unsigned punch_seconds(unsigned i)
{
    // Punch 3 gets 0xEEEE, which expected_punches expects back as not_a_date_time; the others get
    // 36000 + 17 * i seconds, e.g. punch 2 at 36034.
    return i == 3 ? 0xEEEE : 36000 + 17 * i;
}

std::vector<std::string> expected_punches(unsigned count, unsigned code_bits)
{
    std::vector<std::string> texts;
    for (unsigned i = 0; i < count; ++i)
        texts.push_back(punch_text(punch_code(i, code_bits), i == 3 ? missing : seconds(punch_seconds(i))));
    return texts;
}

// --- SI-card 5 ---

card_image::card_5 card_5_with_every_punch()
{
    card_image::card_5 image;
    for (unsigned i = 0; i < 30; ++i)
        image.timed_punch(i, punch_code(i, 8), punch_seconds(i));
    for (unsigned i = 30; i < 36; ++i)
        image.untimed_punch(i, punch_code(i, 8));
    return image;
}

std::vector<std::string> expected_card_5_punches(unsigned count)
{
    // Only the first 30 punches carry times; punches 30 to 35 are the untimed ones in byte 0 of
    // each group, expected with a missing time.
    std::vector<std::string> texts = expected_punches(std::min(count, 30u), 8);
    for (unsigned i = 30; i < count; ++i)
        texts.push_back(punch_text(punch_code(i, 8), missing));
    return texts;
}

struct series_case
{
    unsigned series, number, card_id;
};

TEST(decode_card_5, folds_the_series_into_the_number)
{
    // Series 0 and 1 leave the number as it is; any other series adds series * 100000, e.g. series
    // 3 with 12345 gives 312345.
    const series_case cases[] = {
        {1, 12345, 12345}, {0, 12345, 12345}, {3, 12345, 312345}, {2, 65535, 265535}, {4, 1, 400001},
    };
    for (const series_case& c : cases) {
        card_image::card_5 image;
        image.number(c.number, c.series);
        si::card_record card;
        EXPECT_TRUE(si::decode_card_5(card, image.bytes.data()));
        EXPECT_EQ(c.card_id, card.card_id) << "series " << c.series;
    }
}

TEST(decode_card_5, times_and_start_number)
{
    card_image::card_5 image = card_5_with_every_punch();
    image.number(54321, 1);
    image.start_no(1234);
    image.start(36000);
    image.finish(0xEEEE);
    image.check(35000);
    image.counter(1);
    si::card_record card;
    si::decode_card_5(card, image.bytes.data());
    EXPECT_EQ(1234u, card.start_no);
    EXPECT_EQ(text(seconds(36000)), text(card.start_time));
    EXPECT_EQ(text(missing), text(card.finish_time));
    EXPECT_EQ(text(seconds(35000)), text(card.check_time));
    // The card 5 builder writes no clear field, and clear_time is expected to stay missing.
    EXPECT_EQ(text(missing), text(card.clear_time));
    EXPECT_FALSE(card.start_time_subsecond);
    EXPECT_FALSE(card.finish_time_subsecond);
}

TEST(decode_card_5, counter_is_one_more_than_the_punches)
{
    struct counter_case
    {
        const char* what;
        unsigned counter, punches;
    };
    // The counter is one above the punches stored, capped at the 36 the card holds: counter 7
    // gives six punches, the last the first timed one of the second group; 38 or 255 still give
    // 36.
    const counter_case cases[] = {
        {"counter 0 holds nothing", 0, 0},
        {"counter 1: no punches", 1, 0},
        {"one punch, group byte 0 skipped", 2, 1},
        {"punch 5 from the second group", 7, 6},
        {"every timed punch", 31, 30},
        {"first untimed punch from 0x20", 32, 31},
        {"all six untimed punches", 37, 36},
        {"counter above the card cut to its punches", 38, 36},
        {"largest counter", 255, 36},
    };
    card_image::card_5 image = card_5_with_every_punch();
    for (const counter_case& c : cases) {
        image.counter(c.counter);
        si::card_record card;
        // Fifty leftover entries go in first, so an exact match shows the decoder replaces the
        // punch list instead of adding to it.
        card.punch_records.resize(50);
        si::decode_card_5(card, image.bytes.data());
        EXPECT_EQ(expected_card_5_punches(c.punches), punch_texts(card)) << c.what;
    }
}

// --- SI-card 6 ---

card_image::card_6 card_6_with_every_punch()
{
    card_image::card_6 memory;
    for (unsigned i = 0; i < 192; ++i)
        memory.punch(i, punch_code(i, 10), punch_seconds(i));
    return memory;
}

TEST(decode_card_6, header_with_sub_second_start)
{
    card_image::card_6 memory = card_6_with_every_punch();
    memory.number(4000123456u);
    memory.start_no(987654);
    memory.start(600, 36000);
    memory.finish(300, 37000);
    memory.check(700, 35000);
    memory.clear(900, 0xEEEE);
    si::card_blocks blocks = memory.read();
    si::card_record card;
    EXPECT_TRUE(si::decode_card_6(card, blocks));
    EXPECT_EQ(4000123456u, card.card_id);
    EXPECT_EQ(987654u, card.start_no);
    // Start code 600 is at least 512, so its low byte 0x58 = 88 counts as 88/256 s = 343.75 ms,
    // expected truncated to 343; finish code 300 is below 512 and gives whole seconds.
    EXPECT_EQ(text(seconds(36000) + boost::posix_time::milliseconds(343)), text(card.start_time));
    EXPECT_TRUE(card.start_time_subsecond);
    EXPECT_EQ(text(seconds(37000)), text(card.finish_time));
    EXPECT_FALSE(card.finish_time_subsecond);
    // Check and clear records carry no fraction whatever their code.
    EXPECT_EQ(text(seconds(35000)), text(card.check_time));
    EXPECT_EQ(text(missing), text(card.clear_time));
}

TEST(decode_card_6, sub_second_finish)
{
    card_image::card_6 memory;
    memory.start(31, 36000);
    // Code 640 has low byte 0x80 = 128, half a second, so the finish gets 500 ms; start code 31 is
    // below 512 and gets no fraction.
    memory.finish(512 + 128, 37000);
    si::card_blocks blocks = memory.read();
    si::card_record card;
    si::decode_card_6(card, blocks);
    EXPECT_FALSE(card.start_time_subsecond);
    EXPECT_TRUE(card.finish_time_subsecond);
    EXPECT_EQ(text(seconds(37000) + boost::posix_time::milliseconds(500)), text(card.finish_time));
}

struct count_case
{
    const char* what;
    unsigned count, punches;
};

TEST(decode_card_6, punches_across_the_block_table)
{
    // Card 6 keeps 32 punches a block in the order 6, 7, 2, 3, 4, 5: punch 32 is the first in
    // block 7, punch 64 the first in block 2, and counts above 192 are capped.
    const count_case cases[] = {
        {"no punches whatever the blocks hold", 0, 0},
        {"one punch", 1, 1},
        {"block 6 full", 32, 32},
        {"punch 32 from block 7", 33, 33},
        {"into block 2", 65, 65},
        {"every block", 192, 192},
        {"count above the card cut to its punches", 255, 192},
    };
    card_image::card_6 memory = card_6_with_every_punch();
    for (const count_case& c : cases) {
        memory.count(c.count);
        si::card_blocks blocks = memory.read();
        si::card_record card;
        si::decode_card_6(card, blocks);
        EXPECT_EQ(expected_punches(c.punches, 10), punch_texts(card)) << c.what;
    }
}

// --- the header family ---

typedef bool (*block_decoder)(si::card_record&, si::card_blocks&);

struct family_member
{
    const char* name;
    header_type type;
    block_decoder decode;
    // The tCard keeps its code in the single first byte of an eight-byte record; the others use
    // ten bits of a four-byte record.
    unsigned code_bits;
};

const family_member family[] = {
    {"SI-card 9", card_image::si_card_9, si::decode_card_9, 10},
    {"SI-card 8", card_image::si_card_8, si::decode_card_8, 10},
    {"pCard", card_image::p_card, si::decode_card_p, 10},
    {"tCard", card_image::t_card, si::decode_card_t, 8},
    {"SI-card 10/11", card_image::si_card_10, si::decode_card_10, 10},
};

const family_member& member_of(header_type type)
{
    // Every type passed in is listed in family, so the search always finds a member to
    // dereference.
    return *std::find_if(std::begin(family), std::end(family),
                         [&](const family_member& m) { return m.type == type; });
}

header_card header_card_with_every_punch(const family_member& member)
{
    header_card memory(member.type);
    for (unsigned i = 0; i < header_card::capacity(member.type); ++i)
        memory.punch(i, punch_code(i, member.code_bits), punch_seconds(i));
    return memory;
}

TEST(decode_header_family, header_fields)
{
    for (const family_member& member : family) {
        header_card memory = header_card_with_every_punch(member);
        // 16777215 is 2^24 - 1, the largest value the three-byte number field holds.
        memory.number(16777215);
        // First bytes 0xC1 0x23: code 0x323, fraction 0x23.
        memory.start(0x323, 36000, 0x01);
        memory.finish(300, 37000);
        memory.check(600, 35000);
        si::card_blocks blocks = memory.read();
        si::card_record card;
        EXPECT_TRUE(member.decode(card, blocks)) << member.name;
        EXPECT_EQ(16777215u, card.card_id) << member.name;
        EXPECT_EQ(0u, card.start_no) << member.name;
        // The fraction 0x23 = 35 counts as 35/256 s = 136.7 ms, expected as 136 ms.
        EXPECT_EQ(text(seconds(36000) + boost::posix_time::milliseconds(136)), text(card.start_time)) << member.name;
        EXPECT_TRUE(card.start_time_subsecond) << member.name;
        EXPECT_EQ(text(seconds(37000)), text(card.finish_time)) << member.name;
        EXPECT_FALSE(card.finish_time_subsecond) << member.name;
        EXPECT_EQ(text(seconds(35000)), text(card.check_time)) << member.name;
        EXPECT_EQ(text(missing), text(card.clear_time)) << member.name;
    }
}

TEST(decode_card_header, gives_the_punch_count_and_no_fraction_below_512)
{
    header_card memory(card_image::si_card_8);
    memory.number(123456);
    memory.start(300, 0xEEEE);
    memory.finish(1023, 100);
    memory.count(42);
    si::card_record card;
    unsigned count = 0;
    // decode_card_header works on the raw bytes of block 0 alone and hands back the count byte
    // through its last argument.
    EXPECT_TRUE(si::decode_card_header(card, memory.blocks[0].bytes.data(), count));
    EXPECT_EQ(42u, count);
    EXPECT_EQ(123456u, card.card_id);
    EXPECT_EQ(text(missing), text(card.start_time));
    EXPECT_FALSE(card.start_time_subsecond);
    // Code 1023 has low byte 0xFF = 255, and 255/256 s = 996.1 ms, expected as 996 ms.
    EXPECT_EQ(text(seconds(100) + boost::posix_time::milliseconds(996)), text(card.finish_time));
    EXPECT_TRUE(card.finish_time_subsecond);
}

struct family_count_case
{
    header_type type;
    unsigned count, punches;
    const char* what;
};

TEST(decode_header_family, punches_where_each_card_keeps_them)
{
    // SI-card 9 and tCard fill block 0 from offset 56 (18 four-byte or 9 eight-byte records)
    // before block 1; SI-card 8 and pCard start in block 1; SI-card 10/11 uses blocks 4 to 7.
    const family_count_case cases[] = {
        {card_image::si_card_9, 0, 0, "no punches whatever the blocks hold"},
        {card_image::si_card_9, 18, 18, "block 0 only"},
        {card_image::si_card_9, 19, 19, "the 19th from block 1"},
        {card_image::si_card_9, 50, 50, "full"},
        {card_image::si_card_9, 51, 50, "cut to capacity"},
        {card_image::si_card_8, 1, 1, "first at block 1 offset 8"},
        {card_image::si_card_8, 30, 30, "full"},
        {card_image::si_card_8, 255, 30, "cut to capacity"},
        {card_image::p_card, 1, 1, "first at block 1 offset 48"},
        {card_image::p_card, 20, 20, "full"},
        {card_image::p_card, 21, 20, "cut to capacity"},
        {card_image::t_card, 0, 0, "no punches"},
        {card_image::t_card, 9, 9, "block 0 only"},
        {card_image::t_card, 10, 10, "the tenth from block 1"},
        {card_image::t_card, 25, 25, "full"},
        {card_image::t_card, 26, 25, "cut to capacity"},
        {card_image::si_card_10, 32, 32, "block 4 full"},
        {card_image::si_card_10, 40, 40, "eight from block 5"},
        {card_image::si_card_10, 128, 128, "all four blocks"},
        {card_image::si_card_10, 255, 128, "cut to capacity"},
    };
    for (const family_count_case& c : cases) {
        const family_member& member = member_of(c.type);
        header_card memory = header_card_with_every_punch(member);
        memory.count(c.count);
        si::card_blocks blocks = memory.read();
        si::card_record card;
        member.decode(card, blocks);
        EXPECT_EQ(expected_punches(c.punches, member.code_bits), punch_texts(card))
            << member.name << ": " << c.what;
    }
}

// --- blocks that never arrived ---

std::vector<std::string> with_zero_punches(std::vector<std::string> texts, unsigned from)
{
    // Punches from index from onward are expected as code 0 at 0 seconds, what an all-zero record
    // reads as, not as missing times.
    for (unsigned i = from; i < texts.size(); ++i)
        texts[i] = punch_text(0, seconds(0));
    return texts;
}

TEST(decode_missing_blocks, read_as_zeros)
{
    struct missing_case
    {
        header_type type;
        unsigned count, first_missing;
    };
    // first_missing is the first punch kept in the removed block: 18 for SI-card 9 and 9 for tCard
    // (block 1), 32 for SI-card 10/11 (block 5).
    const missing_case cases[] = {
        {card_image::si_card_9, 19, 18},
        {card_image::t_card, 10, 9},
        {card_image::si_card_10, 40, 32},
    };
    for (const missing_case& c : cases) {
        const family_member& member = member_of(c.type);
        header_card memory = header_card_with_every_punch(member);
        memory.count(c.count);
        si::card_blocks blocks = memory.read();
        blocks.blocks.erase(c.type == card_image::si_card_10 ? 5 : 1);
        si::card_record card;
        member.decode(card, blocks);
        EXPECT_EQ(with_zero_punches(expected_punches(c.count, member.code_bits), c.first_missing),
                  punch_texts(card))
            << member.name;
    }
}

TEST(decode_missing_blocks, card_6_block_7_missing)
{
    card_image::card_6 memory = card_6_with_every_punch();
    memory.count(33);
    si::card_blocks blocks = memory.read();
    blocks.blocks.erase(7);
    si::card_record card;
    si::decode_card_6(card, blocks);
    EXPECT_EQ(with_zero_punches(expected_punches(33, 10), 32), punch_texts(card));
}

TEST(decode_missing_blocks, no_block_at_all_is_a_card_of_zeros)
{
    si::card_blocks blocks;
    si::card_record card;
    si::decode_card_9(card, blocks);
    EXPECT_EQ(0u, card.card_id);
    // An absent block 0 reads as zeros, so the start is zero seconds rather than missing, while
    // the clear time is still expected missing.
    EXPECT_EQ(text(seconds(0)), text(card.start_time));
    EXPECT_EQ(text(missing), text(card.clear_time));
    EXPECT_TRUE(card.punch_records.empty());
}

TEST(decode_missing_blocks, a_short_block_reads_as_zeros_past_its_end)
{
    header_card memory = header_card_with_every_punch(member_of(card_image::si_card_8));
    memory.count(30);
    si::card_blocks blocks = memory.read();
    // Cutting block 1 to 16 bytes keeps SI-card 8 punches 0 and 1 at offsets 8 and 12; from punch
    // 2 at offset 16 they lie past the end and must read as zeros.
    blocks.block(1).bytes.resize(16);
    si::card_record card;
    si::decode_card_8(card, blocks);
    EXPECT_EQ(with_zero_punches(expected_punches(30, 10), 2), punch_texts(card));
}

} // namespace
