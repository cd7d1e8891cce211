/*
 * Lists the stop signals and, on POSIX, blocks them in one thread for a scope, then restores that
 * thread's previous mask exactly.
 */
#include "station/link/stop_signals.hpp"

#include <csignal>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace si {

const int stop_signals[] = {
    SIGINT,
    SIGTERM,
#if defined(SIGBREAK)
    SIGBREAK,
#endif
    SIGABRT,
};
// Derived from the array itself, so it follows the SIGBREAK condition.
const std::size_t stop_signal_count = sizeof stop_signals / sizeof stop_signals[0];

#if !defined(_WIN32)

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < stop_signal_count; ++i)
        sigaddset(&set, stop_signals[i]);
    return set;
}

stop_signals_blocked::stop_signals_blocked()
{
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous);
}

// Sets the saved mask back rather than unblocking, so signals that were blocked before the scope
// stay blocked.
stop_signals_blocked::~stop_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

#endif

} // namespace si
