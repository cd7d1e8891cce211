#ifndef TARNIK_APP_STOP_SIGNAL_HPP
#define TARNIK_APP_STOP_SIGNAL_HPP

// The stop request: a flag under a mutex that the main thread waits on.
//
// Until the handler is installed, after the set-up, a stop signal has its
// default effect: a program stuck in the set-up (an output file on a FIFO
// nobody reads, a device open that hangs) can still be ended.
//
// A handler that locks a mutex must not run in signal context on POSIX: it
// may interrupt the very thread that holds the lock. There the installation
// blocks the stop signals in main, the I/O thread and the console thread
// have had them blocked from their start, and one thread takes them with
// sigwait and calls
// handle_stop_signal as a plain function. A second stop signal then gets the
// default effect, so an exit that hangs can still be ended from the console.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

extern boost::condition_variable_any stop_condition;
extern boost::recursive_mutex stop_mutex;
extern bool stop_requested;

void handle_stop_signal(int signal_number);

// On the main thread, after the set-up: from here on a stop signal sets the
// flag.
void install_stop_signal_handler();

// Returns once a stop has been requested, at once if it already was.
void wait_for_stop();

#endif
