/*
 * Captures console output through console_capture, taking app_log's recursive mutex whenever the
 * capture is created, destroyed or read, so none of these steps overlaps a log write that holds
 * that mutex.
 */
#ifndef TARNIK_TESTS_LINK_LOG_WATCH_HPP
#define TARNIK_TESTS_LINK_LOG_WATCH_HPP

// The log's console text while the watch lives, safe to read while the I/O
// thread writes to the log.

#include <memory>
#include <string>

#include <boost/thread/lock_guard.hpp>

#include "console_capture.hpp"
#include "log/log_stream.hpp"

class log_watch
{
public:
    log_watch()
    {
        boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
        capture.reset(new console_capture);
    }
    ~log_watch()
    {
        boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
        capture.reset();
    }

    std::string text()
    {
        boost::lock_guard<boost::recursive_mutex> guard(app_log.mutex());
        return capture->text();
    }

    std::size_t count(const std::string& part)
    {
        const std::string all = text();
        std::size_t found = 0;
        // Each search resumes one past the last hit, so matches may overlap: "aa" in "aaaa" counts
        // 3, at 0, 1 and 2.
        for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            ++found;
        return found;
    }

    bool contains(const std::string& part) { return count(part) != 0; }

private:
    std::unique_ptr<console_capture> capture;
};

#endif
