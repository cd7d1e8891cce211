#ifndef TARNIK_STATION_LINK_READ_BITS_HPP
#define TARNIK_STATION_LINK_READ_BITS_HPP

// Bit-field readers for card memory, where a field may start anywhere in a
// byte and run into the next. A decoder reads a record as a run of calls that
// share one cursor, one one-bit mask (0x80 at the start of a record) and one
// count of bytes left; the tag names the field, so a record reads as it is laid out:
//
//     boost::uint16_t code = 0;
//     unsigned char flags = 0;
//     read_bits(si::high_bits<2>(), code, left, cursor, mask); // code bits 9-8
//     read_bits(si::bits<3>(), flags, left, cursor, mask);     // bits 2-0
//     read_bits(si::bits<8>(), code, left, cursor, mask);      // code bits 7-0
//
// Each reader writes only its target bits, so two reads can assemble one
// value. The readers check nothing: every bit asked for must lie in the data.

#include <boost/cstdint.hpp>

namespace si {

// A field tag: the variable it fills, its highest target bit and its width.
template <typename V, unsigned Top, unsigned Count>
struct bit_field
{
    typedef V value_type;
    static constexpr unsigned top = Top;
    static constexpr unsigned count = Count;
};

// The low N bits of the value; only the widths that card memory uses exist.
template <unsigned N>
struct bits;
template <> struct bits<1> : bit_field<boost::uint8_t, 0, 1> {};
template <> struct bits<2> : bit_field<boost::uint8_t, 1, 2> {};
template <> struct bits<3> : bit_field<boost::uint8_t, 2, 3> {};
template <> struct bits<8> : bit_field<boost::uint16_t, 7, 8> {};
template <> struct bits<16> : bit_field<boost::uint16_t, 15, 16> {};

// Bits 9-8: the high part of a 10-bit control code.
template <unsigned N>
struct high_bits;
template <> struct high_bits<2> : bit_field<boost::uint16_t, 9, 2> {};

// Always true: the readers cannot fail.
template <typename Field>
bool read_bits(Field, typename Field::value_type& value, int& bytes_left, const unsigned char*& cursor,
               unsigned& mask)
{
    typedef typename Field::value_type V;
    for (unsigned i = 0; i < Field::count; ++i) {
        const V bit = static_cast<V>(1u << (Field::top - i));
        if (*cursor & mask)
            value = static_cast<V>(value | bit);
        else
            value = static_cast<V>(value & ~bit);
        if (mask > 1) {
            mask >>= 1;
        } else {
            mask = 0x80;
            --bytes_left;
            ++cursor;
        }
    }
    return true;
}

} // namespace si

#endif
