#ifndef TARNIK_STATION_LINK_PARAMETERS_HPP
#define TARNIK_STATION_LINK_PARAMETERS_HPP

// The parameter types that station commands are built from. Each one knows
// its own wire width (static `wire_width`) and how to read itself from and
// write itself to a byte position that it then moves past, so the command
// template can derive length, parsing and writing from a list of them alone.
// Multi-byte values travel most significant byte first. Reading validates
// nothing: the caller has checked the total length beforehand.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <boost/cstdint.hpp>

namespace si {

// Tag base of every parameter type.
class parameter
{
};

// An unsigned value of Width bytes on the wire, big-endian. Width may be
// narrower than V (a 24-bit number in 32 bits): the top bytes stay zero.
template <typename V, unsigned Width>
struct scalar_parameter : parameter
{
    typedef V value_type;
    static constexpr unsigned wire_width = Width;

    scalar_parameter() : value(0) {}

    void read(const unsigned char*& position)
    {
        V result = 0;
        for (unsigned i = 0; i < Width; ++i)
            result = static_cast<V>((result << 8) | *position++);
        value = result;
    }

    void write(unsigned char*& position) const
    {
        for (unsigned i = Width; i > 0; --i)
            *position++ = static_cast<unsigned char>((value >> (8 * (i - 1))) & 0xFF);
    }

    V value;
};

// One byte split into bits 5-4, 3-1 and 0; bits 7-6 carry nothing we use.
struct td_parameter : parameter
{
    static constexpr unsigned wire_width = 1;

    td_parameter() : bits_5_4(0), bits_3_1(0), bit_0(0) {}

    void read(const unsigned char*& position)
    {
        const unsigned char b = *position++;
        bits_5_4 = (b >> 4) & 3;
        bits_3_1 = (b >> 1) & 7;
        bit_0 = b & 1;
    }

    void write(unsigned char*& position) const
    {
        *position++ = static_cast<unsigned char>(((bits_5_4 & 3) << 4) | ((bits_3_1 & 7) << 1) | (bit_0 & 1));
    }

    unsigned char bits_5_4;
    unsigned char bits_3_1;
    unsigned char bit_0;
};

namespace basic {

struct cn : scalar_parameter<boost::uint8_t, 1> {};
struct m_s : scalar_parameter<boost::uint8_t, 1> {};
struct cs : scalar_parameter<boost::uint8_t, 1> {};
struct cmd : scalar_parameter<boost::uint8_t, 1> {};
struct ti : scalar_parameter<boost::uint8_t, 1> {};
struct tp : scalar_parameter<boost::uint8_t, 1> {};
struct td : td_parameter {};
struct sis : scalar_parameter<boost::uint8_t, 1> {};
struct sisn : scalar_parameter<boost::uint16_t, 2> {};
struct ql : scalar_parameter<boost::uint8_t, 1> {};
struct crc : scalar_parameter<boost::uint16_t, 2> {};

} // namespace basic

namespace extended {

struct cn : scalar_parameter<boost::uint16_t, 2> {};
struct m_s : scalar_parameter<boost::uint8_t, 1> {};
struct mem : scalar_parameter<boost::uint32_t, 3> {};

} // namespace extended

namespace common {

struct si : scalar_parameter<boost::uint32_t, 4> {};
struct bn : scalar_parameter<boost::uint8_t, 1> {};
struct td : td_parameter {};
struct t : scalar_parameter<boost::uint16_t, 2> {};
struct tss : scalar_parameter<boost::uint8_t, 1> {};

// One block of card memory; a block never received reads as zeros.
struct read_out_data : parameter
{
    static constexpr unsigned block_size = 128;
    static constexpr unsigned wire_width = block_size;

    read_out_data() : bytes(block_size, 0) {}

    void read(const unsigned char*& position)
    {
        bytes.assign(position, position + block_size);
        position += block_size;
    }

    // A vector that was shrunk or grown by hand still writes one block.
    void write(unsigned char*& position) const
    {
        const std::size_t n = std::min<std::size_t>(bytes.size(), block_size);
        std::copy(bytes.begin(), bytes.begin() + n, position);
        std::fill(position + n, position + block_size, 0);
        position += block_size;
    }

    std::vector<unsigned char> bytes;
};

} // namespace common

} // namespace si

#endif
