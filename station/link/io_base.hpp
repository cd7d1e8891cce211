#ifndef TARNIK_STATION_LINK_IO_BASE_HPP
#define TARNIK_STATION_LINK_IO_BASE_HPP

// Owner of the station link's I/O service and the one thread that runs it.
//
// Every completion of the link runs on that thread. A handler's exception
// that reaches the run loop is logged and the loop goes on: one bad command
// must not stop every station. The thread holds the service too, so a thread
// that outlives its owner (the owner let go on the I/O thread itself) never
// runs a destroyed service; on any other thread the owner joins it. The
// thread never takes a stop signal (see stop_signals).

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace si {

class io_base
{
public:
    // An empty service makes the owner create one with its work guard and
    // I/O thread; a given service is run by whoever supplied it.
    explicit io_base(boost::shared_ptr<boost::asio::io_service> service);
    ~io_base();

    io_base(const io_base&) = delete;
    io_base& operator=(const io_base&) = delete;

    // Stops the service and waits for the I/O thread to finish the handler
    // in hand, so nothing runs on it afterwards. Safe to call again; on the
    // I/O thread itself it stops the service without waiting.
    void shutdown();

    boost::shared_ptr<boost::asio::io_service> io_service;
    boost::shared_ptr<boost::asio::io_service::work> work;
    boost::shared_ptr<boost::thread> thread;

private:
    boost::mutex shutdown_mutex;
};

} // namespace si

#endif
