// The unit tests' main: gtest_main's, but a run in which no test could run
// here (none failed, some skipped, none passed) ends with 77, which CTest
// shows as skipped. A run where only some tests skip passes and lists them.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    // A filter that matches nothing, or a file that lost its tests, proves nothing.
    if (run.test_to_run_count() == 0) {
        std::fprintf(stderr, "no test ran\n");
        return 1;
    }
    if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0)
        return 77;
    return failed;
}
