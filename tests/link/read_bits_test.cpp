/*
 * Tests si::read_bits. It takes a width tag, a target value and a reading state of byte count,
 * cursor and single-bit mask, then moves bits, most significant first, from the cursor into the
 * target. The reader helper keeps that state across calls the way a record decoder would. The
 * tables check each width against the bits it may change, how far the cursor moves and where the
 * mask ends.
 */
#include "station/link/read_bits.hpp"

#include <gtest/gtest.h>

namespace {

// The reading state a decoder keeps across the fields of one record.
struct reader
{
    // The mask selects the next bit to read, starting at 0x80 for the top bit; bytes_left starts
    // at 10 and drops by one for each byte consumed.
    explicit reader(const unsigned char* data, unsigned start_mask = 0x80)
        : start(data), cursor(data), mask(start_mask), bytes_left(10)
    {
    }

    template <typename Tag, typename V>
    void read(Tag tag, V& value)
    {
        EXPECT_TRUE(si::read_bits(tag, value, bytes_left, cursor, mask));
    }

    long advanced() const { return cursor - start; }

    const unsigned char* start;
    const unsigned char* cursor;
    unsigned mask;
    int bytes_left;
};

// Each width is its own tag type, so these wrappers give the tables one plain function pointer
// type per target width.
void read_1(reader& r, boost::uint8_t& v) { r.read(si::bits<1>(), v); }
void read_2(reader& r, boost::uint8_t& v) { r.read(si::bits<2>(), v); }
void read_3(reader& r, boost::uint8_t& v) { r.read(si::bits<3>(), v); }
void read_8(reader& r, boost::uint16_t& v) { r.read(si::bits<8>(), v); }
void read_high_2(reader& r, boost::uint16_t& v) { r.read(si::high_bits<2>(), v); }
void read_16(reader& r, boost::uint16_t& v) { r.read(si::bits<16>(), v); }

TEST(read_bits, punch_record_fields_assemble_a_ten_bit_code)
{
    const unsigned char data[] = {0xC5, 0xA3, 0x00};
    reader r(data);
    boost::uint16_t code = 0;
    boost::uint8_t two = 0xFF, three = 0xFF, one = 0;
    // Trace over 0xC5 = 11000101: the top two bits 11 set code bits 9-8, then 00 goes into two,
    // 010 into three and 1 into one. The 8-bit read then takes all of 0xA3 into code's low byte,
    // giving 0x3A3, with the cursor two bytes on and the mask back at 0x80.
    r.read(si::high_bits<2>(), code);
    r.read(si::bits<2>(), two);
    r.read(si::bits<3>(), three);
    r.read(si::bits<1>(), one);
    r.read(si::bits<8>(), code);
    EXPECT_EQ(0x3A3u, code);
    EXPECT_EQ(0xFCu, two);   // bits 1-0 cleared, the rest kept
    EXPECT_EQ(0xFAu, three); // bits 2-0 = 2
    EXPECT_EQ(1u, one);
    EXPECT_EQ(2, r.advanced());
    EXPECT_EQ(0x80u, r.mask);
    EXPECT_EQ(8, r.bytes_left);
}

TEST(read_bits, field_runs_across_a_byte_boundary)
{
    const unsigned char data[] = {0x02, 0x80};
    reader r(data, 0x02);
    boost::uint8_t value = 0;
    r.read(si::bits<3>(), value);
    EXPECT_EQ(0x5u, value); // bit 1 and bit 0 of the first byte, bit 7 of the next
    EXPECT_EQ(1, r.advanced());
    EXPECT_EQ(0x40u, r.mask);
    EXPECT_EQ(9, r.bytes_left);
}

TEST(read_bits, each_variant_writes_only_its_target_bits)
{
    struct case_row
    {
        const char* what;
        void (*read)(reader&, boost::uint16_t&);
        unsigned char byte_0, byte_1;
        boost::uint16_t before, after;
        long advanced;
        unsigned mask;
    };
    const case_row rows[] = {
        {"8 bits keep 15-8", read_8, 0x5A, 0x00, 0xBEEF, 0xBE5A, 1, 0x80},
        {"8 bits clear 7-0", read_8, 0x00, 0x00, 0xFFFF, 0xFF00, 1, 0x80},
        {"2 high bits set 9-8", read_high_2, 0xC0, 0x00, 0x0000, 0x0300, 0, 0x20},
        {"2 high bits keep the rest", read_high_2, 0x40, 0x00, 0xFFFF, 0xFDFF, 0, 0x20},
        {"16 bits take two bytes", read_16, 0x12, 0x34, 0xFFFF, 0x1234, 2, 0x80},
    };
    for (const case_row& r : rows) {
        SCOPED_TRACE(r.what);
        const unsigned char data[] = {r.byte_0, r.byte_1};
        reader state(data);
        boost::uint16_t value = r.before;
        r.read(state, value);
        EXPECT_EQ(r.after, value);
        EXPECT_EQ(r.advanced, state.advanced());
        EXPECT_EQ(r.mask, state.mask);
        EXPECT_EQ(10 - r.advanced, state.bytes_left);
    }
}

TEST(read_bits, narrow_variants_keep_the_bits_above_theirs)
{
    struct case_row
    {
        const char* what;
        void (*read)(reader&, boost::uint8_t&);
        unsigned char byte;
        boost::uint8_t before, after;
    };
    const case_row rows[] = {
        {"1 bit sets bit 0", read_1, 0x80, 0xA0, 0xA1},
        {"1 bit clears bit 0", read_1, 0x00, 0xFF, 0xFE},
        {"2 bits", read_2, 0x80, 0xFF, 0xFE},
        {"3 bits", read_3, 0x60, 0xF0, 0xF3},
    };
    for (const case_row& r : rows) {
        SCOPED_TRACE(r.what);
        const unsigned char data[] = {r.byte};
        reader state(data);
        boost::uint8_t value = r.before;
        r.read(state, value);
        EXPECT_EQ(r.after, value);
    }
}

} // namespace
