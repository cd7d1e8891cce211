#ifndef TARNIK_TESTS_STOP_SIGNAL_MASK_HPP
#define TARNIK_TESTS_STOP_SIGNAL_MASK_HPP

// For tests of threads that must never take a stop signal: the stop signals
// are unblocked in the calling thread first, so a thread started afterwards
// has them blocked only if the code under test blocked them.

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

const int tested_stop_signals[] = {SIGINT, SIGTERM, SIGABRT};

// Unblocks the stop signals and the `others` in the calling thread; true on
// success.
inline bool unblock_stop_signals(std::initializer_list<int> others = {})
{
    sigset_t unblocked;
    sigemptyset(&unblocked);
    for (int signal_number : tested_stop_signals)
        sigaddset(&unblocked, signal_number);
    for (int signal_number : others)
        sigaddset(&unblocked, signal_number);
    return pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr) == 0;
}

#endif
