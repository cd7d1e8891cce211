#ifndef TARNIK_STATION_READOUT_CARD_RECORD_HPP
#define TARNIK_STATION_READOUT_CARD_RECORD_HPP

// A card as read: the times are SI times, durations on the card's 12-hour
// clock; not_a_date_time stands for a time the card does not hold.

#include <vector>

#include <boost/cstdint.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace si {

struct punch_record
{
    punch_record() : code(0), time(boost::posix_time::not_a_date_time) {}

    boost::uint16_t code;
    boost::posix_time::time_duration time;
};

struct card_record
{
    card_record()
        : card_id(0), start_no(0), start_time(0, 0, 0), finish_time(0, 0, 0), check_time(0, 0, 0),
          clear_time(0, 0, 0), start_time_subsecond(false), finish_time_subsecond(false)
    {
    }

    boost::uint32_t card_id;
    boost::uint32_t start_no;
    boost::posix_time::time_duration start_time;
    boost::posix_time::time_duration finish_time;
    boost::posix_time::time_duration check_time;
    boost::posix_time::time_duration clear_time;
    std::vector<punch_record> punch_records;
    bool start_time_subsecond;
    bool finish_time_subsecond;
};

// The card's 16-bit seconds (0xEEEE: no time) plus a fraction in 1/256 s,
// cut down to whole milliseconds.
boost::posix_time::time_duration si_time_to_duration(unsigned seconds, int fraction);

// Start and finish records of the newer cards: a code with its top bit (512)
// set carries 1/256 s in its low byte; then `subsecond` is set.
boost::posix_time::time_duration subsecond_time(unsigned code, unsigned seconds, bool& subsecond);

} // namespace si

#endif
