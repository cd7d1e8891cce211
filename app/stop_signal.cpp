#include "app/stop_signal.hpp"

#include <csignal>
#include <cstddef>

#include <boost/thread/lock_types.hpp>

#include "station/link/stop_signals.hpp"

#if !defined(_WIN32)
#include <pthread.h>

#include <thread>
#endif

namespace {

#if !defined(_WIN32)

const char stop_signal_thread_name[] = "stop-signals";

void take_stop_signals()
{
#if defined(__linux__)
    // Its name tells from outside that a stop signal is now taken.
    pthread_setname_np(pthread_self(), stop_signal_thread_name);
#endif
    sigset_t set = si::stop_signal_set();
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

void install_stop_signal_handler()
{
#if defined(_WIN32)
    for (std::size_t i = 0; i < si::stop_signal_count; ++i)
        std::signal(si::stop_signals[i], handle_stop_signal);
#else
    // Blocked first: a signal from here on stays pending until the thread
    // below takes it.
    const sigset_t set = si::stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal inherited from the parent would never reach sigwait.
    for (std::size_t i = 0; i < si::stop_signal_count; ++i)
        std::signal(si::stop_signals[i], SIG_DFL);
    std::thread(take_stop_signals).detach();
#endif
}

void wait_for_stop()
{
    boost::unique_lock<boost::recursive_mutex> lock(stop_mutex);
    while (!stop_requested)
        stop_condition.wait(lock);
}
