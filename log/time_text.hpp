#ifndef TARNIK_LOG_TIME_TEXT_HPP
#define TARNIK_LOG_TIME_TEXT_HPP

// Times of day as HH:MM:SS[.mmm], or "No time " for a missing time. Hours
// are not folded into a day: card clocks and punch records can exceed 24 h.
// The writers leave '0' as the fill character of the streams they used.

#include <ostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "log/log_stream.hpp"

void write_time(std::ostream& out, const boost::posix_time::time_duration& time, bool with_ms);
void write_time(log_stream& log, const boost::posix_time::time_duration& time, bool with_ms);

// write_time on app_log.
void log_time(const boost::posix_time::time_duration& time, bool with_ms);

#endif
