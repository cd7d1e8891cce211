#include "log/log_stream.hpp"

#include <ctime>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "app/identity.hpp"

namespace {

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
    boost::gregorian::date day(static_cast<unsigned short>(fields.tm_year + 1900),
                               static_cast<unsigned short>(fields.tm_mon + 1),
                               static_cast<unsigned short>(fields.tm_mday));
    boost::posix_time::time_duration time_of_day(fields.tm_hour, fields.tm_min, fields.tm_sec);
    return boost::posix_time::to_simple_string(boost::posix_time::ptime(day, time_of_day));
}

} // namespace

log_stream::log_stream() : file_open(false) {}

bool log_stream::open(const std::string& path)
{
    boost::lock_guard<boost::recursive_mutex> guard(lock);
    file.open(path.c_str(), std::ios::out | std::ios::app);
    file_open = !file.fail();
    if (!file_open)
        return false;
    file << "=== " << program_name << " " << program_version << " - log init - "
         << local_time_stamp() << " ===" << std::endl;
    return true;
}

log_stream::~log_stream()
{
    if (!file_open)
        return;
    // Runs at process exit: nothing can report a failure any more, so a
    // closing line without its time stamp beats no closing line at all.
    try {
        boost::lock_guard<boost::recursive_mutex> guard(lock);
        std::string stamp;
        try {
            stamp = " - log stop - " + local_time_stamp();
        } catch (...) {
            stamp = " - log stop";
        }
        file << "=== " << program_name << " " << program_version << stamp << " ===" << std::endl;
        file.close();
    } catch (...) {
    }
}
