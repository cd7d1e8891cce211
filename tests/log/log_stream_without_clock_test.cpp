#include "log/log_stream.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "log/local_time_stamp.hpp"

// This test's own clock, in place of the library's: the local time can never
// be converted.
std::string local_time_stamp() { throw std::runtime_error("could not convert calendar time to local time"); }

namespace {

// main logs the failed opening on its own line; no part of the opening line
// stands before it, and the closing line goes without its stamp.
TEST(log_stream_without_clock, a_stamp_that_cannot_be_made_leaves_no_part_of_the_opening_line)
{
    const std::string path = ::testing::TempDir() + "log_stream_without_clock_test.log";
    std::remove(path.c_str());
    console_capture console;
    {
        log_stream log;
        try {
            log.open(path);
            ADD_FAILURE() << "the opening did not throw";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(log.file_open);
            log << "Std error: " << error.what() << std::endl;
        }
    }
    std::ifstream in(path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Std error: could not convert calendar time to local time\n"
                          "=== tarnik 1.0.0 - log stop ===\n");
    EXPECT_EQ(console.text(), "Std error: could not convert calendar time to local time\n");
    std::remove(path.c_str());
}

} // namespace
