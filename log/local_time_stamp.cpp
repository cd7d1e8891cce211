/*
 * Reads the calendar time once, converts it to local fields with each platform's reentrant
 * conversion, and has Boost format them as a date and time.
 */
#include "log/local_time_stamp.hpp"

#include <ctime>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

std::string local_time_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm fields;
#if defined(_WIN32)
    if (localtime_s(&fields, &now) != 0)
        throw std::runtime_error("could not convert calendar time to local time");
#else
    if (localtime_r(&now, &fields) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");
#endif
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 126 and tm_mon 2 give 2026 and March.
    boost::gregorian::date day(static_cast<unsigned short>(fields.tm_year + 1900),
                               static_cast<unsigned short>(fields.tm_mon + 1),
                               static_cast<unsigned short>(fields.tm_mday));
    boost::posix_time::time_duration time_of_day(fields.tm_hour, fields.tm_min, fields.tm_sec);
    return boost::posix_time::to_simple_string(boost::posix_time::ptime(day, time_of_day));
}
