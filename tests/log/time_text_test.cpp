/*
 * Tests write_time and log_time, which write a time_duration as hours:minutes:seconds, optionally
 * with milliseconds, or "No time " for a missing or infinite value. One table of cases is checked
 * in an ostringstream, on the console of the global app_log, and through a log_stream on both file
 * and console. Before each write the target stream is set to hex with a '*' fill, so the expected
 * texts show that the writer ignores the caller's format. The fixture captures the console for
 * every test.
 */
#include "log/time_text.hpp"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "console_capture.hpp"

namespace {

using namespace boost::posix_time;

struct time_case
{
    const char* what;
    time_duration time;
    bool with_ms;
    std::string expected;
};

// Hours do not wrap at 24 and may take three digits; 65535 seconds are 18 h 12 min 15 s; 1999
// microseconds give 001 milliseconds, cut, not rounded; a negative time gets one leading '-' with
// positive fields.
const time_case time_cases[] = {
    {"missing time", not_a_date_time, false, "No time "},
    {"missing time ignores the millisecond switch", not_a_date_time, true, "No time "},
    {"zero", seconds(0), false, "00:00:00"},
    {"zero with ms", seconds(0), true, "00:00:00.000"},
    {"fields", hours(1) + minutes(2) + seconds(3) + milliseconds(4), false, "01:02:03"},
    {"fields with ms", hours(1) + minutes(2) + seconds(3) + milliseconds(4), true, "01:02:03.004"},
    {"three milliseconds zero-filled", hours(1) + milliseconds(3), true, "01:00:00.003"},
    {"16-bit seconds maximum", seconds(65535), false, "18:12:15"},
    {"hours beyond a day", hours(25), false, "25:00:00"},
    {"hours take three digits", hours(100), false, "100:00:00"},
    {"microseconds are cut", microseconds(1999), true, "00:00:00.001"},
    {"negative keeps its fields positive", -(hours(1) + minutes(2) + seconds(3)), true, "-01:02:03.000"},
    {"infinite is no time either", pos_infin, true, "No time "},
    {"last millisecond of an hour", minutes(59) + seconds(59) + milliseconds(999), true, "00:59:59.999"},
};

std::string stream_text(const time_case& c)
{
    std::ostringstream out;
    // A caller's fill and base must not reach the time.
    out << std::hex << std::setfill('*');
    write_time(out, c.time, c.with_ms);
    return out.str();
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path.c_str());
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class time_text : public ::testing::Test
{
protected:
    console_capture console;
};

TEST_F(time_text, stream_writer)
{
    for (const time_case& c : time_cases)
        EXPECT_EQ(c.expected, stream_text(c)) << c.what;
}

TEST_F(time_text, log_time_writes_the_same_text_to_the_console)
{
    for (const time_case& c : time_cases) {
        // Clearing makes each case compare only its own output.
        console.clear();
        std::hex(app_log.console_format());
        app_log.console_format().fill('*');
        log_time(c.time, c.with_ms);
        // log_time writes no line end, so the flush is what brings its text to the console.
        app_log << std::flush;
        EXPECT_EQ(c.expected, console.text()) << c.what;
    }
}

TEST_F(time_text, log_writer_gives_file_and_console_the_same_text)
{
    const std::string path = ::testing::TempDir() + "time_text_test.log";
    std::remove(path.c_str());
    {
        log_stream log;
        ASSERT_TRUE(log.open(path));
        std::hex(log.file_format());
        log.file_format().fill('*');
        // Size after the opening line; each case compares only what it appended, then moves this
        // mark forward.
        std::string::size_type file_before = file_text(path).size();
        for (const time_case& c : time_cases) {
            console.clear();
            write_time(log, c.time, c.with_ms);
            log << std::endl;
            std::string file = file_text(path);
            EXPECT_EQ(c.expected + "\n", file.substr(file_before)) << c.what;
            EXPECT_EQ(c.expected + "\n", console.text()) << c.what;
            file_before = file.size();
        }
    }
    std::remove(path.c_str());
}

TEST_F(time_text, log_writer_without_file_writes_the_console_only)
{
    log_stream log;
    // The log is never opened, so the time reaches the console only, after the flush.
    write_time(log, hours(1) + milliseconds(3), true);
    log << std::flush;
    EXPECT_EQ("01:00:00.003", console.text());
    EXPECT_FALSE(log.file.is_open());
}

} // namespace
