/*
 * Checks si::io_base in its two modes. Given an empty service pointer, it creates and owns an
 * io_service, a work object and a thread that runs the service. Given a service, it only holds the
 * pointer. Each test posts handlers and meets them through await_condition, changing shared flags
 * inside notify and waiting on a predicate over them. The tests cover which thread runs handlers,
 * the I/O thread's signal mask, a handler that throws, and shutdown or release from either thread.
 */
#include "station/link/io_base.hpp"

#include <pthread.h>
#include <signal.h>

#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "link/await_condition.hpp"
#include "link/log_watch.hpp"
#include "stop_signal_mask.hpp"

namespace {

typedef boost::shared_ptr<si::io_base> owner_ptr;

// An empty service pointer makes io_base create its own service, work and thread. The result is
// held by shared_ptr so a handler can also hold or drop it.
owner_ptr own_service() { return boost::make_shared<si::io_base>(boost::shared_ptr<boost::asio::io_service>()); }

TEST(io_base, own_service_runs_handlers_on_its_thread)
{
    await_condition done;
    owner_ptr owner = own_service();
    ASSERT_TRUE(owner->io_service);
    ASSERT_TRUE(owner->work);
    ASSERT_TRUE(owner->thread);

    boost::thread::id ran_on;
    bool ran = false;
    // ran_on and ran are written inside notify, so main reads them only after the wait on the same
    // await_condition has seen ran set.
    owner->io_service->post([&] { done.notify([&] { ran_on = boost::this_thread::get_id(); ran = true; }); });
    ASSERT_TRUE(done.wait([&] { return ran; }));
    EXPECT_EQ(ran_on, owner->thread->get_id());
    EXPECT_NE(ran_on, boost::this_thread::get_id());
}

// Once main waits, a stop signal left unblocked in the I/O thread would be
// delivered there with its default effect and kill the program.
TEST(io_base, io_thread_never_takes_a_stop_signal_and_the_creator_keeps_its_mask)
{
    // The creator's mask has the stop signals and SIGUSR1 unblocked first. A blocked stop signal
    // in the I/O thread must then come from io_base, and SIGUSR1 shows that other signals keep the
    // creator's setting.
    ASSERT_TRUE(unblock_stop_signals({SIGUSR1}));

    await_condition done;
    owner_ptr owner = own_service();
    sigset_t io_mask;
    bool ran = false;
    owner->io_service->post([&] {
        done.notify([&] {
            // With a null set, pthread_sigmask only reports the calling thread's mask, here the
            // I/O thread's.
            pthread_sigmask(SIG_BLOCK, nullptr, &io_mask);
            ran = true;
        });
    });
    ASSERT_TRUE(done.wait([&] { return ran; }));
    sigset_t own_mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &own_mask);
    for (int signal_number : tested_stop_signals) {
        SCOPED_TRACE(signal_number);
        EXPECT_EQ(sigismember(&io_mask, signal_number), 1);
        EXPECT_EQ(sigismember(&own_mask, signal_number), 0);
    }
    // Only the stop signals.
    EXPECT_EQ(sigismember(&io_mask, SIGUSR1), 0);
}

TEST(io_base, given_service_is_left_to_its_supplier)
{
    boost::shared_ptr<boost::asio::io_service> service = boost::make_shared<boost::asio::io_service>();
    {
        si::io_base owner(service);
        EXPECT_EQ(owner.io_service, service);
        // A supplied service gets no work or thread from io_base, and shutdown leaves it
        // unstopped, so the supplier can still run it itself.
        EXPECT_FALSE(owner.work);
        EXPECT_FALSE(owner.thread);
        owner.shutdown();
    }
    bool ran = false;
    service->post([&] { ran = true; });
    EXPECT_FALSE(service->stopped());
    // Nothing keeps this service busy, so run executes the queued handler on this thread and
    // returns.
    service->run();
    EXPECT_TRUE(ran);
}

// A throwing handler must not end the I/O thread: every station shares it.
TEST(io_base, exception_from_handler_is_logged_and_the_thread_goes_on)
{
    struct case_t
    {
        const char* what;
        std::function<void()> handler;
        const char* logged;
    };
    const case_t cases[] = {
        {"std exception", [] { throw std::runtime_error("boom"); }, "I/O handler failed: boom\n"},
        {"other type", [] { throw 42; }, "I/O handler failed.\n"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh watch and owner per case keep one case's log text and thread out of the next.
        log_watch log;
        await_condition done;
        owner_ptr owner = own_service();
        bool after = false;
        owner->io_service->post(c.handler);
        // Posted after the throwing handler on the same one-thread service, so its running shows
        // the thread went on after the throw.
        owner->io_service->post([&] { done.notify([&] { after = true; }); });
        ASSERT_TRUE(done.wait([&] { return after; }));
        EXPECT_EQ(log.text(), c.logged);
    }
}

TEST(io_base, shutdown_stops_the_service_and_ends_the_thread)
{
    await_condition running;
    owner_ptr owner = own_service();
    bool started = false;
    bool release = false;
    bool finished = false;
    owner->io_service->post([&] {
        running.notify([&] { started = true; });
        running.wait([&] { return release; });
        finished = true;
    });
    ASSERT_TRUE(running.wait([&] { return started; }));
    // release must be set before shutdown: shutdown waits for the running handler, which would
    // otherwise wait for main forever.
    running.notify([&] { release = true; });

    owner->shutdown();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(owner->thread);
    EXPECT_TRUE(owner->io_service->stopped());

    bool ran_later = false;
    // The stopped service takes the post but nothing runs it, and a second shutdown must neither
    // fail nor run it.
    owner->io_service->post([&] { ran_later = true; });
    owner->shutdown();
    EXPECT_FALSE(ran_later);
}

// The I/O thread cannot wait for itself: a handler that shuts the owner down
// or drops its last pointer must return. The thread then runs on unattached,
// so what it touches last is shared with it.
TEST(io_base, shutdown_and_release_on_the_io_thread_do_not_wait_for_it)
{
    // The handshake is in a shared_ptr that each handler copies, so it outlives the block while
    // the I/O thread is still returning from signal.
    struct handshake
    {
        await_condition done;
        bool returned = false;
        void signal() { done.notify([this] { returned = true; }); }
        bool wait() { return done.wait([this] { return returned; }); }
    };
    {
        boost::shared_ptr<handshake> step = boost::make_shared<handshake>();
        owner_ptr owner = own_service();
        // A raw pointer keeps the handler from owning the io_base, so main's owner stays its only
        // owner.
        si::io_base* raw = owner.get();
        owner->io_service->post([step, raw] {
            raw->shutdown();
            step->signal();
        });
        ASSERT_TRUE(step->wait());
        EXPECT_FALSE(owner->thread);
    }
    {
        boost::shared_ptr<handshake> step = boost::make_shared<handshake>();
        owner_ptr last = own_service();
        boost::shared_ptr<boost::asio::io_service> service = last->io_service;
        // Once main resets its own pointer, the lambda's copy of last is the sole reference.
        // Resetting it inside the handler then destroys the io_base on its own thread; service is
        // kept separately so the post can still be made.
        auto drop_last = [step, last]() mutable {
            last.reset();
            step->signal();
        };
        last.reset();
        service->post(std::move(drop_last));
        ASSERT_TRUE(step->wait());
    }
}

} // namespace
