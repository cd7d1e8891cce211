#ifndef TARNIK_STATION_LINK_STOP_SIGNALS_HPP
#define TARNIK_STATION_LINK_STOP_SIGNALS_HPP

// The signals that ask the program to stop: SIGINT, SIGTERM, SIGBREAK where
// it exists, and SIGABRT.
//
// On POSIX they are taken by one thread of the program's own once it waits
// for them; a thread the link starts must never take one, or the signal's
// default effect would end the process behind that thread's back. Such a
// thread is therefore started inside a stop_signals_blocked scope and keeps
// them blocked for its life.

#include <cstddef>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace si {

extern const int stop_signals[];
extern const std::size_t stop_signal_count;

#if !defined(_WIN32)
sigset_t stop_signal_set();

// Blocks the stop signals in the calling thread and gives it its own mask
// back when the scope ends; a thread started in between inherits them
// blocked.
class stop_signals_blocked
{
public:
    stop_signals_blocked();
    ~stop_signals_blocked();

    stop_signals_blocked(const stop_signals_blocked&) = delete;
    stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

private:
    sigset_t previous;
};
#endif

} // namespace si

#endif
