#ifndef TARNIK_STATION_LINK_CHANNEL_INPUT_HPP
#define TARNIK_STATION_LINK_CHANNEL_INPUT_HPP

// The receiving half of a channel.
//
// Received bytes pile up until the protocol cuts a command from them; each
// command is offered to the awaited responses, newest registration first,
// and handled by the first that accepts it. A registration may carry a
// time-out timer on the I/O owner's service. Bytes that arrive before a
// protocol is set are kept and cut once one is set.
//
// Every member is guarded by the recursive mutex, which handlers running
// inside on_command or a time-out take again when they register responses
// or write on the same channel. A caller that must set the protocol and
// register its responses with no command offered in between locks `mutex`
// around both.
//
// A frame left incomplete while the line stays quiet for `quiet_period`
// (1 second) never completes: a real frame's bytes follow each other within
// milliseconds. It is given up then, logged as invalid input, and the bytes
// behind it are cut. The timer runs on the I/O thread and holds the channel
// only weakly. It keeps the steady clock, so a system clock set back or
// forward moves no give-up. A slow line hands over a byte or two a read, so
// an arrival only notes its time and starts a wait when none is running; a
// wait that runs out waits again for the rest of a quiet period after the
// last arrival that left bytes pending, and one that finds nothing pending
// ends there. A line that keeps sending thus costs one timer operation a
// quiet period, not one a read.
//
// Once a response is registered the channel holds itself (`self`) until
// remove_response empties the list, so the transport's completions, which do
// not own the channel, never outlive it while it is in use.

#include <list>
#include <utility>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "station/link/channel_input_interface.hpp"
#include "station/link/io_base.hpp"

namespace si {

class channel_input : public channel_input_interface, public boost::enable_shared_from_this<channel_input>
{
public:
    typedef boost::shared_ptr<boost::asio::deadline_timer> timer_ptr;
    typedef std::pair<boost::shared_ptr<response_interface>, timer_ptr> registration;

    explicit channel_input(boost::shared_ptr<io_base> io_owner);
    ~channel_input() override;

    void set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol) override;
    boost::shared_ptr<channel_protocol_interface> get_protocol() override;

    void add_response(boost::shared_ptr<response_interface> response,
                      const boost::posix_time::time_duration& timeout,
                      boost::function<void()> on_timeout) override;
    void remove_response(const boost::shared_ptr<response_interface>& response) override;

    // Appends and cuts; what the protocol or a handler throws goes on to the
    // caller, the rejected bytes consumed.
    void append_input(unsigned size, const unsigned char* bytes);
    void process_input();

    // What a transport calls with each arrival: as append_input, but never
    // throws. A failure is logged as "Input processing failed: " and the
    // bytes behind a rejected frame are cut at once, not at the next arrival.
    void receive_input(unsigned size, const unsigned char* bytes);

    void on_command(unsigned char code, unsigned size, boost::shared_array<unsigned char> data, bool fixed);
    void on_response_timeout(timer_ptr timer, boost::function<void()> on_timeout);

    boost::shared_ptr<io_base> io_owner;
    boost::shared_ptr<channel_protocol_interface> protocol;
    std::list<registration> pending_responses;
    boost::shared_array<unsigned char> input_buffer;
    unsigned input_size;
    boost::recursive_mutex mutex;
    boost::shared_ptr<channel_input> self;

    // How many pending bytes from the first on belong to a rejected frame.
    unsigned damaged_input;
    // How long the line must be quiet before an incomplete frame is given up.
    boost::posix_time::time_duration quiet_period;
    boost::shared_ptr<boost::asio::steady_timer> quiet_timer;
    // When the last arrival that left bytes pending came.
    boost::asio::steady_timer::time_point last_arrival;
    bool quiet_wait_outstanding;

private:
    void cut_input(bool give_up_first);
    void process_kept_input();
    void go_on_after_failure(unsigned pending_before);
    void watch_quiet_line();
    void wait_for_quiet_line(boost::asio::steady_timer::time_point until);
    // When the line has been quiet for a quiet period since the last arrival.
    boost::asio::steady_timer::time_point quiet_from() const;
    static void on_quiet_line(boost::weak_ptr<channel_input> alive, const boost::system::error_code& error);
    void give_up_pending_input();
};

} // namespace si

#endif
