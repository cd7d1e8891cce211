// The unit tests' main: gtest_main's, but a run in which no test could run
// here (none failed, some skipped, none passed) ends with 77, which CTest
// shows as skipped. A run where only some tests skip passes and lists them.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0)
        return 77;
    return failed;
}
