// Cases for the skipped-run test: each run picks some with --gtest_filter.
#include <gtest/gtest.h>

TEST(Passes, passes) {}

TEST(Skips, skips) { GTEST_SKIP() << "cannot run here"; }

TEST(Fails, fails) { ADD_FAILURE() << "a fault"; }

TEST(FailsThenSkips, fails_then_skips)
{
    ADD_FAILURE() << "a fault";
    GTEST_SKIP() << "cannot run here";
}
