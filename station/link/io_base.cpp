/*
 * Runs the link's I/O service on a thread of its own when none is supplied, then stops and joins
 * that thread on shutdown or destruction. A handler's exception is logged and run is called again.
 */
#include "station/link/io_base.hpp"

#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"
#include "station/link/stop_signals.hpp"

namespace si {

namespace {

// Holding the service by value keeps it alive for as long as the loop runs.
void run_service(boost::shared_ptr<boost::asio::io_service> service)
{
    // run returns normally only once the service is stopped; after a handler throws, the loop
    // calls run again so later handlers still run.
    for (;;) {
        try {
            service->run();
            return;
        } catch (const boost::thread_interrupted&) {
            return;
        } catch (const std::exception& error) {
            boost::lock_guard<boost::recursive_mutex> line(app_log.mutex());
            app_log << "I/O handler failed: " << error.what() << std::endl;
        } catch (...) {
            boost::lock_guard<boost::recursive_mutex> line(app_log.mutex());
            app_log << "I/O handler failed." << std::endl;
        }
    }
}

} // namespace

io_base::io_base(boost::shared_ptr<boost::asio::io_service> service) : io_service(service)
{
    if (io_service)
        return;
    io_service = boost::make_shared<boost::asio::io_service>();
    work = boost::make_shared<boost::asio::io_service::work>(*io_service);
#if !defined(_WIN32)
    // Stop signals stay blocked only while the thread is created, so the new thread starts with
    // them blocked.
    const stop_signals_blocked for_the_new_thread;
#endif
    thread = boost::make_shared<boost::thread>(boost::bind(&run_service, io_service));
}

io_base::~io_base()
{
    // With a supplied service the thread is empty, so shutdown returns at once and leaves that
    // service running.
    work.reset();
    shutdown();
}

void io_base::shutdown()
{
    boost::lock_guard<boost::mutex> guard(shutdown_mutex);
    if (!thread)
        return;
    work.reset();
    io_service->stop();
    // Joining its own thread would deadlock, so the I/O thread detaches itself; run_service's copy
    // of the pointer keeps the service alive until it returns.
    if (thread->get_id() == boost::this_thread::get_id())
        thread->detach();
    else
        thread->join();
    thread.reset();
}

} // namespace si
