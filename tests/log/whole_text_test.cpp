#include "log/whole_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_size_limit.hpp"
#include "log/opening_hook.hpp"

namespace {

const std::string neighbour_text = "another program's file, longer than the line cut short\n";
const std::string long_line = "a line longer than the room that is left\n";

std::string read_file(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path.c_str(), std::ios::binary) << text;
}

std::string proc_fd(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// The descriptors that name the file at path.
std::vector<int> descriptors_of(const std::string& path)
{
    std::vector<int> found;
    const std::filesystem::path file = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == file)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// The stream's own descriptor is left open across exec by the library; the
// one kept beside it for cutting back is the one marked close-on-exec.
std::vector<int> close_on_exec(const std::vector<int>& descriptors)
{
    std::vector<int> marked;
    for (int descriptor : descriptors)
        if (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC)
            marked.push_back(descriptor);
    return marked;
}

ino_t inode_of(const std::string& path)
{
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Sets a hook of the opening (see opening_hook.hpp) to `act` while it lives.
template <typename Result, typename... Arguments>
class opening_hook
{
public:
    using hook = Result (*)(Arguments...);

    opening_hook(hook& slot, std::function<Result(Arguments...)> act) : slot(slot)
    {
        current() = std::move(act);
        slot = &run;
    }
    ~opening_hook()
    {
        slot = nullptr;
        current() = nullptr;
    }
    opening_hook(const opening_hook&) = delete;
    opening_hook& operator=(const opening_hook&) = delete;

private:
    static std::function<Result(Arguments...)>& current()
    {
        static std::function<Result(Arguments...)> act;
        return act;
    }
    static Result run(Arguments... arguments) { return current()(arguments...); }

    hook& slot;
};

using opening_steps = opening_hook<void>;
using opening_refusals = opening_hook<int, const std::string&>;

class whole_text : public ::testing::Test
{
protected:
    whole_text()
        : path(::testing::TempDir() + "whole_text_test_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()),
          aside(path + ".aside"), other(path + ".other")
    {
        remove_files();
    }
    ~whole_text() override { remove_files(); }

    void remove_files()
    {
        for (const std::string& name : {path, aside, other, real})
            std::remove(name.c_str());
    }

    // The bytes of a line that the file written takes before it refuses.
    static constexpr int room = 10;

    // A line that passes the room left in the file written (named by
    // `written`), then one after room came back.
    void fill(std::ostream& file, const std::string& written)
    {
        {
            file_size_limit disk(written, room);
            EXPECT_NE(write_whole(file, long_line), "");
        }
        EXPECT_EQ(write_whole(file, "after\n"), "");
    }

    const std::string path;
    const std::string aside;
    const std::string other;
    const std::string real = path + ".real";
};

// What others may do to the file while it is open: the cut-back after a
// short write acts on the file written and on no other file.
TEST_F(whole_text, a_short_write_cuts_back_the_file_written_and_no_other)
{
    struct neighbour_case
    {
        const char* what;
        // Acts on the open file; gives the name by which the file written can
        // still be read, and the text the file written must hold at the end.
        std::function<std::string(std::fstream&)> act;
        const char* left;
        // Files that must come out as the neighbour put them.
        std::vector<std::string> neighbours;
    };
    int reader = -1;
    const neighbour_case cases[] = {
        {"renamed, a new file put under its name",
         [&](std::fstream&) {
             std::filesystem::rename(path, aside);
             write_file(path, neighbour_text);
             return aside;
         },
         "before\nafter\n", {path}},
        {"deleted, a new file put under its name",
         [&](std::fstream&) {
             reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             std::filesystem::remove(path);
             write_file(path, neighbour_text);
             return proc_fd(reader);
         },
         "before\nafter\n", {path}},
        {"cut to nothing by someone else",
         [&](std::fstream&) {
             std::filesystem::resize_file(path, 0);
             return path;
         },
         "after\n", {}},
        {"a copy of the stream's settings made and gone",
         [&](std::fstream& file) {
             std::ios copy(nullptr);
             copy.copyfmt(file);
             return path;
         },
         "before\nafter\n", {}},
        {"the kept descriptor closed and its number given to another file",
         [&](std::fstream&) {
             const std::vector<int> kept = close_on_exec(descriptors_of(path));
             EXPECT_EQ(kept.size(), 1u);
             write_file(other, neighbour_text);
             const int neighbour = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
             for (int descriptor : kept)
                 ::dup2(neighbour, descriptor);
             ::close(neighbour);
             return path;
         },
         nullptr, {other}},
    };
    for (const neighbour_case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_files();
        {
            std::fstream file;
            ASSERT_TRUE(open_for_whole_text(file, path, std::ios::app));
            ASSERT_EQ(write_whole(file, "before\n"), "");
            const std::string written = c.act(file);
            fill(file, written);
            if (c.left) {
                EXPECT_EQ(read_file(written), c.left);
            }
        }
        for (const std::string& neighbour : c.neighbours)
            EXPECT_EQ(read_file(neighbour), neighbour_text) << neighbour;
        if (reader >= 0)
            ::close(reader);
        reader = -1;
    }
}

// Someone swaps the file under the path with another one between the steps of
// the opening, once or back and forth: whichever file the stream writes, the
// cut-back acts on that one, and the other keeps its text. Without /proc the
// stream opens the path itself, with no cut-back: its file keeps the part of
// the line it took.
TEST_F(whole_text, a_path_swapped_during_the_opening_leaves_the_other_file_alone)
{
    const std::string first_text = "the first file's own text, longer than the line cut short\n";
    const std::string second_text = "the second file's own text, longer than the line cut short\n";
    struct swap_case
    {
        const char* what;
        // The steps after which the two files swap names, counted from 1.
        std::vector<int> swaps;
        bool proc = true;
    };
    const swap_case cases[] = {
        {"swapped once", {1}},
        {"swapped and swapped back", {1, 2}},
        {"swapped three times", {1, 2, 3}},
        {"swapped after the second step and back", {2, 3}},
        {"swapped once, without /proc", {1}, false},
    };
    for (std::ios::openmode mode : {std::ios::app, std::ios::trunc})
        for (bool symlinked : {false, true})
            for (const swap_case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (mode == std::ios::app ? ", appending" : ", written anew") +
                             (symlinked ? ", through a symbolic link" : ""));
                remove_files();
                // The files swap under `named`, which the path is or links to.
                const std::string& named = symlinked ? real : path;
                if (symlinked)
                    std::filesystem::create_symlink(real, path);
                write_file(named, first_text);
                write_file(other, second_text);
                const std::map<ino_t, std::string> was = {{inode_of(named), first_text},
                                                          {inode_of(other), second_text}};
                std::fstream file;
                {
                    opening_refusals no_proc(opening_refusal, [&](const std::string& name) {
                        return !c.proc && name.rfind("/proc/", 0) == 0 ? ENOENT : 0;
                    });
                    int step = 0;
                    opening_steps swapping(between_opening_steps, [&] {
                        ++step;
                        if (std::find(c.swaps.begin(), c.swaps.end(), step) == c.swaps.end())
                            return;
                        std::filesystem::rename(named, aside);
                        std::filesystem::rename(other, named);
                        std::filesystem::rename(aside, other);
                    });
                    ASSERT_TRUE(open_for_whole_text(file, path, mode));
                }
                ASSERT_EQ(write_whole(file, "before\n"), "");
                const std::string& written =
                    read_file(named).find("before\n") != std::string::npos ? named : other;
                fill(file, written);
                file.close();

                int changed = 0;
                for (const std::string& name : {named, other}) {
                    const std::string before = was.at(inode_of(name));
                    const std::string text = read_file(name);
                    if (text == before)
                        continue;
                    ++changed;
                    const std::string taken = c.proc ? std::string() : long_line.substr(0, room);
                    EXPECT_EQ(text, (mode == std::ios::app ? before : std::string()) + "before\n" + taken + "after\n")
                        << name;
                }
                EXPECT_EQ(changed, 1);
            }
}

// The stream written anew has no append mode: after the cut-back the next
// text follows the last whole one, with no gap where the cut text was.
TEST_F(whole_text, a_file_written_anew_goes_on_at_the_end_of_its_last_whole_text)
{
    std::fstream file;
    ASSERT_TRUE(open_for_whole_text(file, path, std::ios::trunc));
    ASSERT_EQ(write_whole(file, "before\n"), "");
    fill(file, path);
    EXPECT_EQ(read_file(path), "before\nafter\n");
}

// Someone cuts the file shorter than the part of the text it took, between
// the write and the cut-back: the file is cut to nothing, never past it.
TEST_F(whole_text, a_file_cut_shorter_meanwhile_is_cut_back_to_nothing)
{
    class cut_meanwhile : public std::streambuf
    {
    public:
        explicit cut_meanwhile(const std::string& path) : path(path) {}

    protected:
        std::streamsize xsputn(const char* text, std::streamsize size) override
        {
            std::ofstream(path.c_str(), std::ios::app).write(text, size / 2);
            std::filesystem::resize_file(path, 2);
            return size / 2;
        }

    private:
        std::string path;
    };
    std::fstream file;
    ASSERT_TRUE(open_for_whole_text(file, path, std::ios::app));
    ASSERT_EQ(write_whole(file, "before\n"), "");
    cut_meanwhile neighbour(path);
    std::streambuf* own = static_cast<std::ios&>(file).rdbuf(&neighbour);
    EXPECT_NE(write_whole(file, long_line), "");
    static_cast<std::ios&>(file).rdbuf(own);
    EXPECT_EQ(read_file(path), "");
}

// A device that takes one opener at a time (a printer's lp device) refuses
// every opening while a descriptor of it is held, by its path or through
// /proc. It opens all the same and gets every line, written without the
// cut-back by the stream that opened it alone.
TEST_F(whole_text, a_file_that_takes_one_opener_at_a_time_gets_every_line)
{
    for (std::ios::openmode mode : {std::ios::app, std::ios::trunc}) {
        SCOPED_TRACE(mode == std::ios::app ? "appending" : "written anew");
        write_file(path, "kept\n");
        int refused = 0;
        std::fstream file;
        {
            opening_refusals device(opening_refusal, [&](const std::string& name) {
                if (descriptors_of(name).empty())
                    return 0;
                ++refused;
                return EBUSY;
            });
            ASSERT_TRUE(open_for_whole_text(file, path, mode));
        }
        EXPECT_GT(refused, 0);
        EXPECT_EQ(write_whole(file, "first\n"), "");
        EXPECT_EQ(write_whole(file, "second\n"), "");
        file.close();
        EXPECT_EQ(read_file(path), std::string(mode == std::ios::app ? "kept\n" : "") + "first\nsecond\n");
    }
}

// Without /proc a FIFO is opened by its path while the descriptor is still
// held, so its reader never sees the end of its writers before the stream is
// open.
TEST_F(whole_text, a_fifo_opened_without_proc_never_shows_its_reader_an_end)
{
    for (std::ios::openmode mode : {std::ios::app, std::ios::trunc}) {
        SCOPED_TRACE(mode == std::ios::app ? "appending" : "written anew");
        remove_files();
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        bool written = false;
        bool ended = false;
        std::fstream file;
        {
            opening_refusals no_proc(opening_refusal, [&](const std::string& name) {
                // A reader without writers reads nothing; with one, it would wait.
                char byte;
                if (::read(reader, &byte, 1) < 0 && errno == EAGAIN)
                    written = true;
                else if (written)
                    ended = true;
                return name.rfind("/proc/", 0) == 0 ? ENOENT : 0;
            });
            EXPECT_TRUE(open_for_whole_text(file, path, mode));
        }
        EXPECT_TRUE(written);
        EXPECT_FALSE(ended);
        EXPECT_EQ(write_whole(file, "line\n"), "");
        char text[16] = {};
        EXPECT_EQ(::read(reader, text, sizeof text), 5);
        EXPECT_STREQ(text, "line\n");
        file.close();
        ::close(reader);
    }
}

// A child process started while the file is open gets no descriptor of it
// from the cut-back.
TEST_F(whole_text, the_descriptor_kept_for_the_cut_back_is_closed_on_exec)
{
    for (std::ios::openmode mode : {std::ios::app, std::ios::trunc}) {
        std::ofstream file;
        ASSERT_TRUE(open_for_whole_text(file, path, mode));
        const std::vector<int> descriptors = descriptors_of(path);
        EXPECT_EQ(descriptors.size(), 2u);
        EXPECT_EQ(close_on_exec(descriptors).size(), 1u);
    }
}

} // namespace
