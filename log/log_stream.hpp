#ifndef TARNIK_LOG_LOG_STREAM_HPP
#define TARNIK_LOG_LOG_STREAM_HPP

// The one program log: every item goes to the log file while it is open,
// then always to the console. The main thread and the I/O thread both write,
// so each insertion holds a recursive mutex; a caller that must keep a whole
// line together (or write to the console beside the log) holds mutex() itself.

#include <fstream>
#include <iostream>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

class log_stream
{
public:
    log_stream();
    ~log_stream();

    bool open(const std::string& path);

    boost::recursive_mutex& mutex() { return lock; }

    template <typename T>
    log_stream& write(const T& value)
    {
        boost::lock_guard<boost::recursive_mutex> guard(lock);
        if (file_open)
            file << value;
        std::cout << value;
        return *this;
    }

    log_stream& write_manipulator(std::ostream& (*manipulator)(std::ostream&))
    {
        boost::lock_guard<boost::recursive_mutex> guard(lock);
        if (file_open)
            file << manipulator;
        std::cout << manipulator;
        return *this;
    }

    std::ofstream file;
    bool file_open;

private:
    boost::recursive_mutex lock;
};

inline log_stream& operator<<(log_stream& log, const char* text) { return log.write(text); }
inline log_stream& operator<<(log_stream& log, const std::string& text) { return log.write(text); }
inline log_stream& operator<<(log_stream& log, std::ostream& (*manipulator)(std::ostream&))
{
    return log.write_manipulator(manipulator);
}
inline log_stream& operator<<(log_stream& log, std::ios_base& (*manipulator)(std::ios_base&))
{
    boost::lock_guard<boost::recursive_mutex> guard(log.mutex());
    if (log.file_open)
        log.file << manipulator;
    std::cout << manipulator;
    return log;
}
template <typename T>
log_stream& operator<<(log_stream& log, const T& value)
{
    return log.write(value);
}

// The global log, defined beside the identity strings it reads at exit.
extern log_stream app_log;

#endif
