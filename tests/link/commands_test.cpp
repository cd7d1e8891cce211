/*
 * Checks the command classes: each class's code, fixed flag and data size, how read_parameters
 * splits a received byte array into tuple fields, that a wrong length is refused without changing
 * anything, and how write_parameters serialises the fields back. The helpers written and parse
 * wrap the two calls around byte vectors, and counting fills data with consecutive values so each
 * field shows its offset. Multi-byte fields read big-endian: bytes 0x20 0x21 give 0x2021.
 * Round-trip tests parse then write and compare, tying both directions to the same offsets.
 */
#include "station/link/commands.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "link/byte_array.hpp"

namespace {

// size starts at an arbitrary 12345 so that a write_parameters which failed to set it would show
// in the result's length.
bytes written(si::command_interface& command)
{
    unsigned size = 12345;
    boost::shared_array<unsigned char> data;
    command.write_parameters(size, data);
    return bytes(data.get(), data.get() + size);
}

template <typename C>
bool parse(C& command, const bytes& data)
{
    return command.read_parameters(static_cast<unsigned>(data.size()), to_array(data));
}

// Bytes 0, 1, 2, ... so that every offset shows in the parsed values.
bytes counting(unsigned size, unsigned char first = 0)
{
    bytes data(size);
    for (unsigned i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(first + i);
    return data;
}

// static_code and static_fixed are taken from the class's static members, code, fixed and size are
// the expected values, so each row checks the static and the virtual answers against each other.
struct class_row
{
    std::string name;
    std::function<boost::shared_ptr<si::command_interface>()> make;
    unsigned char static_code;
    bool static_fixed;
    unsigned code;
    bool fixed;
    unsigned size;
};

template <typename C>
class_row row(const char* name, unsigned code, bool fixed, unsigned size)
{
    // make builds a fresh default instance through command_interface, so the virtual getters are
    // exercised rather than the static ones.
    return class_row{name, [] { return boost::shared_ptr<si::command_interface>(new C); },
                     C::code, C::fixed, code, fixed, size};
}

TEST(commands, every_class_has_its_code_flag_and_length)
{
    const class_row rows[] = {
        row<si::ack>("ack", 0x06, true, 0),
        row<si::nak>("nak", 0x15, true, 0),
        row<si::basic_card_5_request>("basic_card_5_request", 0x31, false, 0),
        row<si::basic_card_5_data>("basic_card_5_data", 0x31, false, 130),
        row<si::basic_card_moved>("basic_card_moved", 0x46, false, 1),
        row<si::basic_punch_record>("basic_punch_record", 0x53, false, 11),
        row<si::basic_card_6_request>("basic_card_6_request", 0x61, false, 1),
        row<si::basic_card_6_block>("basic_card_6_block", 0x61, false, 131),
        row<si::basic_card_6_inserted>("basic_card_6_inserted", 0x66, false, 7),
        row<si::basic_startup_request>("basic_startup_request", 0x70, false, 1),
        row<si::basic_startup_answer>("basic_startup_answer", 0x70, false, 2),
        row<si::extended_card_5_request>("extended_card_5_request", 0xB1, false, 0),
        row<si::extended_card_5_data>("extended_card_5_data", 0xB1, false, 130),
        row<si::extended_punch_record>("extended_punch_record", 0xD3, false, 13),
        row<si::extended_card_6_request>("extended_card_6_request", 0xE1, false, 1),
        row<si::extended_card_6_block>("extended_card_6_block", 0xE1, false, 131),
        row<si::card_5_inserted>("card_5_inserted", 0xE5, false, 6),
        row<si::card_6_inserted>("card_6_inserted", 0xE6, false, 6),
        row<si::card_removed>("card_removed", 0xE7, false, 6),
        row<si::card_8_inserted>("card_8_inserted", 0xE8, false, 6),
        row<si::card_8_request>("card_8_request", 0xEF, false, 1),
        row<si::card_8_block>("card_8_block", 0xEF, false, 131),
        row<si::extended_startup_request>("extended_startup_request", 0xF0, false, 1),
        row<si::extended_startup_answer>("extended_startup_answer", 0xF0, false, 3),
    };
    for (const class_row& r : rows) {
        SCOPED_TRACE(r.name);
        boost::shared_ptr<si::command_interface> command = r.make();
        EXPECT_EQ(r.code, command->command_id());
        EXPECT_EQ(r.code, r.static_code);
        EXPECT_EQ(r.fixed, command->is_fixed());
        EXPECT_EQ(r.fixed, r.static_fixed);
        EXPECT_EQ(r.size, command->data_size());
        // Whatever a class writes has its own length, and a fresh one is all zeros.
        EXPECT_EQ(bytes(r.size, 0), written(*command));
    }
}

// The worked example splits as 2 + 4 + 1 + 2 + 1 + 3 bytes: 00 2A gives 42, 00 00 02 01 gives 513,
// FF gives the td bits 3, 7 and 1, 01 2C gives 300, 80 gives 128 and 00 01 00 gives 256.
TEST(commands, extended_punch_record_gives_every_field)
{
    struct case_row
    {
        const char* what;
        bytes data;
        unsigned cn, si, bits_5_4, bits_3_1, bit_0, t, tss, mem;
    };
    const case_row rows[] = {
        {"worked example", {0x00, 0x2A, 0x00, 0x00, 0x02, 0x01, 0xFF, 0x01, 0x2C, 0x80, 0x00, 0x01, 0x00},
         42, 513, 3, 7, 1, 300, 128, 256},
        {"every byte of the wide values", {0xFE, 0xDC, 0xF1, 0xE2, 0xD3, 0xC4, 0x00, 0xAB, 0xCD, 0xFF, 0x9A, 0x8B, 0x7C},
         0xFEDC, 0xF1E2D3C4, 0, 0, 0, 0xABCD, 0xFF, 0x9A8B7C},
    };
    for (const case_row& r : rows) {
        SCOPED_TRACE(r.what);
        si::extended_punch_record record;
        ASSERT_TRUE(parse(record, r.data));
        EXPECT_EQ(r.cn, boost::tuples::get<0>(record).value);
        EXPECT_EQ(r.si, boost::tuples::get<1>(record).value);
        EXPECT_EQ(r.bits_5_4, boost::tuples::get<2>(record).bits_5_4);
        EXPECT_EQ(r.bits_3_1, boost::tuples::get<2>(record).bits_3_1);
        EXPECT_EQ(r.bit_0, boost::tuples::get<2>(record).bit_0);
        EXPECT_EQ(r.t, boost::tuples::get<3>(record).value);
        EXPECT_EQ(r.tss, boost::tuples::get<4>(record).value);
        EXPECT_EQ(r.mem, boost::tuples::get<5>(record).value);
    }
}

// The eleven bytes split as td 3F, then 07, 01, 00 02, 00, 01 2C (300), 80 (128) and AB CD.
TEST(commands, basic_punch_record_gives_every_field)
{
    si::basic_punch_record record;
    ASSERT_TRUE(parse(record, {0x3F, 0x07, 0x01, 0x00, 0x02, 0x00, 0x01, 0x2C, 0x80, 0xAB, 0xCD}));
    EXPECT_EQ(3u, boost::tuples::get<0>(record).bits_5_4);
    EXPECT_EQ(7u, boost::tuples::get<0>(record).bits_3_1);
    EXPECT_EQ(1u, boost::tuples::get<0>(record).bit_0);
    EXPECT_EQ(7u, boost::tuples::get<1>(record).value);
    EXPECT_EQ(1u, boost::tuples::get<2>(record).value);
    EXPECT_EQ(2u, boost::tuples::get<3>(record).value);
    EXPECT_EQ(0u, boost::tuples::get<4>(record).value);
    EXPECT_EQ(300u, boost::tuples::get<5>(record).value);
    EXPECT_EQ(128u, boost::tuples::get<6>(record).value);
    EXPECT_EQ(0xABCDu, boost::tuples::get<7>(record).value);
}

// 0xC0 gives all zeros, so bits 7 and 6 are dropped; 0x2A (101010) gives 2, 5 and 0, and 0x15
// (010101) gives 1, 2 and 1.
TEST(commands, td_byte_splits_into_its_three_fields)
{
    struct case_row
    {
        unsigned char byte;
        unsigned bits_5_4, bits_3_1, bit_0;
    };
    const case_row rows[] = {
        {0xC0, 0, 0, 0}, {0x3F, 3, 7, 1}, {0xFF, 3, 7, 1}, {0x2A, 2, 5, 0}, {0x15, 1, 2, 1},
    };
    for (const case_row& r : rows) {
        SCOPED_TRACE(static_cast<unsigned>(r.byte));
        si::basic_punch_record record;
        bytes data(11, 0);
        data[0] = r.byte;
        ASSERT_TRUE(parse(record, data));
        const si::basic::td& td = boost::tuples::get<0>(record);
        EXPECT_EQ(r.bits_5_4, td.bits_5_4);
        EXPECT_EQ(r.bits_3_1, td.bits_3_1);
        EXPECT_EQ(r.bit_0, td.bit_0);
    }
}

// Counting from 0x10: byte 0 and byte 1 are single-byte fields, bytes 2 to 129 are the 128 memory
// bytes and byte 130 is the last field.
TEST(commands, basic_card_6_block_splits_station_block_number_and_memory)
{
    si::basic_card_6_block answer;
    const bytes data = counting(131, 0x10);
    ASSERT_TRUE(parse(answer, data));
    EXPECT_EQ(0x10u, boost::tuples::get<0>(answer).value);
    EXPECT_EQ(0x11u, boost::tuples::get<1>(answer).value);
    EXPECT_EQ(bytes(data.begin() + 2, data.begin() + 130), boost::tuples::get<2>(answer).bytes);
    EXPECT_EQ(data[130], boost::tuples::get<3>(answer).value);
}

// The extended blocks start with a two-byte value (0x2021), then one byte (0x22), then the
// remaining 128 bytes as memory.
template <typename C>
void check_extended_block(const char* name)
{
    SCOPED_TRACE(name);
    C answer;
    const bytes data = counting(131, 0x20);
    ASSERT_TRUE(parse(answer, data));
    EXPECT_EQ(0x2021u, boost::tuples::get<0>(answer).value);
    EXPECT_EQ(0x22u, boost::tuples::get<1>(answer).value);
    EXPECT_EQ(bytes(data.begin() + 3, data.end()), boost::tuples::get<2>(answer).bytes);
}

TEST(commands, extended_blocks_split_station_block_number_and_memory)
{
    check_extended_block<si::extended_card_6_block>("extended_card_6_block");
    check_extended_block<si::card_8_block>("card_8_block");
}

// The same 130 bytes split two ways: basic takes one byte, 128 memory bytes and one last byte;
// extended takes a two-byte value and then 128 memory bytes.
TEST(commands, card_5_images_keep_memory_at_their_offset)
{
    const bytes data = counting(130, 0x40);
    si::basic_card_5_data basic;
    ASSERT_TRUE(parse(basic, data));
    EXPECT_EQ(0x40u, boost::tuples::get<0>(basic).value);
    EXPECT_EQ(bytes(data.begin() + 1, data.begin() + 129), boost::tuples::get<1>(basic).bytes);
    EXPECT_EQ(data[129], boost::tuples::get<2>(basic).value);

    si::extended_card_5_data extended;
    ASSERT_TRUE(parse(extended, data));
    EXPECT_EQ(0x4041u, boost::tuples::get<0>(extended).value);
    EXPECT_EQ(bytes(data.begin() + 2, data.end()), boost::tuples::get<1>(extended).bytes);
}

TEST(commands, notices_and_startup_answers_give_their_fields)
{
    si::basic_card_6_inserted inserted;
    // The last four bytes 00 07 A1 20 read as one value, 500000.
    ASSERT_TRUE(parse(inserted, {0x01, 0x02, 0x03, 0x00, 0x07, 0xA1, 0x20}));
    EXPECT_EQ(1u, boost::tuples::get<0>(inserted).value);
    EXPECT_EQ(2u, boost::tuples::get<1>(inserted).value);
    EXPECT_EQ(3u, boost::tuples::get<2>(inserted).value);
    EXPECT_EQ(500000u, boost::tuples::get<3>(inserted).value);

    si::card_removed removed;
    // Two bytes give 0x0102 and the four bytes 00 01 E2 40 give 123456.
    ASSERT_TRUE(parse(removed, {0x01, 0x02, 0x00, 0x01, 0xE2, 0x40}));
    EXPECT_EQ(0x0102u, boost::tuples::get<0>(removed).value);
    EXPECT_EQ(123456u, boost::tuples::get<1>(removed).value);

    si::basic_card_moved moved;
    ASSERT_TRUE(parse(moved, {'O'}));
    EXPECT_EQ('O', boost::tuples::get<0>(moved).value);

    si::basic_startup_answer basic_answer;
    ASSERT_TRUE(parse(basic_answer, {0x05, 0x4D}));
    EXPECT_EQ(5u, boost::tuples::get<0>(basic_answer).value);
    EXPECT_EQ(0x4Du, boost::tuples::get<1>(basic_answer).value);

    si::extended_startup_answer extended_answer;
    ASSERT_TRUE(parse(extended_answer, {0x01, 0x05, 0x4D}));
    EXPECT_EQ(0x0105u, boost::tuples::get<0>(extended_answer).value);
    EXPECT_EQ(0x4Du, boost::tuples::get<1>(extended_answer).value);
}

// Any byte a partial parse let through would show as non-zero when written.
template <typename C>
void check_refused_lengths(const char* name)
{
    const unsigned size = C::wire_size;
    // For a one-byte class the list is 0, 1, 0, 2, 2; the entry equal to the size is skipped, and
    // repeats only test the same length twice.
    const unsigned lengths[] = {0, 1, size - 1, size + 1, 2 * size};
    for (unsigned length : lengths) {
        if (length == size)
            continue;
        SCOPED_TRACE(std::string(name) + " with " + std::to_string(length) + " bytes");
        C command;
        EXPECT_FALSE(parse(command, bytes(length, 0xFF)));
        EXPECT_EQ(bytes(size, 0), written(command));
    }
    SCOPED_TRACE(std::string(name) + " with its length but no bytes");
    C command;
    // The right length with a null array must also be refused.
    EXPECT_FALSE(command.read_parameters(size, boost::shared_array<unsigned char>()));
    EXPECT_EQ(bytes(size, 0), written(command));
}

TEST(commands, wrong_length_is_refused_and_changes_nothing)
{
    check_refused_lengths<si::basic_card_5_data>("basic_card_5_data");
    check_refused_lengths<si::basic_card_moved>("basic_card_moved");
    check_refused_lengths<si::basic_punch_record>("basic_punch_record");
    check_refused_lengths<si::basic_card_6_block>("basic_card_6_block");
    check_refused_lengths<si::basic_card_6_inserted>("basic_card_6_inserted");
    check_refused_lengths<si::basic_startup_answer>("basic_startup_answer");
    check_refused_lengths<si::extended_card_5_data>("extended_card_5_data");
    check_refused_lengths<si::extended_punch_record>("extended_punch_record");
    check_refused_lengths<si::extended_card_6_block>("extended_card_6_block");
    check_refused_lengths<si::card_5_inserted>("card_5_inserted");
    check_refused_lengths<si::card_6_inserted>("card_6_inserted");
    check_refused_lengths<si::card_removed>("card_removed");
    check_refused_lengths<si::card_8_inserted>("card_8_inserted");
    check_refused_lengths<si::card_8_block>("card_8_block");
    check_refused_lengths<si::extended_startup_answer>("extended_startup_answer");
}

// 131 bytes do not fit basic_card_5_data (130) but fit extended_card_6_block; the same array
// serves both, and it is unchanged after both parses.
TEST(commands, refused_answer_leaves_received_bytes_for_the_next_listener)
{
    const bytes data = counting(131);
    boost::shared_array<unsigned char> array = to_array(data);
    si::basic_card_5_data card_5;
    EXPECT_FALSE(card_5.read_parameters(131, array));
    si::extended_card_6_block block;
    EXPECT_TRUE(block.read_parameters(131, array));
    EXPECT_EQ(data, bytes(array.get(), array.get() + 131));
}

// Lengths 0, 1, 6 and 131 and a null array are all accepted, since these classes have no fields to
// fill.
template <typename C>
void check_any_length_accepted(const char* name)
{
    for (unsigned length : {0u, 1u, 6u, 131u}) {
        SCOPED_TRACE(std::string(name) + " with " + std::to_string(length) + " bytes");
        C command;
        EXPECT_TRUE(parse(command, bytes(length, 0xFF)));
    }
    SCOPED_TRACE(std::string(name) + " as a raw byte");
    C command;
    EXPECT_TRUE(command.read_parameters(0, boost::shared_array<unsigned char>()));
}

TEST(commands, commands_without_parameters_accept_any_length)
{
    check_any_length_accepted<si::nak>("nak");
    check_any_length_accepted<si::ack>("ack");
    check_any_length_accepted<si::basic_card_5_request>("basic_card_5_request");
    check_any_length_accepted<si::extended_card_5_request>("extended_card_5_request");
}

// Sets the first tuple field and returns what the command writes.
template <typename C>
bytes write_first(unsigned char value)
{
    C command;
    boost::tuples::get<0>(command).value = value;
    return written(command);
}

TEST(commands, sent_commands_write_exactly_their_bytes)
{
    struct case_row
    {
        const char* what;
        std::function<bytes()> write;
        bytes expected;
    };
    const case_row rows[] = {
        {"ack", [] { si::ack c; return written(c); }, {}},
        {"basic card 5 request", [] { si::basic_card_5_request c; return written(c); }, {}},
        {"extended card 5 request", [] { si::extended_card_5_request c; return written(c); }, {}},
        {"basic startup request", [] { return write_first<si::basic_startup_request>(0x4D); }, {0x4D}},
        {"extended startup request", [] { return write_first<si::extended_startup_request>(0x4D); }, {0x4D}},
        {"basic card 6 request", [] { return write_first<si::basic_card_6_request>(5); }, {0x05}},
        {"extended card 6 request", [] { return write_first<si::extended_card_6_request>(5); }, {0x05}},
        {"card 8 request", [] { return write_first<si::card_8_request>(0xFF); }, {0xFF}},
    };
    for (const case_row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.expected, r.write());
    }
}

// write_parameters puts a new array into the pointer it is given and sets size to 1; the old
// eight-byte array keeps its zeros.
TEST(commands, writing_replaces_the_array_it_is_given)
{
    si::extended_card_6_request request;
    boost::tuples::get<0>(request).value = 3;
    boost::shared_array<unsigned char> old(new unsigned char[8]());
    boost::shared_array<unsigned char> data = old;
    unsigned size = 8;
    request.write_parameters(size, data);
    EXPECT_EQ(1u, size);
    EXPECT_NE(old.get(), data.get());
    EXPECT_EQ(3, data[0]);
    EXPECT_EQ(0, old[0]);
}

// Parsing then writing gives the bytes back, so both walk the same offsets.
template <typename C>
void check_round_trip(const char* name)
{
    SCOPED_TRACE(name);
    // counting from 0x81 makes every byte differ; the masking below keeps them within what a td
    // can hold, so round trips do not depend on which field is a td.
    bytes data = counting(C::wire_size, 0x81);
    for (unsigned char& b : data)
        b &= 0x3F; // a td keeps only its low six bits
    C command;
    ASSERT_TRUE(parse(command, data));
    EXPECT_EQ(data, written(command));
}

TEST(commands, received_commands_write_back_what_they_parsed)
{
    check_round_trip<si::basic_card_5_data>("basic_card_5_data");
    check_round_trip<si::basic_punch_record>("basic_punch_record");
    check_round_trip<si::basic_card_6_block>("basic_card_6_block");
    check_round_trip<si::basic_card_6_inserted>("basic_card_6_inserted");
    check_round_trip<si::extended_card_5_data>("extended_card_5_data");
    check_round_trip<si::extended_punch_record>("extended_punch_record");
    check_round_trip<si::card_8_block>("card_8_block");
    check_round_trip<si::extended_startup_answer>("extended_startup_answer");
}

// Memory set to three bytes still writes a 130-byte image, with the bytes at offsets 2 to 4 after
// the two-byte field and zeros padding the rest. After it is resized to 200, parsing brings it
// back to 128 bytes.
TEST(commands, memory_block_written_after_resizing_is_still_one_block)
{
    si::extended_card_5_data image;
    boost::tuples::get<1>(image).bytes.assign(3, 0x77);
    bytes expected(130, 0);
    expected[2] = expected[3] = expected[4] = 0x77;
    EXPECT_EQ(expected, written(image));

    boost::tuples::get<1>(image).bytes.assign(200, 0x55);
    bytes data = counting(130);
    ASSERT_TRUE(parse(image, data));
    EXPECT_EQ(128u, boost::tuples::get<1>(image).bytes.size());
}

} // namespace
