/*
 * Builds the text lines for cards and station punch records and writes each to the output file
 * through write_line, which logs any line the file refuses. The write_* functions are what the
 * listeners call on the I/O thread, and the punch ones also log the record. Punch times come from
 * punch_record_time, and all times are printed by write_time.
 */
#include "app/output_lines.hpp"

#include <iomanip>
#include <sstream>

#include <boost/cstdint.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"
#include "log/time_text.hpp"
#include "log/whole_text.hpp"

namespace {

// The time writer leaves '0' as fill, so every padded number sets blanks.
template <typename N>
void padded(std::ostream& out, N number, int width)
{
    // setw holds for the next item only while setfill stays set, so each call sets both.
    out << std::setfill(' ') << std::setw(width) << number;
}

void write_line(std::fstream& output, const std::string& line)
{
    // An empty result from write_whole means the line went out. Any other result logs the line,
    // without its added line end.
    if (write_whole(output, line + "\n").empty())
        return;
    boost::lock_guard<boost::recursive_mutex> whole(app_log.mutex());
    app_log << "Output write failed: " << line << std::endl;
}

boost::posix_time::time_duration extended_time(const si::extended_punch_record& record)
{
    return punch_record_time(boost::tuples::get<3>(record).value, boost::tuples::get<4>(record).value);
}

boost::posix_time::time_duration basic_time(const si::basic_punch_record& record)
{
    return punch_record_time(boost::tuples::get<5>(record).value, boost::tuples::get<6>(record).value);
}

// The high part times 65536 plus the low part: a high part 1 and a low part 4464 give 70000.
boost::uint32_t basic_card_number(const si::basic_punch_record& record)
{
    return boost::uint32_t(boost::tuples::get<2>(record).value) * 65536u + boost::tuples::get<3>(record).value;
}

// The card number is right-aligned in 8 columns and the station in 4. For example, 70000 and 31
// give "   70000:  31/" before the time.
std::string punch_line(boost::uint32_t card_number, unsigned station,
                       const boost::posix_time::time_duration& time)
{
    std::ostringstream line;
    padded(line, card_number, 8);
    line << ":";
    padded(line, station, 4);
    line << "/";
    write_time(line, time, true);
    return line.str();
}

} // namespace

boost::shared_ptr<std::fstream> open_output_file(const std::string& path)
{
    boost::shared_ptr<std::fstream> file(new std::fstream);
    // Append is tried first so earlier lines are kept, then trunc. The pointer is emptied only
    // when both fail.
    if (!open_for_whole_text(*file, path, std::ios::app) && !open_for_whole_text(*file, path, std::ios::trunc))
        file.reset();
    return file;
}

boost::posix_time::time_duration punch_record_time(unsigned t, unsigned tss)
{
    // t * 1000 * 1000 passes 32 bits from t = 4295 s on.
    boost::int64_t milliseconds = boost::int64_t(t) * 1000 + (boost::int64_t(tss) * 1000 >> 8);
    // tss counts 1/256 s and is cut down to whole ms. t = 10 with tss = 128 gives 10000 + (128000
    // >> 8) = 10500 ms, and tss = 1 adds 3 ms, not 3.9.
    return boost::posix_time::microseconds(milliseconds * 1000);
}

std::string card_line(const si::card_record& card)
{
    std::ostringstream line;
    padded(line, card.card_id, 8);
    line << ": C/";
    write_time(line, card.check_time, false);
    line << " S/";
    write_time(line, card.start_time, card.start_time_subsecond);
    line << " F/";
    write_time(line, card.finish_time, card.finish_time_subsecond);
    line << " ";
    // The punch count, padded to 3, comes before the punches, each written as code/time.
    padded(line, card.punch_records.size(), 3);
    for (const si::punch_record& punch : card.punch_records) {
        line << " ";
        padded(line, punch.code, 3);
        line << "/";
        write_time(line, punch.time, false);
    }
    return line.str();
}

std::string extended_punch_line(const si::extended_punch_record& record)
{
    return punch_line(boost::tuples::get<1>(record).value, boost::tuples::get<0>(record).value,
                      extended_time(record));
}

std::string basic_punch_line(const si::basic_punch_record& record)
{
    return punch_line(basic_card_number(record), boost::tuples::get<1>(record).value, basic_time(record));
}

void write_card_line(boost::shared_ptr<std::fstream> output, boost::shared_ptr<si::card_record> card)
{
    write_line(*output, card_line(*card));
}

void write_extended_punch_line(boost::shared_ptr<std::fstream> output,
                               boost::shared_ptr<si::extended_punch_record> record)
{
    write_line(*output, extended_punch_line(*record));
    // The file gets the line first, then the log gets its own record line under the log's lock.
    log_extended_punch_record(record);
}

void write_basic_punch_line(boost::shared_ptr<std::fstream> output,
                            boost::shared_ptr<si::basic_punch_record> record)
{
    write_line(*output, basic_punch_line(*record));
    log_basic_punch_record(record);
}

void log_extended_punch_record(boost::shared_ptr<si::extended_punch_record> record)
{
    boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
    app_log << "record arrived: " << unsigned(boost::tuples::get<1>(*record).value) << " ";
    write_time(app_log, extended_time(*record), true);
    app_log << std::endl;
}

void log_basic_punch_record(boost::shared_ptr<si::basic_punch_record> record)
{
    boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
    app_log << "record arrived: " << unsigned(basic_card_number(*record)) << " serie: "
            << unsigned(boost::tuples::get<2>(*record).value) << " ";
    write_time(app_log, basic_time(*record), true);
    app_log << std::endl;
}
