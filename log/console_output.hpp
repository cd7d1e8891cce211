#ifndef TARNIK_LOG_CONSOLE_OUTPUT_HPP
#define TARNIK_LOG_CONSOLE_OUTPUT_HPP

// The console's text, kept away from the threads that write it.
//
// A console may take nothing for as long as someone likes: a terminal held
// with Ctrl-S, a console window in which text is being selected, a pipe that
// nobody reads. A thread that wrote to it directly would stop there, and the
// I/O thread must never stop, or the port goes unread and records are lost.
// So text is only queued here, in a bounded queue that a thread of its own
// writes to the console. When the queue is full, new text is dropped and
// counted; once the console has taken most of the queue, one line tells how
// much was not shown, so that the person at the console knows that the log
// file has more.
//
// The console thread is woken at a line end or a flush, and only when it
// waits; whatever is queued while it writes goes out with its next write.
// A line at a line's pace thus costs one wake-up; lines that follow the last
// write within a millisecond come in a flood, and the thread lets them
// gather for that millisecond so that one write takes many of them.
//
// It never waits inside a write: it waits for room (poll), then writes a
// piece that the console takes at once (what a pipe takes whole, a few
// hundred bytes to a terminal; a file needs no room). A terminal said to
// have room may still take a piece only seconds later, so the thread writes
// it through a descriptor of its own, opened anew on the same terminal, that
// takes what fits and returns. It is kept only where the kernel shows it is
// that very terminal (a master's name opens a new pseudo-terminal); else the
// shell's descriptor serves as for a pipe. While there is no
// room it looks every so often at the console's backlog (the unread bytes of
// a pipe, a terminal's output queue), since a full pipe read in small pieces
// has no room for seconds although its reader takes bytes all along.
// finish gives the console what is left, and gives up only after a whole
// patience in which the console took no byte at all; a console that is gone
// (a closed pipe) just loses its text. The shell's descriptor is never
// made non-blocking: its open file is shared with the shell.
//
// Where the system starts no thread (a user's process limit), each writer
// writes the console itself, waiting for it as finish would, and tries again
// to start the thread with its next text. A write to a terminal that could
// not be opened anew may still wait inside the system, and its writer then
// waits with it.
//
// It is a stream buffer so that std::cout can write into it: then everything
// written to std::cout reaches the console in the order it was written.

#include <chrono>
#include <cstddef>
#include <memory>
#include <streambuf>
#include <thread>

class console_output : public std::streambuf
{
public:
    static const std::size_t default_capacity = 64 * 1024;

    // `console` is the file descriptor to write to; 1 is standard output.
    explicit console_output(int console = 1, std::size_t capacity = default_capacity);
    // Finishes when finish was not called.
    ~console_output() override;
    console_output(const console_output&) = delete;
    console_output& operator=(const console_output&) = delete;

    // Never waits for the console, unless no thread could be started.
    void write(const char* text, std::size_t size);

    // Waits until the console has taken everything queued, or has taken no
    // byte for `patience`, and ends the console thread; true when the
    // console got everything. Text written afterwards is dropped. Without a
    // patience: a second, two for a terminal, whose room opens in steps.
    bool finish();
    bool finish(std::chrono::milliseconds patience);

    // How often the console thread has come back from waiting for text.
    unsigned long long wake_ups() const;

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    struct shared_state;
    // False when the system starts no thread now.
    bool start_writer();

    // Shared with the console thread: one that a write to the console holds
    // when it is given up on is left to end with the process, and must still
    // find its state.
    std::shared_ptr<shared_state> state;
    std::thread writer;
};

#endif
