#include "log/time_text.hpp"

#include <iomanip>

#include <boost/cstdint.hpp>

namespace {

// One body for a plain stream and for the log, which forwards every piece
// to its file and to the console.
template <typename Out>
void write_time_pieces(Out& out, const boost::posix_time::time_duration& time, bool with_ms)
{
    if (time.is_special()) {
        out << "No time ";
        return;
    }
    boost::int64_t ticks = time.total_microseconds();
    if (ticks < 0) {
        // Never produced by the cards; keeps the fields from turning negative.
        out << "-";
        ticks = -ticks;
    }
    out << std::setfill('0') << std::dec;
    out << std::setw(2) << ticks / 3600000000LL;
    out << ":" << std::setw(2) << ticks / 60000000LL % 60;
    out << ":" << std::setw(2) << ticks / 1000000LL % 60;
    if (with_ms)
        out << "." << std::setw(3) << ticks / 1000LL % 1000;
}

} // namespace

void write_time(std::ostream& out, const boost::posix_time::time_duration& time, bool with_ms)
{
    write_time_pieces(out, time, with_ms);
}

void write_time(log_stream& log, const boost::posix_time::time_duration& time, bool with_ms)
{
    // Keeps another thread's message out of the middle of the time.
    boost::lock_guard<boost::recursive_mutex> guard(log.mutex());
    write_time_pieces(log, time, with_ms);
}

void log_time(const boost::posix_time::time_duration& time, bool with_ms)
{
    write_time(app_log, time, with_ms);
}
