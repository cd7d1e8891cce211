#ifndef TARNIK_TESTS_LINK_AWAIT_CONDITION_HPP
#define TARNIK_TESTS_LINK_AWAIT_CONDITION_HPP

// Lets a test wait for what another thread does, or for the completions of a
// service it runs itself, with a generous deadline instead of a fixed sleep:
// the condition is looked at again on every notify() and every few
// milliseconds, so conditions nobody notifies (the log's text, a
// pseudo-terminal's settings) are seen as well.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_service.hpp>

class await_condition
{
public:
    static constexpr std::chrono::seconds deadline{20};

    // Runs change under the lock, then wakes every waiter.
    template <typename Change>
    void notify(Change change)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            change();
        }
        changed.notify_all();
    }
    void notify() { notify([] {}); }

    // True once condition() holds (looked at under the lock); false when the
    // deadline passed first.
    template <typename Condition>
    bool wait(Condition condition, std::chrono::milliseconds limit = deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

    // For conditions that take locks of their own: looked at every few
    // milliseconds without holding this one.
    template <typename Condition>
    static bool eventually(Condition condition, std::chrono::milliseconds limit = deadline)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
};

// For a service that the test runs itself: runs its completions one at a
// time until condition holds; false after the deadline.
template <typename Condition>
bool run_until(boost::asio::io_service& service, Condition condition,
               std::chrono::milliseconds limit = await_condition::deadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        service.restart();
        service.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
}

#endif
