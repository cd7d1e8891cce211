#ifndef TARNIK_TESTS_FILE_SIZE_LIMIT_HPP
#define TARNIK_TESTS_FILE_SIZE_LIMIT_HPP

// A file that takes `room` bytes more and then refuses, the way a full disk
// does: the process's file size limit is set to the file's size plus room,
// with SIGXFSZ ignored, so a write that passes the limit is cut short there
// and the next one fails (EFBIG). The limit and the signal come back when the
// object goes. Only files that grow past the limit meanwhile are touched.

#include <csignal>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

class file_size_limit
{
public:
    file_size_limit(const std::string& path, rlim_t room) : old_signal(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit limit = old_limit;
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path)) + room;
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_signal);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_limit;
    void (*old_signal)(int);
};

#endif
