/*
 * Tests the output lines. The writers put text into the file from open_output_file and log punches
 * to the console, while card_line and extended_punch_line give the text alone. Failure paths use
 * /dev/full, a file size limit, a renamed file and a streambuf that refuses bytes. In each one a
 * line must be either whole in the file or reported after 'Output write failed: ', and later lines
 * must still go out.
 */
#include "app/output_lines.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "file_size_limit.hpp"
#include "readout/sample_card.hpp"

namespace {

using namespace boost::posix_time;

// Fills tuple elements 0, 1, 3 and 4 from cn, si, t and tss, cut to their field widths; element 2
// keeps its default.
boost::shared_ptr<si::extended_punch_record> extended_record(unsigned cn, unsigned si, unsigned t, unsigned tss)
{
    boost::shared_ptr<si::extended_punch_record> record = boost::make_shared<si::extended_punch_record>();
    boost::tuples::get<0>(*record).value = static_cast<boost::uint16_t>(cn);
    boost::tuples::get<1>(*record).value = si;
    boost::tuples::get<3>(*record).value = static_cast<boost::uint16_t>(t);
    boost::tuples::get<4>(*record).value = static_cast<boost::uint8_t>(tss);
    return record;
}

// Fills elements 1, 2, 3, 5 and 6. The expected lines join sis and sisn as sis × 65536 + sisn, so
// 1 and 2 give 65538.
boost::shared_ptr<si::basic_punch_record> basic_record(unsigned cn, unsigned sis, unsigned sisn, unsigned t,
                                                      unsigned tss)
{
    boost::shared_ptr<si::basic_punch_record> record = boost::make_shared<si::basic_punch_record>();
    boost::tuples::get<1>(*record).value = static_cast<boost::uint8_t>(cn);
    boost::tuples::get<2>(*record).value = static_cast<boost::uint8_t>(sis);
    boost::tuples::get<3>(*record).value = static_cast<boost::uint16_t>(sisn);
    boost::tuples::get<5>(*record).value = static_cast<boost::uint16_t>(t);
    boost::tuples::get<6>(*record).value = static_cast<boost::uint8_t>(tss);
    return record;
}

// An output file in the test's temporary folder, read back whole.
class output_lines : public ::testing::Test
{
protected:
    // Removes any file left from an earlier run before opening, so each test starts with an empty
    // file; the destructor removes it again.
    output_lines() : path(::testing::TempDir() + "output_lines_test.txt")
    {
        std::remove(path.c_str());
        output = open_output_file(path);
    }
    ~output_lines() override { std::remove(path.c_str()); }

    // Reads through a separate stream, so it sees only what output has already flushed.
    std::string file_text() const
    {
        std::ifstream in(path.c_str());
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    console_capture console;
    std::string path;
    boost::shared_ptr<std::fstream> output;
};

struct card_line_case
{
    const char* what;
    si::card_record card;
    std::string expected;
};

std::vector<card_line_case> card_line_cases()
{
    std::vector<card_line_case> cases;
    cases.push_back({"card with punches", sample_card(),
                     " 2003456: C/09:59:00 S/10:00:00 F/10:30:02   2  31/10:00:05 100/10:02:17\n"});

    si::card_record no_punches = sample_card();
    no_punches.punch_records.clear();
    cases.push_back({"no punches", no_punches, " 2003456: C/09:59:00 S/10:00:00 F/10:30:02   0\n"});

    si::card_record no_check = sample_card();
    // A missing time prints as 'No time', and 65535 s prints as 18:12:15.
    no_check.check_time = not_a_date_time;
    no_check.punch_records = {sample_punch(5, not_a_date_time), sample_punch(1023, seconds(65535))};
    cases.push_back({"missing check time and an untimed punch", no_check,
                     " 2003456: C/No time  S/10:00:00 F/10:30:02   2   5/No time  1023/18:12:15\n"});

    si::card_record subsecond = sample_card();
    subsecond.card_id = 123456789;
    // Check and punch times drop their fractions, while start and finish show milliseconds only
    // when their flags are set.
    subsecond.check_time = hours(9) + milliseconds(996);
    subsecond.start_time = hours(10) + milliseconds(500);
    subsecond.start_time_subsecond = true;
    subsecond.finish_time = hours(11) + milliseconds(3);
    subsecond.finish_time_subsecond = true;
    subsecond.punch_records.resize(1);
    subsecond.punch_records[0] = sample_punch(40, hours(10) + minutes(1) + milliseconds(250));
    cases.push_back({"sub-second start and finish, nine-digit card", subsecond,
                     "123456789: C/09:00:00 S/10:00:00.500 F/11:00:00.003   1  40/10:01:00\n"});

    si::card_record unflagged = sample_card();
    unflagged.start_time = hours(10) + milliseconds(500);
    unflagged.finish_time = hours(11) + milliseconds(500);
    unflagged.finish_time_subsecond = false;
    unflagged.punch_records.clear();
    cases.push_back({"fractions without their flags are not shown", unflagged,
                     " 2003456: C/09:59:00 S/10:00:00 F/11:00:00   0\n"});

    si::card_record many = sample_card();
    // With 1000 punches the count takes four places and widens the line, and every punch still
    // follows it.
    many.punch_records.assign(1000, sample_punch(31, seconds(1)));
    std::string many_line = " 2003456: C/09:59:00 S/10:00:00 F/10:30:02 1000";
    for (int i = 0; i < 1000; ++i)
        many_line += "  31/00:00:01";
    cases.push_back({"a count wider than its field", many, many_line + "\n"});
    return cases;
}

TEST_F(output_lines, card_lines)
{
    std::string expected;
    for (const card_line_case& c : card_line_cases()) {
        write_card_line(output, boost::make_shared<si::card_record>(c.card));
        expected += c.expected;
        // Both the writer and card_line are checked for each case, and the file must hold all the
        // lines in order.
        EXPECT_EQ(c.expected, card_line(c.card) + "\n") << c.what;
    }
    // Each line is flushed as it is written, before the file is closed.
    EXPECT_EQ(expected, file_text());
    // Card lines log nothing to the console, unlike punch lines.
    EXPECT_EQ("", console.text());
}

struct extended_case
{
    const char* what;
    unsigned cn, si, t, tss;
    std::string line;
    std::string log;
};

// Extended times always show milliseconds. 0xEEEE is printed as an ordinary time (61166 s =
// 16:59:26), unlike in si_time_to_duration. 4295 s is 4,295,000,000 µs, past 2^32, and fraction 1
// gives 1000 >> 8 = 3 ms.
const extended_case extended_cases[] = {
    {"half a second", 42, 513, 300, 128, "     513:  42/00:05:00.500\n", "record arrived: 513 00:05:00.500\n"},
    {"no fraction still shows milliseconds", 31, 2003456, 36000, 0, " 2003456:  31/10:00:00.000\n",
     "record arrived: 2003456 10:00:00.000\n"},
    {"largest time and fraction", 1023, 7, 65535, 255, "       7:1023/18:12:15.996\n",
     "record arrived: 7 18:12:15.996\n"},
    {"past 32 bits of microseconds", 5, 1, 4295, 1, "       1:   5/01:11:35.003\n",
     "record arrived: 1 01:11:35.003\n"},
    {"0xEEEE is a time here", 5, 1, 0xEEEE, 0, "       1:   5/16:59:26.000\n", "record arrived: 1 16:59:26.000\n"},
    {"wide card and station codes", 65535, 4294967295u, 0, 0, "4294967295:65535/00:00:00.000\n",
     "record arrived: 4294967295 00:00:00.000\n"},
};

TEST_F(output_lines, extended_punch_lines_and_log_lines)
{
    std::string lines, logs;
    for (const extended_case& c : extended_cases) {
        write_extended_punch_line(output, extended_record(c.cn, c.si, c.t, c.tss));
        lines += c.line;
        logs += c.log;
    }
    EXPECT_EQ(lines, file_text());
    EXPECT_EQ(logs, console.text());
}

struct basic_case
{
    const char* what;
    unsigned cn, sis, sisn, t, tss;
    std::string line;
    std::string log;
};

// 255 and 65535 give 255 × 65536 + 65535 = 16777215; the log line adds the series after 'serie:'.
const basic_case basic_cases[] = {
    {"series joins the number", 7, 1, 2, 300, 128, "   65538:   7/00:05:00.500\n",
     "record arrived: 65538 serie: 1 00:05:00.500\n"},
    {"series 0", 31, 0, 12345, 36000, 0, "   12345:  31/10:00:00.000\n",
     "record arrived: 12345 serie: 0 10:00:00.000\n"},
    {"largest parts", 255, 255, 65535, 65535, 255, "16777215: 255/18:12:15.996\n",
     "record arrived: 16777215 serie: 255 18:12:15.996\n"},
};

TEST_F(output_lines, basic_punch_lines_and_log_lines)
{
    std::string lines, logs;
    for (const basic_case& c : basic_cases) {
        write_basic_punch_line(output, basic_record(c.cn, c.sis, c.sisn, c.t, c.tss));
        lines += c.line;
        logs += c.log;
    }
    EXPECT_EQ(lines, file_text());
    EXPECT_EQ(logs, console.text());
}

TEST_F(output_lines, full_device_logs_every_line_it_cannot_take)
{
    // /dev/full opens but refuses every write, so each line is reported with its own text, and the
    // punch is still logged as arrived.
    output = open_output_file("/dev/full");
    ASSERT_TRUE(output && output->is_open());
    si::card_record card = sample_card();
    write_card_line(output, boost::make_shared<si::card_record>(card));
    write_extended_punch_line(output, extended_record(42, 513, 300, 128));
    EXPECT_EQ("Output write failed:  2003456: C/09:59:00 S/10:00:00 F/10:30:02   2  31/10:00:05 100/10:02:17\n"
              "Output write failed:      513:  42/00:05:00.500\n"
              "record arrived: 513 00:05:00.500\n",
              console.text());
    // The writer leaves the stream good after a failure, so later writes are still tried.
    EXPECT_TRUE(output->good());
}

// A disk that takes `room` more bytes, then refuses until space comes back:
// every line is in the file whole and once, or reported, never both.
TEST_F(output_lines, a_filling_file_holds_whole_lines_and_reports_exactly_the_others)
{
    struct room_case
    {
        const char* what;
        rlim_t room;
        int lines_taken;
    };
    // The lines here all have this length, because card numbers 1000 to 1006 all have four digits.
    const std::string::size_type line_size = extended_punch_line(*extended_record(42, 1000, 300, 128)).size() + 1;
    // A room of 10 is less than one line, so no line fits; 2 × line_size − 1 lets one line in and
    // refuses the next whole.
    const room_case cases[] = {
        {"no room", 0, 0},
        {"room ends inside a line", 10, 0},
        {"room ends at a line end", line_size, 1},
        {"room ends a byte before the second line's end", 2 * line_size - 1, 1},
        {"room for two lines", 2 * line_size, 2},
    };
    const int full_lines = 4;
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        output = open_output_file(path);
        console.clear();
        std::string expected_file, expected_console;
        int card = 1000;
        // Each line is expected in the file or on the console, depending on whether it should fit;
        // the arrival log line is expected either way.
        auto write = [&](bool fits) {
            const boost::shared_ptr<si::extended_punch_record> record = extended_record(42, card++, 300, 128);
            const std::string line = extended_punch_line(*record);
            write_extended_punch_line(output, record);
            (fits ? expected_file : expected_console) += (fits ? "" : "Output write failed: ") + line + "\n";
            expected_console += "record arrived: " + std::to_string(card - 1) + " 00:05:00.500\n";
        };
        write(true);
        {
            // The limit lasts only for this scope; the two writes after it must go in whole,
            // showing that the writer recovers.
            file_size_limit disk(path, c.room);
            for (int i = 0; i < full_lines; ++i)
                write(i < c.lines_taken);
        }
        write(true);
        write(true);
        EXPECT_EQ(expected_file, file_text());
        EXPECT_EQ(expected_console, console.text());
    }
}

// The output file renamed while it is open and a new file put under its
// name, then the disk fills: the renamed file holds whole lines only, and the
// new file stays as it was put.
TEST_F(output_lines, a_file_renamed_while_open_keeps_whole_lines_and_the_new_file_is_left_alone)
{
    const std::string aside = path + ".old";
    const std::string newcomer = "someone else's punches, put where the old file was\n";
    std::remove(aside.c_str());
    const boost::shared_ptr<si::extended_punch_record> first = extended_record(42, 1000, 300, 128);
    const boost::shared_ptr<si::extended_punch_record> cut = extended_record(42, 1001, 300, 128);
    const boost::shared_ptr<si::extended_punch_record> last = extended_record(42, 1002, 300, 128);
    write_extended_punch_line(output, first);
    ASSERT_EQ(0, std::rename(path.c_str(), aside.c_str()));
    // A new file now has the old name, while the open stream still writes to the renamed one, so
    // the new file must stay as it was put.
    std::ofstream(path.c_str()) << newcomer;
    {
        // Ten bytes are too few for a line, so cut is refused, and the check below shows that none
        // of it reached the file.
        file_size_limit disk(aside, 10);
        write_extended_punch_line(output, cut);
    }
    write_extended_punch_line(output, last);

    EXPECT_EQ(newcomer, file_text());
    std::ifstream in(aside.c_str());
    std::stringstream renamed;
    renamed << in.rdbuf();
    EXPECT_EQ(extended_punch_line(*first) + "\n" + extended_punch_line(*last) + "\n", renamed.str());
    std::remove(aside.c_str());
}

// Refuses every byte while `full` is set, then takes them.
class filling_sink : public std::streambuf
{
public:
    // With no put area set, every character reaches overflow, so full decides byte by byte.
    bool full = true;
    std::string taken;

protected:
    int_type overflow(int_type c) override
    {
        if (full || traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::eof();
        taken += traits_type::to_char_type(c);
        return c;
    }
};

TEST_F(output_lines, the_line_after_a_failed_one_is_written)
{
    filling_sink sink;
    // Swaps the stream's buffer for the sink through its std::ios base, and resets it to null
    // afterwards, so the fstream never writes to the sink after it is gone.
    static_cast<std::ios&>(*output).rdbuf(&sink);
    write_basic_punch_line(output, basic_record(7, 1, 2, 300, 128));
    sink.full = false;
    write_basic_punch_line(output, basic_record(31, 0, 12345, 36000, 0));
    static_cast<std::ios&>(*output).rdbuf(nullptr);

    // The refused line leaves nothing in the sink, and the next line is written whole.
    EXPECT_EQ("   12345:  31/10:00:00.000\n", sink.taken);
    EXPECT_EQ("Output write failed:    65538:   7/00:05:00.500\n"
              "record arrived: 65538 serie: 1 00:05:00.500\n"
              "record arrived: 12345 serie: 0 10:00:00.000\n",
              console.text());
}

} // namespace
