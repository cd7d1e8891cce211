#include "log/console_output.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <grp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "stop_signal_mask.hpp"

namespace {

const auto deadline = std::chrono::seconds(30);

// A pipe as the console; the test decides when, and how fast, it is read.
class console_pipe
{
public:
    console_pipe()
    {
        // A console that goes away must fail the write, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    ~console_pipe()
    {
        close_write_end();
        if (reader.joinable())
            reader.join();
        close_read_end();
    }

    // Fills the pipe so that the console takes nothing until it is read.
    void fill()
    {
        ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
        const std::string block(4096, 'f');
        for (std::size_t size : {block.size(), std::size_t(1)}) {
            ssize_t done;
            while ((done = ::write(write_end, block.data(), size)) > 0)
                filler += static_cast<std::size_t>(done);
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Fills a pipe that holds a single page, and leaves its writing end
    // blocking, as a program finds its console.
    void fill_one_page()
    {
        EXPECT_EQ(::fcntl(write_end, F_SETPIPE_SZ, 4096), 4096);
        fill();
        ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) & ~O_NONBLOCK);
    }

    // Reads until the end of the pipe, `chunk` bytes at a time, pausing
    // `pause` between reads like a slow console.
    void start_reading(std::size_t chunk = 65536, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        reader = std::thread([this, chunk, pause] {
            std::vector<char> buffer(chunk);
            ssize_t done;
            while ((done = ::read(read_end, buffer.data(), buffer.size())) > 0) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    received.append(buffer.data(), static_cast<std::size_t>(done));
                }
                arrived.notify_all();
                std::this_thread::sleep_for(pause);
            }
        });
    }

    bool wait_for(const std::string& part)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, deadline, [&] { return received.find(part, filler) != std::string::npos; });
    }

    // Everything the console showed, once the writing side is closed.
    std::string shown()
    {
        close_write_end();
        if (reader.joinable())
            reader.join();
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(received.substr(0, filler), std::string(filler, 'f'));
        return received.substr(std::min(filler, received.size()));
    }

    void close_read_end()
    {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }

    int read_end;
    int write_end;

private:
    void close_write_end()
    {
        if (write_end >= 0)
            ::close(write_end);
        write_end = -1;
    }

    std::size_t filler = 0;
    std::thread reader;
    std::mutex lock;
    std::condition_variable arrived;
    std::string received;
};

std::string numbered_lines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "console line " + std::to_string(i) + "\n";
    return text;
}

TEST(console_output, shows_the_text_as_written_each_line_at_once)
{
    console_pipe console;
    console.start_reading();
    console_output output(console.write_end);
    std::ostream out(&output);
    out << "first " << 42 << ' ' << std::hex << 255 << std::dec << std::endl;
    // Shown while the program goes on, not only at its end.
    EXPECT_TRUE(console.wait_for("first 42 ff\n"));

    out << std::setfill('.') << std::setw(4) << 7 << "\n";
    const std::string lines = numbered_lines(1000);
    output.write(lines.data(), lines.size());
    EXPECT_TRUE(output.finish());
    EXPECT_EQ(console.shown(), "first 42 ff\n...7\n" + lines);
}

struct drop_case
{
    const char* what;
    std::size_t capacity;
    std::vector<std::string> before; // written while the console takes nothing
    std::vector<std::string> after;  // written once it took text again
    std::string shown;
};

std::vector<std::string> eight_byte_lines(int count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(std::string("line ") + char('a' + i) + char('a' + i) + "\n");
    return lines;
}

TEST(console_output, a_full_queue_drops_new_text_and_tells_how_much_once_the_console_takes_text)
{
    const std::vector<std::string> lines = eight_byte_lines(20);
    std::string first_eight;
    for (int i = 0; i < 8; ++i)
        first_eight += lines[i];
    const drop_case cases[] = {
        {"whole lines, told before the text that follows", 64, lines, {"after\n", "more\n"},
         first_eight + "Console output dropped: 96\nafter\nmore\n"},
        {"a line cut by the drop is ended before the count", 10, {"abc", "def", "ghijklm", "\n"}, {},
         "abcdef\nConsole output dropped: 8\n"},
        {"text dropped up to the end is told at the end", 10, {"abcdef", "ghijk"}, {},
         "abcdef\nConsole output dropped: 5\n"},
        {"a text larger than the queue reaches a console that took everything", 10,
         {"0123456789ABCDEF\n", "x\n"}, {}, "0123456789ABCDEF\nConsole output dropped: 2\n"},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.what);
        console_pipe console;
        console.fill();
        console_output output(console.write_end, c.capacity);
        for (const std::string& text : c.before)
            output.write(text.data(), text.size());
        console.start_reading();
        if (!c.after.empty()) {
            ASSERT_TRUE(console.wait_for("Console output dropped: "));
            for (const std::string& text : c.after)
                output.write(text.data(), text.size());
        }
        EXPECT_TRUE(output.finish());
        EXPECT_EQ(console.shown(), c.shown);
    }
}

TEST(console_output, finish_waits_for_a_slow_console_as_long_as_it_moves)
{
    console_pipe console;
    // About three seconds of reading, well beyond the patience, in steps far
    // shorter than it.
    console.start_reading(1024, std::chrono::milliseconds(20));
    const std::string lines = numbered_lines(10000);
    console_output output(console.write_end, 2 * lines.size());
    output.write(lines.data(), lines.size());
    EXPECT_TRUE(output.finish(std::chrono::seconds(1)));
    const std::string shown = console.shown();
    EXPECT_EQ(shown.size(), lines.size());
    EXPECT_TRUE(shown == lines) << "the console's text differs from what was written";
}

// A full pipe has room again only once a whole page of it is read: a reader
// that reads less at a time frees none for seconds while it takes bytes all
// along.
TEST(console_output, finish_waits_for_a_full_pipe_read_in_small_pieces)
{
    console_pipe console;
    console.fill_one_page();
    const std::string lines = numbered_lines(100);
    console_output output(console.write_end);
    output.write(lines.data(), lines.size());
    // About 2 KB a second: the page is free after some 2 s, four patiences.
    console.start_reading(100, std::chrono::milliseconds(50));
    EXPECT_TRUE(output.finish(std::chrono::milliseconds(500)));
    EXPECT_EQ(console.shown(), lines);
}

// A pseudo-terminal whose text passes unchanged: its master (controller)
// and slave (terminal) sides.
bool open_raw_terminal(int& controller, int& terminal)
{
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
        return false;
    termios raw;
    if (::tcgetattr(terminal, &raw) != 0)
        return false;
    ::cfmakeraw(&raw);
    return ::tcsetattr(terminal, TCSANOW, &raw) == 0;
}

// What arrives on fd until it holds `size` bytes, or the deadline passes.
std::string read_until(int fd, std::size_t size)
{
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (text.size() < size && std::chrono::steady_clock::now() < give_up) {
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t done = ::read(fd, buffer, std::min(sizeof buffer, size - text.size()));
        if (done <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(done));
    }
    return text;
}

// A terminal's write of a whole batch returns only once it has taken all of
// it; one that takes text slowly gets it in pieces, each one progress.
TEST(console_output, finish_waits_for_a_slow_terminal)
{
    int controller;
    int terminal;
    ASSERT_TRUE(open_raw_terminal(controller, terminal));
    // More than the terminal holds, so that most of it waits for the reader.
    const std::string lines = numbered_lines(1600);
    std::string shown;
    std::thread reader([&] {
        char buffer[256];
        ssize_t done;
        while (shown.size() < lines.size() && (done = ::read(controller, buffer, sizeof buffer)) > 0) {
            shown.append(buffer, static_cast<std::size_t>(done));
            // About 10 KB a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    {
        console_output output(terminal);
        output.write(lines.data(), lines.size());
        EXPECT_TRUE(output.finish(std::chrono::milliseconds(250)));
    }
    // The reader sees the end once it has read what the terminal took.
    ::close(terminal);
    reader.join();
    ::close(controller);
    EXPECT_TRUE(shown == lines) << "the terminal's text differs from what was written";
}

// A full pseudo-terminal read a little at a time, as over a slow remote
// login, opens room in steps; a blocking write waits inside the kernel
// across them and shows no progress. The terminal is as a new one is set up,
// and its descriptor, the shell's, stays blocking.
TEST(console_output, finish_waits_for_a_full_terminal_read_in_small_pieces)
{
    int controller;
    int terminal;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
    std::size_t filler = 0;
    const std::string block(512, 'f');
    ssize_t done;
    while ((done = ::write(terminal, block.data(), block.size())) > 0)
        filler += static_cast<std::size_t>(done);
    ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) & ~O_NONBLOCK);

    const std::string lines = numbered_lines(300);
    std::string shown;
    std::thread reader([&] {
        char buffer[64];
        ssize_t got;
        // About 3 KB a second; ends once the terminal's last writer is gone.
        while ((got = ::read(controller, buffer, sizeof buffer)) > 0) {
            shown.append(buffer, static_cast<std::size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    {
        console_output output(terminal);
        output.write(lines.data(), lines.size());
        EXPECT_TRUE(output.finish());
    }
    EXPECT_EQ(::fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);
    ::close(terminal);
    reader.join();
    ::close(controller);
    ASSERT_GE(shown.size(), filler);
    std::string text = shown.substr(filler);
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    EXPECT_TRUE(text == lines) << "shown " << text.size() << " of " << lines.size() << " bytes";
}

// A program that runs this one under a terminal of its own making may give
// it either side of a pseudo-terminal. The master's name opens a new
// pseudo-terminal, which nobody reads: whatever was written there is lost.
TEST(console_output, either_side_of_a_terminal_gets_all_of_its_text)
{
    struct side_case
    {
        const char* what;
        bool master_is_console;
    };
    const side_case cases[] = {{"the slave side", false}, {"the master side", true}};
    const std::string lines = numbered_lines(100);
    for (const side_case& c : cases) {
        SCOPED_TRACE(c.what);
        int controller;
        int terminal;
        ASSERT_TRUE(open_raw_terminal(controller, terminal));
        const int console = c.master_is_console ? controller : terminal;
        const int reader_side = c.master_is_console ? terminal : controller;
        {
            console_output output(console);
            output.write(lines.data(), lines.size());
            EXPECT_TRUE(output.finish());
        }
        // All of it fits in the terminal, which passes it on by itself.
        const std::string shown = read_until(reader_side, lines.size());
        ::close(terminal);
        ::close(controller);
        EXPECT_TRUE(shown == lines) << "shown " << shown.size() << " of " << lines.size() << " bytes";
    }
}

// A console opened as /dev/tty stays the terminal that was in control then;
// the name opens whichever is in control now.
TEST(console_output, a_console_opened_as_dev_tty_gets_its_text_on_that_terminal)
{
    int first_controller, first, now_controller, now;
    ASSERT_TRUE(open_raw_terminal(first_controller, first));
    ASSERT_TRUE(open_raw_terminal(now_controller, now));
    const std::string lines = numbered_lines(20);
    const pid_t child = ::fork();
    if (child == 0) {
        // A session whose terminal in control is `first`, then one whose is `now`.
        if (::setsid() < 0 || ::ioctl(first, TIOCSCTTY, 0) != 0)
            ::_exit(1);
        const int console = ::open("/dev/tty", O_WRONLY | O_NOCTTY);
        if (console < 0)
            ::_exit(2);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            if (::setsid() < 0 || ::ioctl(now, TIOCSCTTY, 0) != 0)
                ::_exit(3);
            console_output output(console);
            output.write(lines.data(), lines.size());
            ::_exit(output.finish() ? 0 : 4);
        }
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string shown = read_until(first_controller, lines.size());
    // Had it gone there, it would be there by now.
    ::fcntl(now_controller, F_SETFL, ::fcntl(now_controller, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    const ssize_t elsewhere = ::read(now_controller, buffer, sizeof buffer);
    for (int fd : {first, first_controller, now, now_controller})
        ::close(fd);
    EXPECT_TRUE(shown == lines) << "shown " << shown.size() << " of " << lines.size() << " bytes";
    EXPECT_LE(elsewhere, 0) << "text on the terminal in control now";
}

// A line at a line's pace costs one wake-up of the console thread, not one
// for the line and another after it.
TEST(console_output, a_line_at_a_time_wakes_its_thread_once_a_line)
{
    console_pipe console;
    console.start_reading();
    console_output output(console.write_end);
    const int lines = 20;
    const unsigned long long before = output.wake_ups();
    for (int i = 0; i < lines; ++i) {
        const std::string line = "paced line " + std::to_string(i) + "\n";
        output.write(line.data(), line.size());
        ASSERT_TRUE(console.wait_for(line));
        // The pace of a line: the next comes a few milliseconds later.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(output.wake_ups() - before, static_cast<unsigned long long>(lines));
    EXPECT_TRUE(output.finish());
}

TEST(console_output, finish_gives_up_on_a_console_that_takes_nothing)
{
    console_pipe console;
    console_output output(console.write_end);
    // More than the pipe holds: the console thread is left inside a write.
    const std::string lines = numbered_lines(8000);
    output.write(lines.data(), lines.size());
    EXPECT_FALSE(output.finish(std::chrono::milliseconds(200)));
    output.write("late\n", 5);
    // The write it was left in fails now; its thread must not mind.
    console.close_read_end();
}

TEST(console_output, a_console_that_is_gone_does_not_hold_finish_back)
{
    console_pipe console;
    console.close_read_end();
    console_output output(console.write_end);
    const std::string lines = numbered_lines(100);
    output.write(lines.data(), lines.size());
    // Far longer than the test may take: only seeing the console gone ends it.
    EXPECT_FALSE(output.finish(std::chrono::hours(1)));
}

} // namespace

namespace {

// The blocked-signal mask of each thread of this process, by thread id.
std::map<std::string, unsigned long long> threads_blocked()
{
    std::map<std::string, unsigned long long> masks;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return masks;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
            continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 7, "SigBlk:") == 0)
                masks[tid] = std::stoull(line.substr(7), nullptr, 16);
    }
    ::closedir(tasks);
    return masks;
}

// Once the program waits for its stop signals, one delivered to the console
// thread would have its default effect and end the run.
TEST(console_output, its_thread_takes_no_stop_signal_and_the_creator_keeps_its_mask)
{
    ASSERT_TRUE(unblock_stop_signals());

    console_pipe console;
    console.start_reading();
    const std::map<std::string, unsigned long long> before = threads_blocked();
    console_output output(console.write_end);
    // A thread is born with every signal blocked and takes its inherited
    // mask once it runs: look once it has shown text.
    output.write("shown\n", 6);
    ASSERT_TRUE(console.wait_for("shown\n"));
    std::vector<unsigned long long> started;
    for (const auto& thread : threads_blocked())
        if (!before.count(thread.first))
            started.push_back(thread.second);
    ASSERT_EQ(started.size(), 1u) << "the console thread";

    sigset_t own_mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &own_mask);
    for (int signal_number : tested_stop_signals) {
        SCOPED_TRACE(signal_number);
        EXPECT_NE(started[0] & (1ull << (signal_number - 1)), 0u);
        EXPECT_EQ(sigismember(&own_mask, signal_number), 0);
    }
    EXPECT_TRUE(output.finish());
}

} // namespace

namespace {

const int body_threw = 100;
const int no_limit_here = 101;

// Runs `body` in a child process that the system lets start no thread, as a
// user's process limit does, and gives its exit code: body_threw when it
// threw, no_limit_here when the limit could not be set, -1 when it did not
// end within the deadline. The limit binds root only once it is another
// user; body may lift it with lift_thread_limit.
int without_threads(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit;
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(no_limit_here);
        limit.rlim_cur = 1;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(no_limit_here);
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(no_limit_here);
        // Nothing may reach the test runner's own handlers in the child.
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(body_threw);
        }
    }
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool lift_thread_limit()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

int thread_count()
{
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// Where no thread can start, each writer writes the console itself: the
// text still arrives, and a console that takes nothing still does not hold
// the writer for longer than a patience. A limit met only for a moment lets
// the thread start with a later text.
TEST(console_output, without_a_thread_the_writer_shows_the_text_itself_and_gives_up_as_finish_does)
{
    struct direct_case
    {
        const char* what;
        bool read;          // the console is read all along, else never
        bool lifted;        // the limit is lifted after the first text
        int expected;       // 0: all shown, 1: given up; 2: a thread started, or none
    };
    const direct_case cases[] = {{"a console that takes the text", true, false, 0},
                                 {"a console that takes nothing", false, false, 1},
                                 {"a limit lifted after the first text", true, true, 0}};
    // More than the pipe holds.
    const std::string lines = numbered_lines(8000);
    for (const direct_case& c : cases) {
        SCOPED_TRACE(c.what);
        console_pipe console;
        if (c.read)
            console.start_reading();
        const int code = without_threads([&] {
            console_output output(console.write_end);
            output.write(lines.data(), 100);
            if (c.lifted && !lift_thread_limit())
                return no_limit_here;
            output.write(lines.data() + 100, lines.size() - 100);
            if (thread_count() != (c.lifted ? 2 : 1))
                return 2;
            return output.finish() ? 0 : 1;
        });
        if (code == no_limit_here)
            GTEST_SKIP() << "no process limit can be set here";
        EXPECT_EQ(code, c.expected);
        if (!c.read)
            console.start_reading();
        const std::string shown = console.shown();
        if (c.read)
            EXPECT_TRUE(shown == lines) << "shown " << shown.size() << " of " << lines.size() << " bytes";
        else
            EXPECT_EQ(lines.compare(0, shown.size(), shown), 0) << "not the text's start";
    }
}

} // namespace
