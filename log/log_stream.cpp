#include "log/log_stream.hpp"

#include <iostream>

#include "app/identity.hpp"
#include "log/local_time_stamp.hpp"
#include "log/whole_text.hpp"

log_stream::held_text::int_type log_stream::held_text::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        text += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
}

std::streamsize log_stream::held_text::xsputn(const char* s, std::streamsize n)
{
    text.append(s, static_cast<std::string::size_type>(n));
    return n;
}

int log_stream::held_text::sync()
{
    flushed = true;
    return 0;
}

std::string log_stream::held_text::take_lines()
{
    // Only what came since the last look can hold a line end: a long line
    // written in many pieces (a card's punches) is not searched again and
    // again from its start.
    const char* const from = text.data() + scanned;
    const char* end = text.data() + text.size();
    while (end != from && end[-1] != '\n')
        --end;
    if (end == from) {
        scanned = text.size();
        return std::string();
    }
    const std::string::size_type size = static_cast<std::string::size_type>(end - text.data());
    std::string lines = text.substr(0, size);
    text.erase(0, size);
    scanned = text.size();
    return lines;
}

std::string log_stream::held_text::take_all()
{
    std::string all;
    all.swap(text);
    scanned = 0;
    return all;
}

log_stream::log_stream() : file_open(false), file_failing(false), file_text(&file_held), console_text(&console_held) {}

bool log_stream::open(const std::string& path)
{
    boost::lock_guard<boost::recursive_mutex> guard(lock);
    file_open = open_for_whole_text(file, path, std::ios::app);
    if (!file_open)
        return false;
    // Made before the line's first byte: if it cannot be made, the file
    // holds no part of the line.
    const std::string stamp = local_time_stamp();
    write_file("=== " + program_name + " " + program_version + " - log init - " + stamp + " ===\n");
    return true;
}

log_stream::~log_stream()
{
    // Runs at process exit: nothing can report a failure any more, so a
    // closing line without its time stamp beats no closing line at all.
    try {
        boost::lock_guard<boost::recursive_mutex> guard(lock);
        if (file_open)
            close_file();
        if (!console_held.text.empty())
            write_console(console_held.text);
    } catch (...) {
    }
}

void log_stream::close_file()
{
    std::string stamp;
    try {
        stamp = " - log stop - " + local_time_stamp();
    } catch (...) {
        stamp = " - log stop";
    }
    // A message left without its line end still ends before the closing line.
    std::string last = file_held.take_all();
    if (!last.empty())
        last += "\n";
    write_file(last + "=== " + program_name + " " + program_version + stamp + " ===\n");
    file.close();
}

void log_stream::pass_on()
{
    if (file_open) {
        // A flush does not pass on part of a line: the file takes whole lines.
        const std::string lines = file_held.take_lines();
        if (!lines.empty())
            write_file(lines);
    }
    file_held.flushed = false;

    if (console_held.flushed) {
        console_held.flushed = false;
        const std::string text = console_held.take_all();
        if (!text.empty())
            write_console(text);
        return;
    }
    const std::string lines = console_held.take_lines();
    if (!lines.empty())
        write_console(lines);
}

void log_stream::write_file(const std::string& lines)
{
    const std::string failure = write_whole(file, lines);
    if (failure.empty()) {
        file_failing = false;
        return;
    }
    // Once a stretch of failures, so that the console stays readable.
    if (!file_failing)
        write_console("Log file write failed: " + failure + "\n");
    file_failing = true;
}

// In the program std::cout writes into the console's queue (console_output.hpp),
// so this never waits for the console.
void log_stream::write_console(const std::string& text)
{
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}
