/*
 * Checks the text that a decoded card record prints to the console and to the open log file. Each
 * case pairs a record, mostly built from the sample card, with the whole expected printout, which
 * a fixed-label helper assembles. The console capture is cleared before each print, so only that
 * card's text is compared. The second test opens the application log in a temporary file and
 * prints the sample card. It then skips the file's first line and expects the rest to match both
 * the console text and the first case's text.
 */
#include "station/readout/card_printout.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "readout/sample_card.hpp"
#include "log/log_stream.hpp"

namespace {

using namespace boost::posix_time;

// The labels are fixed; the test cases give the values after them.
std::string printout(const std::string& id, const std::string& start_no, const std::string& start,
                     const std::string& finish, const std::string& check, const std::string& clear,
                     const std::string& punches)
{
    // Each value ends its own line, and the punch list follows the last label on the next line.
    // The text always ends with one more newline, so an empty punch list leaves a blank final
    // line.
    return "Card id: \t" + id + "\nStart no: \t" + start_no + "\nStart time: \t" + start +
           "\nFinish time: \t" + finish + "\nCheck time: \t" + check + "\nClear time: \t" + clear +
           "\nPunch recods: \t\n" + punches + "\n";
}

struct printout_case
{
    const char* what;
    si::card_record card;
    std::string expected;
};

std::vector<printout_case> printout_cases()
{
    std::vector<printout_case> cases;

    // A missing clear time prints as "No time " with its trailing space. Each punch prints as its
    // code padded to three places, a slash, its time and a space, then a tab.
    cases.push_back({"card with punches", sample_card(),
                     printout("2003456", "17", "10:00:00", "10:30:02", "09:59:00", "No time ",
                              " 31/10:00:05 \t100/10:02:17 \t")});

    si::card_record no_punches = sample_card();
    no_punches.punch_records.clear();
    no_punches.check_time = not_a_date_time;
    // The 700 ms are dropped from the printed clear time, because that time has no sub-second
    // flag.
    no_punches.clear_time = hours(9) + minutes(58) + milliseconds(700);
    cases.push_back({"no punches, missing check time, clear time without ms", no_punches,
                     printout("2003456", "17", "10:00:00", "10:30:02", "No time ", "09:58:00", "")});

    si::card_record subsecond = sample_card();
    subsecond.card_id = 123456789;
    subsecond.start_time = hours(10) + milliseconds(500);
    subsecond.start_time_subsecond = true;
    subsecond.finish_time = hours(11) + milliseconds(3);
    subsecond.finish_time_subsecond = true;
    // The check time has no flag either, so its 996 ms vanish, while the flagged start and finish
    // times keep three fractional digits.
    subsecond.check_time = hours(9) + milliseconds(996);
    // Code 1023 is wider than the padding and prints in full, 65535 s prints as 18:12:15, and an
    // untimed punch prints "No time ".
    subsecond.punch_records = {sample_punch(5, not_a_date_time), sample_punch(1023, seconds(65535)), sample_punch(7, seconds(0))};
    cases.push_back({"sub-second start and finish, nine digits, untimed and wide codes", subsecond,
                     printout("123456789", "17", "10:00:00.500", "11:00:00.003", "09:00:00", "No time ",
                              "  5/No time  \t1023/18:12:15 \t  7/00:00:00 \t")});

    si::card_record fraction_unflagged = sample_card();
    fraction_unflagged.start_time = hours(10) + milliseconds(500);
    fraction_unflagged.punch_records.clear();
    cases.push_back({"a fraction without its flag is not shown", fraction_unflagged,
                     printout("2003456", "17", "10:00:00", "10:30:02", "09:59:00", "No time ", "")});

    // A default record prints every number as 0 and every time as 00:00:00, because its times are
    // zero rather than missing.
    cases.push_back({"record no decoder filled", si::card_record(),
                     printout("0", "0", "00:00:00", "00:00:00", "00:00:00", "00:00:00", "")});
    return cases;
}

class card_printout : public ::testing::Test
{
protected:
    console_capture console;
};

TEST_F(card_printout, prints_whole_card)
{
    for (const printout_case& c : printout_cases()) {
        console.clear();
        log_card_record(c.card);
        EXPECT_EQ(c.expected, console.text()) << c.what;
    }
}

TEST_F(card_printout, log_file_receives_the_console_text)
{
    const std::string path = ::testing::TempDir() + "card_printout_test.log";
    // Removed first, so text left by an earlier run cannot come before this run's printout.
    std::remove(path.c_str());
    ASSERT_TRUE(app_log.open(path));
    log_card_record(sample_card());
    std::ifstream in(path.c_str());
    std::string opening;
    // The first line holds whatever the log writes when it opens, so only the text after it is
    // compared.
    std::getline(in, opening);
    std::stringstream rest;
    rest << in.rdbuf();
    EXPECT_EQ(console.text(), rest.str());
    EXPECT_EQ(printout_cases().front().expected, rest.str());
    std::remove(path.c_str());
}

} // namespace
