/*
 * Checks three things: how a station time, a seconds count plus a fraction in 256ths of a second,
 * becomes a duration; how a fraction carried in a punch code is read; and what card and punch
 * records hold by default. Each table case runs in a loop and is labelled by its text. Results are
 * compared through describe, so a missing time can never pass for a zero one.
 */
#include "station/readout/card_record.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace boost::posix_time;

// Compared as text so that a missing time and a zero one tell apart.
std::string describe(const time_duration& time)
{
    // Gives whole microseconds, so 500 ms reads as "500000 us".
    return time.is_not_a_date_time() ? "missing" : std::to_string(time.total_microseconds()) + " us";
}

struct conversion_case
{
    const char* what;
    unsigned seconds;
    int fraction;
    time_duration expected;
};

// The fraction is cut down to whole milliseconds: 1/256 s is 3.906 ms and gives 3, and 255/256 s
// is 996.09 ms and gives 996. The value 0xEEEE in the low 16 bits marks a missing time, whatever
// the fraction.
const conversion_case conversion_cases[] = {
    {"missing-time marker", 0xEEEE, 0, not_a_date_time},
    {"marker ignores the fraction", 0xEEEE, 200, not_a_date_time},
    {"marker is found in the low 16 bits", 0x1EEEE, 0, not_a_date_time},
    {"zero is a time, not a missing one", 0, 0, seconds(0)},
    {"one hour and 1/256 s cut to 3 ms", 3600, 1, hours(1) + milliseconds(3)},
    {"one hour and a half second", 3600, 128, hours(1) + milliseconds(500)},
    {"a quarter second", 0, 64, milliseconds(250)},
    {"largest fraction cut to 996 ms", 0, 255, milliseconds(996)},
    {"beyond the 12-hour range unchanged", 65535, 0, hours(18) + minutes(12) + seconds(15)},
    {"just below the marker", 0xEEED, 0, seconds(0xEEED)},
};

TEST(si_time_to_duration, conversions)
{
    for (const conversion_case& c : conversion_cases) {
        time_duration result = si::si_time_to_duration(c.seconds, c.fraction);
        EXPECT_EQ(describe(c.expected), describe(result)) << c.what;
    }
}

struct subsecond_case
{
    const char* what;
    unsigned code;
    unsigned seconds;
    time_duration expected;
    bool subsecond;
};

// Bit 9 (512) of the code flags a fraction held in the code's low byte. For example, 600 is 0x258,
// so 0x58 = 88 gives 88/256 s = 343.75 ms, cut to 343. Bit 8 alone, as in 0x1FF, gives no
// fraction.
const subsecond_case subsecond_cases[] = {
    {"top bit gives the low byte as fraction", 600, 10, seconds(10) + milliseconds(343), true},
    {"code below 512 has no fraction", 300, 10, seconds(10), false},
    {"bit 8 alone does not count", 0x1FF, 10, seconds(10), false},
    {"0x323 takes 0x23", 0x323, 10, seconds(10) + milliseconds(136), true},
    {"top bit with a zero low byte", 512, 10, seconds(10), true},
    {"missing time stays missing", 600, 0xEEEE, not_a_date_time, true},
};

TEST(subsecond_time, takes_the_fraction_from_the_code)
{
    for (const subsecond_case& c : subsecond_cases) {
        // Starts false on each pass, so one case's flag cannot carry into the next case.
        bool subsecond = false;
        time_duration result = si::subsecond_time(c.code, c.seconds, subsecond);
        EXPECT_EQ(c.subsecond, subsecond) << c.what;
        EXPECT_EQ(describe(c.expected), describe(result)) << c.what;
    }
}

TEST(card_record, starts_empty_with_zero_times)
{
    si::card_record card;
    EXPECT_EQ(0u, card.card_id);
    EXPECT_EQ(0u, card.start_no);
    // Default times are zero durations, not missing ones.
    for (const time_duration& time : {card.start_time, card.finish_time, card.check_time, card.clear_time})
        EXPECT_EQ("0 us", describe(time));
    EXPECT_TRUE(card.punch_records.empty());
    EXPECT_FALSE(card.start_time_subsecond);
    EXPECT_FALSE(card.finish_time_subsecond);
}

TEST(card_record, punches_added_by_resizing_have_no_time)
{
    si::card_record card;
    // Punches added by resizing get code 0 and a missing time, unlike the card's own times, which
    // start at zero.
    card.punch_records.resize(3);
    for (const si::punch_record& punch : card.punch_records) {
        EXPECT_EQ(0, punch.code);
        EXPECT_TRUE(punch.time.is_not_a_date_time());
    }
}

} // namespace
