#ifndef TARNIK_LOG_LOCAL_TIME_STAMP_HPP
#define TARNIK_LOG_LOCAL_TIME_STAMP_HPP

#include <string>

// The local time to the second, as the log file's opening and closing lines
// show it ("2026-Mar-07 09:05:00"). Throws std::runtime_error when the local
// time cannot be converted, and the date library's own error for a date out
// of its range.
std::string local_time_stamp();

#endif
