/*
 * Names every response type the link registers, by the commands each awaits and how long it stays
 * registered. The startup and card-read responses are one-shot and list their answer first, then
 * the refusal. Detection and punch records are permanent. The order inside each deque is the order
 * in which the alternatives are tried.
 */
#ifndef TARNIK_STATION_LINK_RESPONSES_HPP
#define TARNIK_STATION_LINK_RESPONSES_HPP

// Every response the system registers, one per awaited set of answers.

#include <boost/mpl/deque.hpp>

#include "station/link/commands.hpp"
#include "station/link/response.hpp"

namespace si {

typedef response<boost::mpl::deque<basic_startup_answer, nak>, response_live_control::one_shot, void>
    basic_startup_response;
typedef response<boost::mpl::deque<extended_startup_answer, nak>, response_live_control::one_shot, void>
    extended_startup_response;
// Accepting card_removed also counts as the one answer, so a card pulled out during a read ends
// this response just as its data or a refusal would.
typedef response<boost::mpl::deque<extended_card_5_data, card_removed, nak>, response_live_control::one_shot,
                 void>
    extended_card_5_read_response;
typedef response<boost::mpl::deque<extended_card_6_block, card_removed, nak>, response_live_control::one_shot,
                 void>
    extended_card_6_read_response;
typedef response<boost::mpl::deque<card_8_block, card_removed, nak>, response_live_control::one_shot, void>
    card_8_read_response;
typedef response<boost::mpl::deque<basic_card_5_data, basic_card_moved, nak>, response_live_control::one_shot,
                 void>
    basic_card_5_read_response;
typedef response<boost::mpl::deque<basic_card_6_block, basic_card_moved, nak>, response_live_control::one_shot,
                 void>
    basic_card_6_read_response;
typedef response<boost::mpl::deque<card_5_inserted, card_6_inserted, card_8_inserted, card_removed,
                                   basic_card_moved, basic_card_6_inserted>,
                 response_live_control::permanent, void>
    detection_response;
// The extended record is tried before the basic one; a command that matches neither is left for
// the next response.
typedef response<boost::mpl::deque<extended_punch_record, basic_punch_record>, response_live_control::permanent,
                 void>
    punch_record_response;

} // namespace si

#endif
