#ifndef TARNIK_LOG_LOG_STREAM_HPP
#define TARNIK_LOG_LOG_STREAM_HPP

// The one program log: every item goes to the log file while it is open,
// then always to the console. The main thread and the I/O thread both write,
// so each insertion holds a recursive mutex; a caller that must keep a whole
// line together (or write to the console beside the log) holds mutex() itself.
//
// Items are formatted, each stream by its own settings, into text held for
// that stream. At every line end the file gets its text in one write, whole
// or not at all (see whole_text.hpp); a failing file is told once on the
// console and tried again at the next line, so the log goes on once the disk
// has room again. The console gets its text at every line end and flush.

#include <fstream>
#include <ostream>
#include <streambuf>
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

    // The settings (base, width, fill, ...) by which items are formatted for
    // the file and for the console; a manipulator inserted into the log
    // applies to both.
    std::ios& file_format() { return file_text; }
    std::ios& console_format() { return console_text; }

    template <typename T>
    log_stream& write(const T& value)
    {
        boost::lock_guard<boost::recursive_mutex> guard(lock);
        if (file_open)
            file_text << value;
        console_text << value;
        pass_on();
        return *this;
    }

    std::ofstream file;
    bool file_open;

private:
    // The text of one stream not yet passed on, and whether it was flushed.
    class held_text : public std::streambuf
    {
    public:
        std::string text;
        bool flushed = false;

        // Cuts off and returns the text up to its last line end; empty when
        // it has none.
        std::string take_lines();
        std::string take_all();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        // How much of text is known to hold no line end.
        std::string::size_type scanned = 0;
    };

    // Passes on every complete line, and what the console holds after a flush.
    void pass_on();
    // The closing line, after what is left of the last message.
    void close_file();
    void write_file(const std::string& lines);
    void write_console(const std::string& text);

    boost::recursive_mutex lock;
    bool file_failing;
    held_text file_held;
    held_text console_held;
    std::ostream file_text;
    std::ostream console_text;
};

inline log_stream& operator<<(log_stream& log, const char* text) { return log.write(text); }
inline log_stream& operator<<(log_stream& log, const std::string& text) { return log.write(text); }
inline log_stream& operator<<(log_stream& log, std::ostream& (*manipulator)(std::ostream&))
{
    return log.write(manipulator);
}
inline log_stream& operator<<(log_stream& log, std::ios_base& (*manipulator)(std::ios_base&))
{
    return log.write(manipulator);
}
template <typename T>
log_stream& operator<<(log_stream& log, const T& value)
{
    return log.write(value);
}

// The global log, defined beside the identity strings it reads at exit.
extern log_stream app_log;

#endif
