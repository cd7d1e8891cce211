#ifndef TARNIK_APP_STOP_SIGNAL_HPP
#define TARNIK_APP_STOP_SIGNAL_HPP

// The stop request: a flag under a mutex that the main thread waits on.
//
// A handler that locks a mutex must not run in signal context on POSIX: it
// may interrupt the very thread that holds the lock. There the stop signals
// are blocked in every thread from the start of main (threads inherit the
// mask, so a stop asked for during set-up stays pending instead of killing a
// half set-up program) and one thread takes them with sigwait and calls
// handle_stop_signal as a plain function. A second stop signal then gets the
// default effect, so an exit that hangs can still be ended from the console.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

extern boost::condition_variable_any stop_condition;
extern boost::recursive_mutex stop_mutex;
extern bool stop_requested;

void handle_stop_signal(int signal_number);

// First thing in main, before any thread exists.
void block_stop_signals();

// After the set-up: from here on a stop signal sets the flag.
void install_stop_signal_handler();

// Returns once a stop has been requested, at once if it already was.
void wait_for_stop();

#endif
