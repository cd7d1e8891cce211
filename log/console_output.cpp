#include "log/console_output.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <errno.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// Small enough that a console that moves at all shows progress well within
// the patience, and a pipe takes it whole once it has room.
const std::size_t write_chunk = 4096;

// Lines that follow one another this closely go to the console in one write,
// which costs far less than a wake and a write for each; nobody sees the wait.
const std::chrono::milliseconds gather_time(1);

// How much of the chunk the console took; -1 when it is gone.
long write_to_console(int console, const char* text, std::size_t size)
{
#if defined(_WIN32)
    // The runtime's own write keeps the text mode's line ends.
    return ::_write(console, text, static_cast<unsigned>(size));
#else
    for (;;) {
        const ssize_t done = ::write(console, text, size);
        if (done > 0)
            return static_cast<long>(done);
        if (done < 0 && errno == EINTR)
            continue;
        if (done == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor that someone else made non-blocking: wait for room.
            pollfd room = {console, POLLOUT, 0};
            ::poll(&room, 1, 100);
            continue;
        }
        return -1;
    }
#endif
}

} // namespace

struct console_output::shared_state
{
    shared_state(int console, std::size_t capacity) : console(console), capacity(capacity)
    {
        queue.reserve(capacity);
    }

    const int console;
    const std::size_t capacity;

    std::mutex lock;
    std::condition_variable wake;     // the console thread: text to show, or the end
    std::condition_variable progress; // finish: the console took text

    std::string queue;           // accepted, not yet taken by the console thread
    std::size_t unwritten = 0;   // accepted and not yet taken by the console
    unsigned long long written = 0;
    bool show = false;           // a line end or a flush since the queue was taken
    bool idle = false;           // the console thread waits for text to show
    bool writing = false;        // the console thread is inside a write
    bool gone = false;           // the console failed a write
    bool finished = false;       // finish has run: nothing more is queued
    bool abandoned = false;      // the console thread writes nothing more

    bool dropping = false;
    std::size_t dropped = 0;
    bool offered_line_end = true;  // the last text offered ended a line
    bool accepted_line_end = true; // the last text queued ended a line

    void offer(const char* text, std::size_t size)
    {
        if (size == 0 || finished || gone)
            return;
        // A text larger than the queue still goes to a console that has
        // taken everything.
        if (!dropping && (unwritten == 0 || unwritten + size <= capacity)) {
            queue.append(text, size);
            unwritten += size;
            accepted_line_end = text[size - 1] == '\n';
        } else {
            dropping = true;
            dropped += size;
        }
        offered_line_end = text[size - 1] == '\n';
        tell_dropped(false);
        if (std::memchr(text, '\n', size) != nullptr)
            show_now();
    }

    // The line on what was dropped, between whole lines and once the
    // console has made room, unless `now` (the end) asks for it at once.
    void tell_dropped(bool now)
    {
        if (!dropping)
            return;
        if (!now && !(offered_line_end && unwritten <= capacity / 2))
            return;
        std::string line = accepted_line_end ? "" : "\n";
        line += "Console output dropped: " + std::to_string(dropped) + "\n";
        queue += line;
        unwritten += line.size();
        dropping = false;
        dropped = 0;
        accepted_line_end = true;
        show_now();
    }

    void show_now()
    {
        if (queue.empty())
            return;
        show = true;
        if (idle || queue.size() >= write_chunk)
            wake.notify_one();
    }

    bool at_end() const { return abandoned || (finished && unwritten == 0); }

    void take_console_text()
    {
        std::string taken;
        taken.reserve(capacity);
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            idle = true;
            wake.wait(guard, [this] { return at_end() || show; });
            idle = false;
            if (at_end())
                return;
            wake.wait_for(guard, gather_time,
                          [this] { return finished || abandoned || queue.size() >= write_chunk; });
            taken.swap(queue);
            show = false;
            for (std::size_t at = 0; at < taken.size() && !abandoned && !gone;) {
                const std::size_t size = std::min(write_chunk, taken.size() - at);
                writing = true;
                guard.unlock();
                const long done = write_to_console(console, taken.data() + at, size);
                guard.lock();
                writing = false;
                if (done < 0) {
                    gone = true;
                    queue.clear();
                    unwritten = 0;
                } else {
                    at += static_cast<std::size_t>(done);
                    unwritten -= static_cast<std::size_t>(done);
                    written += static_cast<unsigned long long>(done);
                    tell_dropped(false);
                }
                progress.notify_all();
            }
            taken.clear();
        }
    }
};

console_output::console_output(int console, std::size_t capacity)
    : state(std::make_shared<shared_state>(console, capacity))
{
    std::shared_ptr<shared_state> shared = state;
#if !defined(_WIN32)
    // The program takes its stop signals on a thread of its own once it
    // waits for them; one delivered here would have its default effect and
    // end the run. The new thread inherits the mask, the creator gets its own
    // back.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
#endif
    try {
        writer = std::thread([shared] { shared->take_console_text(); });
    } catch (...) {
#if !defined(_WIN32)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
        throw;
    }
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

console_output::~console_output() { finish(); }

void console_output::write(const char* text, std::size_t size)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->offer(text, size);
}

bool console_output::finish(std::chrono::milliseconds patience)
{
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->finished)
        return state->unwritten == 0 && !state->gone;
    state->finished = true;
    state->tell_dropped(true);
    state->show_now();
    state->wake.notify_one();

    unsigned long long seen = state->written;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + patience;
    while (state->unwritten > 0 && !state->gone) {
        const bool in_time = state->progress.wait_until(guard, deadline) == std::cv_status::no_timeout;
        if (state->written != seen) {
            seen = state->written;
            deadline = std::chrono::steady_clock::now() + patience;
        } else if (!in_time) {
            break;
        }
    }
    state->abandoned = state->unwritten > 0;
    const bool complete = !state->abandoned && !state->gone;
    const bool stuck_in_write = state->writing;
    state->wake.notify_one();
    guard.unlock();

    // A write to a console that takes nothing may never return; that thread
    // ends with the process and touches only its shared state.
    if (stuck_in_write)
        writer.detach();
    else
        writer.join();
    return complete;
}

std::streamsize console_output::xsputn(const char* text, std::streamsize size)
{
    write(text, static_cast<std::size_t>(size));
    return size;
}

console_output::int_type console_output::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    write(&character, 1);
    return c;
}

int console_output::sync()
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->show_now();
    return 0;
}
