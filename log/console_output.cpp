#include "log/console_output.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <errno.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// The most one write gives the console.
const std::size_t write_chunk = 4096;

// What a terminal that says it has room takes without waiting: it says so
// long before it has room for a pipe's piece. Smaller pieces also let a
// slowly read pseudo-terminal take text in smaller steps.
const std::size_t terminal_piece = 512;

// How long finish waits for a console that takes no byte. A terminal shows
// room only in steps of a kilobyte or two as its reader reads, which takes
// more than a second when it is read at about a kilobyte a second.
const std::chrono::milliseconds console_patience(1000);
const std::chrono::milliseconds terminal_patience(2000);

// While the console has no room, how often its thread looks at how much of
// its backlog the console took meanwhile.
const std::chrono::milliseconds look_interval(100);

// Lines that follow the last write this closely come in a flood: the
// console thread lets them gather this long, so that a write takes many of
// them, which costs far less than a wake-up and a write for each; nobody
// sees the wait. Lines at a line's pace come further apart and go out at once.
const std::chrono::milliseconds gather_time(1);

// Wakes the console thread when it waits for text. A semaphore costs one
// call into the kernel on each side; a condition variable's mutex, taken
// again on waking, costs one more.
class doorbell
{
public:
#if defined(_WIN32)
    void ring()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            rung = true;
        }
        bell.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        bell.wait(guard, [this] { return rung; });
        rung = false;
    }

private:
    std::mutex lock;
    std::condition_variable bell;
    bool rung = false;
#else
    doorbell()
    {
        if (::sem_init(&bell, 0, 0) != 0)
            throw std::system_error(errno, std::generic_category(), "console thread's doorbell");
    }
    ~doorbell() { ::sem_destroy(&bell); }
    doorbell(const doorbell&) = delete;
    doorbell& operator=(const doorbell&) = delete;

    void ring() { ::sem_post(&bell); }
    void wait()
    {
        while (::sem_wait(&bell) != 0 && errno == EINTR) {
        }
    }

private:
    sem_t bell;
#endif
};

#if !defined(_WIN32)
// Whether `opened` is the very terminal that `console` is. The device and
// inode are not enough: every pseudo-terminal master is the one multiplexer
// node, and opening it anew makes a new pseudo-terminal that nobody reads.
// The kernel tells the terminal behind a descriptor (a master's own slave);
// where it cannot, no new descriptor is proved the same.
bool same_terminal(int console, const struct stat& about, int opened)
{
    struct stat status;
    if (::fstat(opened, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_dev != about.st_dev ||
        status.st_ino != about.st_ino || status.st_rdev != about.st_rdev)
        return false;
#if defined(TIOCGDEV)
    unsigned int console_tty = 0;
    unsigned int opened_tty = 0;
    return ::ioctl(console, TIOCGDEV, &console_tty) == 0 && ::ioctl(opened, TIOCGDEV, &opened_tty) == 0 &&
           console_tty == opened_tty;
#else
    (void)console;
    return false;
#endif
}

// A descriptor of its own on the terminal that `console` names, which does
// not wait when it writes: a blocking write to a terminal read slowly waits
// inside the kernel for seconds, taking bytes all along without telling. The
// shell's open file stays as it is. -1 when the terminal cannot be opened
// anew.
int open_terminal_anew(int console, const struct stat& about)
{
    std::string names[2] = {"/proc/self/fd/" + std::to_string(console), ""};
    char name[256];
    if (::ttyname_r(console, name, sizeof name) == 0)
        names[1] = name;
    for (const std::string& path : names) {
        if (path.empty())
            continue;
        const int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0)
            continue;
        if (same_terminal(console, about, own))
            return own;
        ::close(own);
    }
    return -1;
}
#endif

// The console's descriptor as its thread writes it: in pieces that the
// console takes at once, each once it has room, so that the thread never
// waits inside a write and sees the console move however slowly it reads.
class console_device
{
public:
    explicit console_device(int console) : console(console)
    {
#if !defined(_WIN32)
        struct stat about;
        // A file takes text without a reader; a bad descriptor fails its write.
        if (::fstat(console, &about) != 0 || S_ISREG(about.st_mode))
            return;
        waits_for_room = true;
        if (::isatty(console)) {
            piece = terminal_piece;
            patience = terminal_patience;
            own = open_terminal_anew(console, about);
            if (own >= 0)
                target = own;
#if defined(TIOCOUTQ)
            backlog_request = TIOCOUTQ;
#endif
        } else if (S_ISFIFO(about.st_mode)) {
            piece = std::min<std::size_t>(write_chunk, PIPE_BUF);
            backlog_request = FIONREAD;
        }
        backlog = backlog_now();
#endif
    }
    ~console_device()
    {
#if !defined(_WIN32)
        if (own >= 0)
            ::close(own);
#endif
    }
    console_device(const console_device&) = delete;
    console_device& operator=(const console_device&) = delete;

    // How long to wait for this console when it takes no byte at the end.
    std::chrono::milliseconds default_patience() const { return patience; }

    // Writes a piece of `text`, once the console has room, waiting at most
    // `wait` for it: the size written, 0 when no room came, -1 when the
    // console is gone.
    long put(const char* text, std::size_t size, std::chrono::milliseconds wait)
    {
        size = std::min(size, piece);
#if defined(_WIN32)
        (void)wait;
        // The runtime's own write keeps the text mode's line ends.
        return ::_write(console, text, static_cast<unsigned>(size));
#else
        if (waits_for_room) {
            pollfd room = {target, POLLOUT, 0};
            const int ready = ::poll(&room, 1, static_cast<int>(wait.count()));
            // A write of its own takes what fits, even where no room was told.
            if (own < 0 && (ready == 0 || (ready < 0 && errno == EINTR)))
                return 0;
        }
        for (;;) {
            const ssize_t done = ::write(target, text, size);
            if (done > 0) {
                put_since += static_cast<std::size_t>(done);
                return static_cast<long>(done);
            }
            if (done < 0 && errno == EINTR)
                continue;
            // No room after all: the terminal's own descriptor, or one that
            // someone else made non-blocking and took the room first.
            if (done == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                waits_for_room = true;
                return 0;
            }
            return -1;
        }
#endif
    }

    // How much the console's reader took of the backlog since the last look,
    // beyond what put wrote. A full pipe has room again only once a whole
    // slot of it is read, and a reader that reads less at a time takes bytes
    // all along without any room coming for seconds.
    std::size_t drained()
    {
        const long now = backlog_now();
        if (now < 0 || backlog < 0)
            return 0;
        const long fallen = backlog + static_cast<long>(put_since) - now;
        backlog = now;
        put_since = 0;
        return fallen > 0 ? static_cast<std::size_t>(fallen) : 0;
    }

private:
    // Bytes written to the console that its reader has not taken; -1 when
    // the console does not tell.
    long backlog_now() const
    {
#if !defined(_WIN32)
        int count = 0;
        if (backlog_request != 0 && ::ioctl(console, backlog_request, &count) == 0)
            return count;
#endif
        return -1;
    }

    const int console;
    int own = -1;          // the terminal opened anew, or -1
    int target = console;  // what is written: own, else console
    std::chrono::milliseconds patience = console_patience;
    bool waits_for_room = false;
    std::size_t piece = write_chunk;
    unsigned long backlog_request = 0;
    long backlog = -1;
    std::size_t put_since = 0; // written since the last look at the backlog
};

} // namespace

struct console_output::shared_state
{
    shared_state(int console, std::size_t capacity) : capacity(capacity), device(console)
    {
        queue.reserve(capacity);
    }

    const std::size_t capacity;
    console_device device; // the console thread's alone

    std::mutex lock;
    doorbell wake;                    // the console thread: text to show, or the end
    std::condition_variable progress; // finish: the console took text, or its thread ended

    std::string queue;           // accepted, not yet taken by the console thread
    std::size_t unwritten = 0;   // accepted and not yet taken by the console
    bool show = false;           // a line end or a flush since the queue was taken
    bool idle = false;           // the console thread waits and nobody has woken it yet
    bool gone = false;           // the console failed a write
    bool finished = false;       // finish has run: nothing more is queued
    bool abandoned = false;      // the console thread writes nothing more
    bool direct = false;         // no thread: each writer writes the console itself
    bool ended = false;          // the console thread has returned
    unsigned long long wake_ups = 0; // the console thread came back from waiting for text

    // Set by finish; moved on by the console thread whenever the console
    // takes a byte.
    std::chrono::milliseconds patience{0};
    std::chrono::steady_clock::time_point give_up_at;

    bool dropping = false;
    std::size_t dropped = 0;
    bool offered_line_end = true;  // the last text offered ended a line
    bool accepted_line_end = true; // the last text queued ended a line

    // True when the console thread must be woken, which its caller does once
    // it has let go of the lock, so that the woken thread finds it free.
    bool offer(const char* text, std::size_t size)
    {
        if (size == 0 || finished || gone)
            return false;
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
        return show && wake_if_idle();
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
        show = true;
    }

    void show_now()
    {
        if (!queue.empty())
            show = true;
    }

    // Only a thread that waits is woken, and only once: text that comes
    // while it writes goes out with its next write.
    bool wake_if_idle()
    {
        const bool wake_it = idle;
        idle = false;
        return wake_it;
    }

    // Lets go of the lock, then wakes the console thread when `wake_it`.
    void wake_after(std::unique_lock<std::mutex>& guard, bool wake_it)
    {
        guard.unlock();
        if (wake_it)
            wake.ring();
    }

    bool at_end() const { return abandoned || (finished && unwritten == 0); }

    // Whether a writer without the thread still writes the console.
    bool writes_directly() const { return !finished && !gone && !abandoned; }

    // How long the console thread may wait for room before it looks again.
    std::chrono::milliseconds room_wait() const
    {
        if (!finished)
            return look_interval;
        const std::chrono::milliseconds left =
            std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
        return std::max(std::chrono::milliseconds(1), std::min(look_interval, left));
    }

    void moved()
    {
        if (finished)
            give_up_at = std::chrono::steady_clock::now() + patience;
        progress.notify_all();
    }

    // Without a thread of its own the writer waits for the console, but
    // for no longer than finish would: a console that takes no byte for a
    // whole patience gets nothing more.
    void write_directly(const char* text, std::size_t size)
    {
        if (size == 0 || !writes_directly())
            return;
        const std::chrono::milliseconds patience = device.default_patience();
        std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + patience;
        for (std::size_t at = 0; at < size;) {
            const long done = device.put(text + at, size - at, look_interval);
            if (done < 0) {
                gone = true;
                return;
            }
            at += static_cast<std::size_t>(done);
            if (done > 0 || device.drained() > 0)
                give_up = std::chrono::steady_clock::now() + patience;
            else if (std::chrono::steady_clock::now() >= give_up) {
                abandoned = true;
                return;
            }
        }
    }

    void take_console_text()
    {
#if defined(__linux__)
        // Its name tells it apart from outside, as when its wake-ups are counted.
        pthread_setname_np(pthread_self(), "console");
#endif
        std::string taken;
        taken.reserve(capacity);
        std::chrono::steady_clock::time_point last_write;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            while (!show && !at_end()) {
                idle = true;
                guard.unlock();
                wake.wait();
                guard.lock();
                ++wake_ups;
            }
            if (at_end())
                break;
            if (!finished && std::chrono::steady_clock::now() - last_write < gather_time) {
                guard.unlock();
                std::this_thread::sleep_for(gather_time);
                guard.lock();
            }
            taken.swap(queue);
            show = false;
            for (std::size_t at = 0; at < taken.size() && !abandoned && !gone;) {
                const std::chrono::milliseconds wait = room_wait();
                guard.unlock();
                const long done = device.put(taken.data() + at, taken.size() - at, wait);
                const bool drained = done == 0 && device.drained() > 0;
                guard.lock();
                if (done < 0) {
                    gone = true;
                    queue.clear();
                    unwritten = 0;
                } else {
                    at += static_cast<std::size_t>(done);
                    unwritten -= static_cast<std::size_t>(done);
                    tell_dropped(false);
                }
                if (done != 0 || drained)
                    moved();
            }
            taken.clear();
            last_write = std::chrono::steady_clock::now();
        }
        ended = true;
        progress.notify_all();
    }
};

console_output::console_output(int console, std::size_t capacity)
    : state(std::make_shared<shared_state>(console, capacity))
{
    // Where it cannot start, the program still shows its help and tells why
    // it ends.
    state->direct = !start_writer();
}

bool console_output::start_writer()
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
    bool started = true;
    try {
        writer = std::thread([shared] { shared->take_console_text(); });
    } catch (const std::system_error&) {
        started = false;
    } catch (...) {
#if !defined(_WIN32)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
        throw;
    }
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
    return started;
}

console_output::~console_output() { finish(); }

bool console_output::finish() { return finish(state->device.default_patience()); }

void console_output::write(const char* text, std::size_t size)
{
    std::unique_lock<std::mutex> guard(state->lock);
    // A process limit may have been met only for a moment; a thread started
    // after the end would be left unjoined.
    if (state->direct && state->writes_directly())
        state->direct = !start_writer();
    if (state->direct)
        state->write_directly(text, size);
    else
        state->wake_after(guard, state->offer(text, size));
}

bool console_output::finish(std::chrono::milliseconds patience)
{
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->finished)
        return state->unwritten == 0 && !state->gone && !state->abandoned;
    state->finished = true;
    if (state->direct)
        return !state->gone && !state->abandoned;
    state->patience = patience;
    state->give_up_at = std::chrono::steady_clock::now() + patience;
    state->tell_dropped(true);
    state->show_now();
    if (state->wake_if_idle())
        state->wake.ring();

    while (state->unwritten > 0 && !state->gone && std::chrono::steady_clock::now() < state->give_up_at)
        state->progress.wait_until(guard, state->give_up_at);
    state->abandoned = state->unwritten > 0;
    const bool complete = !state->abandoned && !state->gone;
    if (state->wake_if_idle())
        state->wake.ring();

    // The thread looks again within a look at the console; one that a
    // write holds may never return, and ends with the process, touching
    // only its shared state.
    const bool ended = state->progress.wait_for(guard, 2 * look_interval, [this] { return state->ended; });
    guard.unlock();
    if (ended)
        writer.join();
    else
        writer.detach();
    return complete;
}

unsigned long long console_output::wake_ups() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->wake_ups;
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
    std::unique_lock<std::mutex> guard(state->lock);
    state->show_now();
    state->wake_after(guard, state->show && state->wake_if_idle());
    return 0;
}
