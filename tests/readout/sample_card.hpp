/*
 * Builds the fixed punch and card records that the printout tests use: a card with check, start
 * and finish times, no clear time, and two timed punches in rising code order.
 */
#ifndef TARNIK_TESTS_READOUT_SAMPLE_CARD_HPP
#define TARNIK_TESTS_READOUT_SAMPLE_CARD_HPP

// A decoded card to print and write: two timed punches, no clear time.

#include "station/readout/card_record.hpp"

inline si::punch_record sample_punch(unsigned code, const boost::posix_time::time_duration& time)
{
    si::punch_record p;
    p.code = static_cast<boost::uint16_t>(code);
    p.time = time;
    return p;
}

inline si::card_record sample_card()
{
    using namespace boost::posix_time;
    si::card_record card;
    card.card_id = 2003456;
    card.start_no = 17;
    card.check_time = hours(9) + minutes(59);
    card.start_time = hours(10);
    card.finish_time = hours(10) + minutes(30) + seconds(2);
    // Set to missing on purpose: a default record's clear time is zero, which prints as 00:00:00
    // rather than "No time ".
    card.clear_time = not_a_date_time;
    card.punch_records = {sample_punch(31, hours(10) + seconds(5)),
                          sample_punch(100, hours(10) + minutes(2) + seconds(17))};
    return card;
}

#endif
