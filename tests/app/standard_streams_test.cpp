#include "app/standard_streams.hpp"

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool same_file(int descriptor, const struct stat& file)
{
    struct stat now;
    return ::fstat(descriptor, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

// In a child, so that the test's own streams stay as they are: closes the
// descriptors named, lets the function mend them and opens a file, which must
// not get a standard descriptor. The exit status is 0, or 10 + the descriptor
// that is wrong, or 20 when the file got a standard descriptor.
int run_with_closed(const std::vector<int>& closed)
{
    struct stat before[3];
    struct stat null_device;
    for (int standard = 0; standard <= 2; ++standard)
        if (::fstat(standard, &before[standard]) != 0)
            return -1;
    if (::stat("/dev/null", &null_device) != 0)
        return -1;

    const pid_t child = ::fork();
    if (child == 0) {
        for (int standard : closed)
            ::close(standard);
        open_null_device_on_closed_standard_streams();
        for (int standard = 0; standard <= 2; ++standard) {
            bool was_closed = false;
            for (int c : closed)
                was_closed = was_closed || c == standard;
            if (!same_file(standard, was_closed ? null_device : before[standard]))
                ::_exit(10 + standard);
        }
        const int file = ::open("/dev/null", O_WRONLY);
        ::_exit(file > 2 ? 0 : 20);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(standard_streams, each_closed_one_gets_the_null_device_and_the_open_ones_stay)
{
    const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        std::string what = "closed:";
        for (int standard : closed)
            what += " " + std::to_string(standard);
        SCOPED_TRACE(what);
        EXPECT_EQ(0, run_with_closed(closed));
    }
}

} // namespace
