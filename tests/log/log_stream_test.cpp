/*
 * Tests log_stream, which writes each message to the console and, once opened, also to a log file
 * framed by an opening and a closing line. The fixture gives each test its own file in the test
 * temp directory, removes it before and after, and saves std::cout's format so it can be put back.
 * A test captures the console with console_capture, writes through the log, then compares the file
 * text after its opening line and the console text. The cases cover per-stream formatting, partial
 * lines, a file held to a size by file_size_limit, a renamed file, no file, repeated runs and two
 * writing threads.
 */
#include "log/log_stream.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <ios>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "file_size_limit.hpp"

namespace {

// Shape of the stamp in the opening and closing lines: four-digit year, three-letter month,
// two-digit day, then hours, minutes and seconds; only the shape is checked, never the time
// itself.
const std::string stamp =
    "\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} \\d{2}:\\d{2}:\\d{2}";
// Used with regex_match, so the whole line must match, with nothing before or after.
const std::regex log_init("=== tarnik 1\\.0\\.0 - log init - " + stamp + " ===");
const std::regex log_stop("=== tarnik 1\\.0\\.0 - log stop - " + stamp + " ===");

// A trailing '\n' adds no empty line and a last piece without '\n' is still kept, so "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class log_stream_test : public ::testing::Test
{
protected:
    // The file name carries the test's name, so no two tests share a file, and it is removed first
    // because the log appends to what is already there; console_format has no buffer and only
    // holds cout's format state copied by copyfmt.
    log_stream_test()
        : path(::testing::TempDir() + "log_stream_test_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log"),
          console_format(nullptr)
    {
        std::remove(path.c_str());
        console_format.copyfmt(std::cout);
    }
    // Puts std::cout's saved format back, so settings one test leaves on the console do not reach
    // the next.
    ~log_stream_test() override
    {
        std::cout.copyfmt(console_format);
        std::remove(path.c_str());
    }

    // What the file holds after its opening line, which must be there.
    std::string file_messages()
    {
        std::string text = read_file(path);
        // No line end means the opening line is missing or unfinished; that is reported, and the
        // whole text is returned so the caller's comparison shows it.
        std::string::size_type end = text.find('\n');
        EXPECT_NE(end, std::string::npos) << text;
        if (end == std::string::npos)
            return text;
        EXPECT_TRUE(std::regex_match(text.substr(0, end), log_init)) << text;
        return text.substr(end + 1);
    }

    const std::string path;
    std::ios console_format;
};

// The opening line goes to the file only, while each message goes to both, with the same text.
TEST_F(log_stream_test, message_reaches_file_then_console_with_the_same_text)
{
    console_capture console;
    log_stream log;
    ASSERT_TRUE(log.open(path));
    EXPECT_TRUE(log.file_open);
    EXPECT_EQ(console.text(), "") << "the opening line is for the file only";

    log << "Output was set to " << std::string("cards.txt") << std::endl;
    log << "card " << 123456 << ' ' << 'x' << ' ' << 2.5 << std::endl;
    // Flushed at every line end: the file is complete while the log lives.
    EXPECT_EQ(file_messages(), "Output was set to cards.txt\ncard 123456 x 2.5\n");
    EXPECT_EQ(console.text(), "Output was set to cards.txt\ncard 123456 x 2.5\n");
}

// One row of the formatting table: prepare_file and prepare_console set state on each stream
// before insert runs; in_file and on_console are the expected texts without the line end.
struct format_case
{
    const char* what;
    std::function<void(std::ios&)> prepare_file;
    std::function<void(std::ios&)> prepare_console;
    std::function<void(log_stream&)> insert;
    std::string in_file;
    std::string on_console;
};

// Leaves a stream's settings as they are.
void leave(std::ios&) {}

TEST_F(log_stream_test, each_stream_formats_by_its_own_settings)
{
    // Settings made on file_format() or console_format() stay with that stream, while manipulators
    // inserted through the log reach both; for example setw(4) pads 7 by each stream's own fill,
    // giving "***7" in the file and "...7" on the console, and precision 2 turns 3.14159 into
    // "3.1" in the file only.
    const format_case cases[] = {
        {"base of the file only", [](std::ios& s) { std::hex(s); }, leave, [](log_stream& l) { l << 255; }, "ff",
         "255"},
        {"base manipulator through the log reaches both", leave, leave,
         [](log_stream& l) { l << std::hex << 255 << std::dec << ' ' << 255; }, "ff 255", "ff 255"},
        {"width through the log, fill of each stream", [](std::ios& s) { s.fill('*'); },
         [](std::ios& s) { s.fill('.'); }, [](log_stream& l) { l << std::setw(4) << 7; }, "***7", "...7"},
        {"boolalpha of the console only", leave, [](std::ios& s) { std::boolalpha(s); },
         [](log_stream& l) { l << true; }, "1", "true"},
        {"precision of the file only", [](std::ios& s) { s.precision(2); }, leave,
         [](log_stream& l) { l << 3.14159; }, "3.1", "3.14159"},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the file lets file_messages see only this case's opening line and text.
        std::remove(path.c_str());
        console_capture console;
        log_stream log;
        ASSERT_TRUE(log.open(path));
        c.prepare_file(log.file_format());
        c.prepare_console(log.console_format());
        c.insert(log);
        // The line end makes the file take the case's text.
        log << std::endl;
        EXPECT_EQ(file_messages(), c.in_file + "\n");
        EXPECT_EQ(console.text(), c.on_console + "\n");
    }
}

// A message written in pieces reaches the console at a flush, the file only
// with its line end; one left unended at exit stands on its own line.
TEST_F(log_stream_test, pieces_of_a_line_wait_for_its_end_in_the_file)
{
    // The capture outlives the log, so what the log writes while being destroyed is still caught.
    console_capture console;
    {
        log_stream log;
        ASSERT_TRUE(log.open(path));
        log << "Program set to ";
        EXPECT_EQ(console.text(), "");
        log << std::flush;
        EXPECT_EQ(console.text(), "Program set to ");
        // The flush gave the piece to the console, but the file still holds only its opening line.
        EXPECT_EQ(file_messages(), "");
        // "last words" has no line end and stays pending until the log is destroyed.
        log << "station punch mode." << std::endl << "last words";
        EXPECT_EQ(file_messages(), "Program set to station punch mode.\n");
        EXPECT_EQ(console.text(), "Program set to station punch mode.\n");
    }
    // At destruction the console gets the pending piece as is, while the file gets it as its own
    // line before the closing line; lines[0] is the first message, since file_messages drops the
    // opening line.
    EXPECT_EQ(console.text(), "Program set to station punch mode.\nlast words");
    const std::vector<std::string> lines = lines_of(file_messages());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "last words");
    EXPECT_TRUE(std::regex_match(lines[2], log_stop)) << lines[2];
}

// A log file on a disk that fills up and gets room again, twice: the file
// holds whole lines only, each once, and goes on to its closing line; the
// console has every message and says once a stretch that the file fails.
TEST_F(log_stream_test, a_filling_file_keeps_whole_lines_and_goes_on_when_room_comes_back)
{
    // room is the byte count given to file_size_limit; messages_taken is how many whole messages
    // the file is expected to keep under it.
    struct room_case
    {
        const char* what;
        rlim_t room;
        int messages_taken;
    };
    const std::string message = "record arrived: 100222 10:03:42.000";
    // One message with its '\n', so line_size lands exactly at a line end and line_size + 16 lands
    // inside the second line.
    const rlim_t line_size = message.size() + 1;
    const room_case cases[] = {
        {"no room", 0, 0},
        {"room ends inside a line", 7, 0},
        {"room ends at a line end", line_size, 1},
        {"room ends inside the second line", line_size + 16, 1},
    };
    const int messages_while_full = 3;
    // The console note expected when a file write fails, built from EFBIG's text in the generic
    // category.
    const std::string failed = "Log file write failed: " + std::error_code(EFBIG, std::generic_category()).message();
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        console_capture console;
        std::string in_file = "before\n", on_console = "before\n";
        {
            log_stream log;
            ASSERT_TRUE(log.open(path));
            log << "before" << std::endl;
            {
                file_size_limit disk(path, c.room);
                for (int i = 0; i < messages_while_full; ++i) {
                    // In pieces, as the callers write it.
                    log << "record arrived: " << 100222 << " ";
                    log << "10:03:42.000" << std::endl;
                    // The note comes once per stretch, just before the console copy of the first
                    // message the file refused; with room = line_size, message 0 is kept, the note
                    // precedes message 1, and message 2 follows without a note.
                    if (i == c.messages_taken)
                        on_console += failed + "\n";
                    if (i < c.messages_taken)
                        in_file += message + "\n";
                    on_console += message + "\n";
                }
            }
            // The limit is gone once disk leaves scope, so "after" must reach the file again.
            log << "after" << std::endl;
            {
                // A second full stretch with no room: "lost" is refused and the note is printed
                // again, once.
                file_size_limit disk(path, 0);
                log << "lost" << std::endl;
            }
            log << "exitting" << std::endl;
            in_file += "after\nexitting\n";
            on_console += "after\n" + failed + "\nlost\nexitting\n";
        }
        EXPECT_EQ(console.text(), on_console);
        const std::string text = file_messages();
        // Searching back from size() - 2 skips the final '\n' and finds the end of the line before
        // it, so last_line is where the closing line starts; that line is matched by pattern
        // because its stamp cannot be predicted.
        const std::string::size_type last_line = text.rfind('\n', text.size() - 2) + 1;
        EXPECT_EQ(text.substr(0, last_line), in_file);
        ASSERT_EQ(text.back(), '\n') << text;
        EXPECT_TRUE(std::regex_match(text.substr(last_line, text.size() - last_line - 1), log_stop)) << text;
    }
}

// The log file renamed while it is open and a new file put under its name,
// as when old logs are moved aside, then the disk fills: the log goes on in
// its own file with whole lines only, and the new file stays as it was put.
TEST_F(log_stream_test, a_log_file_renamed_while_open_keeps_whole_lines_and_the_new_file_is_left_alone)
{
    const std::string aside = path + ".old";
    const std::string newcomer = "someone else's log, put where the old one was\n";
    std::remove(aside.c_str());
    console_capture console;
    {
        log_stream log;
        ASSERT_TRUE(log.open(path));
        log << "before" << std::endl;
        // The log's open file now lives under aside, and a new file is put under the old name.
        ASSERT_EQ(0, std::rename(path.c_str(), aside.c_str()));
        std::ofstream(path.c_str()) << newcomer;
        {
            // Only 7 bytes of room in the log's own file, so the record line cannot be taken whole
            // and must be cut back there, not in the new file.
            file_size_limit disk(aside, 7);
            log << "record arrived: " << 100222 << " 10:03:42.000" << std::endl;
        }
        log << "after" << std::endl;
    }
    EXPECT_EQ(read_file(path), newcomer);
    const std::vector<std::string> lines = lines_of(read_file(aside));
    // Opening line, "before", "after" and closing line: the refused record left nothing behind.
    ASSERT_EQ(lines.size(), 4u) << read_file(aside);
    EXPECT_TRUE(std::regex_match(lines[0], log_init)) << lines[0];
    EXPECT_EQ(lines[1], "before");
    EXPECT_EQ(lines[2], "after");
    EXPECT_TRUE(std::regex_match(lines[3], log_stop)) << lines[3];
    std::remove(aside.c_str());
}

// The log is never opened, so file_open stays false and only the console gets the text.
TEST_F(log_stream_test, without_file_only_the_console_is_written)
{
    console_capture console;
    {
        log_stream log;
        log << "Communication device was not set." << std::endl;
        EXPECT_FALSE(log.file_open);
    }
    EXPECT_EQ(console.text(), "Communication device was not set.\n");
}

TEST_F(log_stream_test, file_that_cannot_be_opened_leaves_the_console_alone)
{
    // The parent folder does not exist, so the opening fails.
    const std::string missing = ::testing::TempDir() + "no_such_folder_for_log_stream/x.log";
    console_capture console;
    {
        log_stream log;
        EXPECT_FALSE(log.open(missing));
        EXPECT_FALSE(log.file_open);
        // A failed opening prints nothing on the console.
        EXPECT_EQ(console.text(), "");
        log << "still here" << std::endl;
    }
    EXPECT_EQ(console.text(), "still here\n");
    // The failed opening left no file behind.
    EXPECT_FALSE(std::ifstream(missing.c_str()).is_open());
}

// Each pass opens and destroys its own log on the same path; the second run is appended, giving an
// opening line, a message and a closing line per run.
TEST_F(log_stream_test, runs_append_between_opening_and_closing_lines)
{
    console_capture console;
    for (const char* message : {"first run", "second run"}) {
        log_stream log;
        ASSERT_TRUE(log.open(path));
        log << message << std::endl;
    }
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 6u) << read_file(path);
    EXPECT_TRUE(std::regex_match(lines[0], log_init)) << lines[0];
    EXPECT_EQ(lines[1], "first run");
    EXPECT_TRUE(std::regex_match(lines[2], log_stop)) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], log_init)) << lines[3];
    EXPECT_EQ(lines[4], "second run");
    EXPECT_TRUE(std::regex_match(lines[5], log_stop)) << lines[5];
    EXPECT_EQ(console.text(), "first run\nsecond run\n");
}

// Two threads write at once, the way the main thread and the I/O thread do:
// single items stay whole, and a writer holding mutex() keeps its line whole.
TEST_F(log_stream_test, two_threads_writing_at_once_keep_their_lines_whole)
{
    // Many lines per thread make interleaving between the two writers likely.
    const int lines_each = 20000;
    console_capture console;
    log_stream log;
    ASSERT_TRUE(log.open(path));

    // Both threads wait on the shared future, and go is set only after both exist, so they start
    // writing together.
    std::promise<void> go;
    std::shared_future<void> started(go.get_future());
    // Each item is one string with its own '\n', put in with a single insertion and no flush.
    auto whole_items = [&log, started](char id) {
        started.wait();
        for (int i = 0; i < lines_each; ++i)
            log << std::string("item ") + id + " " + std::to_string(i) + "\n";
    };
    // The lock is held across every insertion of the line and its endl, which keeps the other
    // thread's items out of the middle of it.
    auto held_lines = [&log, started](char id) {
        started.wait();
        for (int i = 0; i < lines_each; ++i) {
            boost::lock_guard<boost::recursive_mutex> line(log.mutex());
            log << "line " << id << " " << i << std::endl;
        }
    };
    std::thread a(whole_items, 'a');
    std::thread b(held_lines, 'b');
    go.set_value();
    a.join();
    b.join();
    log << std::flush; // the plain items carry no flush of their own

    // Each line must be the next expected one from its writer, so this also checks that each
    // writer's order is kept, in the file and on the console.
    for (const std::string& text : {file_messages(), console.text()}) {
        int next_a = 0;
        int next_b = 0;
        std::vector<std::string> broken;
        for (const std::string& line : lines_of(text)) {
            if (line == "item a " + std::to_string(next_a))
                ++next_a;
            else if (line == "line b " + std::to_string(next_b))
                ++next_b;
            else
                broken.push_back(line);
        }
        // The message after << is built only when the check fails, so front() is never called on
        // an empty vector.
        EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, first: " << broken.front();
        EXPECT_EQ(next_a, lines_each);
        EXPECT_EQ(next_b, lines_each);
    }
}

} // namespace
