/*
 * Each command's data is an ordered list of parameter types, bound with a code and a fixed flag
 * into one fixed_command type. List order is wire order, and the widths add up to the data size
 * that read_parameters demands exactly. A request and its answer under one code differ only in
 * their list, so a type with a nonempty list refuses a received length other than its own.
 */
#ifndef TARNIK_STATION_LINK_COMMANDS_HPP
#define TARNIK_STATION_LINK_COMMANDS_HPP

// Every command that passes between us and a station. A request and its
// answer share a code but carry different data, so they are distinct classes.

#include <boost/mpl/deque.hpp>

#include "station/link/fixed_command.hpp"
#include "station/link/parameters.hpp"

namespace si {

namespace command_lists {

namespace mpl = boost::mpl;

// The empty list gives zero data bytes, and read_parameters accepts any received length for it
// because it returns before the length check.
typedef mpl::deque<> none;
// Widths 1+128+1 give 130 data bytes: one 128-byte block between two one-byte fields.
typedef mpl::deque<basic::cn, common::read_out_data, basic::cs> basic_card_5_data;
typedef mpl::deque<basic::cmd> basic_card_moved;
// Widths 1+1+1+2+1+2+1+2 give 11 data bytes; eight entries, within the ten that parameters_tuple
// allows.
typedef mpl::deque<basic::td, basic::cn, basic::sis, basic::sisn, basic::ql, common::t, common::tss,
                   basic::crc>
    basic_punch_record;
typedef mpl::deque<common::bn> block_request;
// Widths 1+1+128+1 give 131 bytes; the extra bn byte sits before the block.
typedef mpl::deque<basic::cn, common::bn, common::read_out_data, basic::cs> basic_card_6_block;
typedef mpl::deque<basic::ti, basic::tp, basic::cn, common::si> basic_card_6_inserted;
typedef mpl::deque<basic::m_s> basic_startup_request;
typedef mpl::deque<basic::cn, basic::m_s> basic_startup_answer;
typedef mpl::deque<extended::cn, common::read_out_data> extended_card_5_data;
// Widths 2+4+1+2+1+3 give 13 bytes; cn is two bytes here and mem three, against one-byte cn in the
// basic lists.
typedef mpl::deque<extended::cn, common::si, common::td, common::t, common::tss, extended::mem>
    extended_punch_record;
typedef mpl::deque<extended::cn, common::bn, common::read_out_data> extended_block;
typedef mpl::deque<extended::cn, common::si> card_notice;
typedef mpl::deque<extended::m_s> extended_startup_request;
typedef mpl::deque<extended::cn, extended::m_s> extended_startup_answer;

} // namespace command_lists

// Only ack and nak set the fixed flag and carry no data, so they travel as one raw byte; every
// other type, the empty 0x31 and 0xB1 requests included, is framed.
typedef fixed_command<0x06, command_lists::none, true> ack;
typedef fixed_command<0x15, command_lists::none, true> nak;
typedef fixed_command<0x31, command_lists::none, false> basic_card_5_request;
typedef fixed_command<0x31, command_lists::basic_card_5_data, false> basic_card_5_data;
typedef fixed_command<0x46, command_lists::basic_card_moved, false> basic_card_moved;
typedef fixed_command<0x53, command_lists::basic_punch_record, false> basic_punch_record;
typedef fixed_command<0x61, command_lists::block_request, false> basic_card_6_request;
typedef fixed_command<0x61, command_lists::basic_card_6_block, false> basic_card_6_block;
typedef fixed_command<0x66, command_lists::basic_card_6_inserted, false> basic_card_6_inserted;
typedef fixed_command<0x70, command_lists::basic_startup_request, false> basic_startup_request;
typedef fixed_command<0x70, command_lists::basic_startup_answer, false> basic_startup_answer;
typedef fixed_command<0xB1, command_lists::none, false> extended_card_5_request;
typedef fixed_command<0xB1, command_lists::extended_card_5_data, false> extended_card_5_data;
typedef fixed_command<0xD3, command_lists::extended_punch_record, false> extended_punch_record;
typedef fixed_command<0xE1, command_lists::block_request, false> extended_card_6_request;
typedef fixed_command<0xE1, command_lists::extended_block, false> extended_card_6_block;
// Four codes share the 6-byte card_notice list, so only the code tells these events apart.
typedef fixed_command<0xE5, command_lists::card_notice, false> card_5_inserted;
typedef fixed_command<0xE6, command_lists::card_notice, false> card_6_inserted;
typedef fixed_command<0xE7, command_lists::card_notice, false> card_removed;
typedef fixed_command<0xE8, command_lists::card_notice, false> card_8_inserted;
typedef fixed_command<0xEF, command_lists::block_request, false> card_8_request;
typedef fixed_command<0xEF, command_lists::extended_block, false> card_8_block;
typedef fixed_command<0xF0, command_lists::extended_startup_request, false> extended_startup_request;
typedef fixed_command<0xF0, command_lists::extended_startup_answer, false> extended_startup_answer;

} // namespace si

#endif
