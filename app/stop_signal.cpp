#include "app/stop_signal.hpp"

#include <csignal>

#include <boost/thread/lock_types.hpp>

#if !defined(_WIN32)
#include <pthread.h>

#include <thread>
#endif

namespace {

const int stop_signals[] = {
    SIGINT,
    SIGTERM,
#if defined(SIGBREAK)
    SIGBREAK,
#endif
    SIGABRT,
};

#if !defined(_WIN32)

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : stop_signals)
        sigaddset(&set, signal_number);
    return set;
}

void take_stop_signals()
{
    sigset_t set = stop_signal_set();
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0)
        return;
    handle_stop_signal(signal_number);

    // The next one ends the process as if nothing had caught it.
    if (sigwait(&set, &signal_number) != 0)
        return;
    std::signal(signal_number, SIG_DFL);
    sigset_t single;
    sigemptyset(&single);
    sigaddset(&single, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &single, nullptr);
    std::raise(signal_number);
}

#endif

} // namespace

void handle_stop_signal(int)
{
    boost::unique_lock<boost::recursive_mutex> lock(stop_mutex);
    stop_requested = true;
    stop_condition.notify_all();
}

void block_stop_signals()
{
#if !defined(_WIN32)
    // An ignored signal inherited from the parent would never reach sigwait.
    for (int signal_number : stop_signals)
        std::signal(signal_number, SIG_DFL);
    sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

void install_stop_signal_handler()
{
#if defined(_WIN32)
    for (int signal_number : stop_signals)
        std::signal(signal_number, handle_stop_signal);
#else
    std::thread(take_stop_signals).detach();
#endif
}

void wait_for_stop()
{
    boost::unique_lock<boost::recursive_mutex> lock(stop_mutex);
    while (!stop_requested)
        stop_condition.wait(lock);
}
