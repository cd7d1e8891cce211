/*
 * Turns a card's seconds and a 1/256 s fraction into a duration; subsecond_time takes that
 * fraction from the low byte of a code.
 */
#include "station/readout/card_record.hpp"

namespace si {

boost::posix_time::time_duration si_time_to_duration(unsigned seconds, int fraction)
{
    if ((seconds & 0xFFFFu) == 0xEEEEu)
        return boost::posix_time::not_a_date_time;
    // Fraction 128 gives 128000 >> 8 = 500 ms; fraction 255 gives 996 ms.
    boost::int64_t milliseconds = boost::int64_t(seconds) * 1000 + ((fraction * 1000) >> 8);
    return boost::posix_time::microseconds(milliseconds * 1000);
}

boost::posix_time::time_duration subsecond_time(unsigned code, unsigned seconds, bool& subsecond)
{
    int fraction = 0;
    if (code >= 512) {
        fraction = int(code & 0xFFu);
        subsecond = true;
    }
    return si_time_to_duration(seconds, fraction);
}

} // namespace si
