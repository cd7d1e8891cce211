/*
 * Arrivals are joined into one held buffer, and cut_input hands that buffer to the protocol piece
 * by piece; each command it cuts reaches on_command, which offers it to the registered responses.
 * input_buffer, input_size and damaged_input are shared by every path that cuts: arrivals, kept
 * input posted by set_protocol, and the quiet-line give-up. All of them change these only under
 * the recursive mutex. When cutting throws, the failure is logged and go_on_after_failure cuts
 * again for as long as each attempt consumes bytes. The steady quiet timer gives up a frame that
 * stays incomplete, so the bytes behind it can be cut.
 */
#include "station/link/channel_input.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"
#include "station/link/channel_protocol_interface.hpp"
#include "station/link/response_interface.hpp"

namespace si {

namespace {

typedef boost::lock_guard<boost::recursive_mutex> guard_type;

// Called inside a catch block: logs what was thrown, whatever its type.
void log_input_failure()
{
    // The bare throw rethrows the exception being handled so it can be sorted by type; called with
    // no exception active, it would end the program through std::terminate.
    guard_type line(app_log.mutex());
    try {
        throw;
    } catch (const std::exception& error) {
        app_log << "Input processing failed: " << error.what() << std::endl;
    } catch (...) {
        app_log << "Input processing failed: unknown exception" << std::endl;
    }
}

} // namespace

// The quiet timer is not made here; wait_for_quiet_line creates it on first use.
channel_input::channel_input(boost::shared_ptr<io_base> io_owner)
    : io_owner(io_owner), input_size(0), damaged_input(0), quiet_period(boost::posix_time::seconds(1)),
      quiet_wait_outstanding(false)
{
}

channel_input::~channel_input()
{
    guard_type guard(mutex);
    // A cancelled quiet wait ends with operation_aborted, which on_quiet_line ignores.
    if (quiet_timer) {
        boost::system::error_code ignored;
        quiet_timer->cancel(ignored);
    }
    for (const registration& entry : pending_responses) {
        if (entry.second) {
            boost::system::error_code ignored;
            entry.second->cancel(ignored);
        }
    }
}

void channel_input::set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol)
{
    guard_type guard(mutex);
    // Only the change from no protocol to a protocol posts the kept bytes; replacing one protocol
    // with another posts nothing.
    const bool first = !this->protocol;
    this->protocol = protocol;
    // Bytes kept while there was no protocol are cut on the I/O thread, where
    // every handler runs.
    if (first && protocol && input_size != 0)
        io_owner->io_service->post(boost::bind(&channel_input::process_kept_input, shared_from_this()));
}

boost::shared_ptr<channel_protocol_interface> channel_input::get_protocol()
{
    guard_type guard(mutex);
    return protocol;
}

void channel_input::add_response(boost::shared_ptr<response_interface> response,
                                 const boost::posix_time::time_duration& timeout,
                                 boost::function<void()> on_timeout)
{
    guard_type guard(mutex);
    timer_ptr timer;
    // A not_a_date_time timeout means no time limit: no timer is made and the registration's
    // second stays null, which on_command and the destructor both check.
    if (!timeout.is_not_a_date_time()) {
        timer.reset(new boost::asio::deadline_timer(*io_owner->io_service));
        timer->expires_at(boost::posix_time::microsec_clock::universal_time() + timeout);
        // The handler holds the channel and the timer; in on_response_timeout the timer is what
        // identifies this registration.
        timer->async_wait(boost::bind(&channel_input::on_response_timeout, shared_from_this(), timer, on_timeout));
    }
    // Pushing to the front is what makes on_command offer commands to the newest registration
    // first.
    pending_responses.push_front(registration(response, timer));
    self = shared_from_this();
}

void channel_input::remove_response(const boost::shared_ptr<response_interface>& response)
{
    // Declared before the lock: the channel may go with its last reference,
    // which must happen after the mutex is released.
    boost::shared_ptr<channel_input> released;
    guard_type guard(mutex);
    // Responses are matched by raw pointer and only the first match is erased; a response not
    // found still leads to the emptiness check.
    std::list<registration>::iterator entry =
        std::find_if(pending_responses.begin(), pending_responses.end(),
                     [&](const registration& r) { return r.first.get() == response.get(); });
    if (entry != pending_responses.end())
        pending_responses.erase(entry);
    // released was declared before guard, so it is destroyed after the mutex is unlocked; that
    // makes it safe to drop what may be the channel's last reference here.
    if (pending_responses.empty())
        released.swap(self);
}

void channel_input::append_input(unsigned size, const unsigned char* bytes)
{
    guard_type guard(mutex);
    if (size == 0)
        return;
    // Every arrival reallocates the whole buffer: 5 held bytes and 3 new ones give an 8-byte array
    // with the old 5 first.
    boost::shared_array<unsigned char> joined(new unsigned char[input_size + size]);
    std::copy(input_buffer.get(), input_buffer.get() + input_size, joined.get());
    std::copy(bytes, bytes + size, joined.get() + input_size);
    input_buffer = joined;
    input_size += size;
    process_input();
}

void channel_input::process_input()
{
    cut_input(false);
}

void channel_input::cut_input(bool give_up_first)
{
    guard_type guard(mutex);
    // Held here so the bytes under the cursor stay valid whatever a handler does.
    const boost::shared_array<unsigned char> pending = input_buffer;
    const unsigned pending_size = input_size;
    unsigned remaining = pending_size;
    const unsigned char* cursor = pending.get();
    // The working copy of damaged is stored back by keep_unconsumed, on success and on a throw
    // alike.
    unsigned damaged = damaged_input;

    // The bytes left are the last remaining of pending: with pending_size 10 and remaining 4,
    // bytes 6 to 9 are copied into a new 4-byte buffer. When remaining is 0 the buffer becomes
    // null and input_size 0. When nothing was consumed and the buffer is unchanged, it is left as
    // it is.
    auto keep_unconsumed = [&] {
        damaged_input = damaged;
        if (remaining == input_size && pending == input_buffer)
            return;
        boost::shared_array<unsigned char> rest;
        if (remaining != 0) {
            rest.reset(new unsigned char[remaining]);
            const unsigned char* from = pending.get() + (pending_size - remaining);
            std::copy(from, from + remaining, rest.get());
        }
        input_buffer = rest;
        input_size = remaining;
    };

    try {
        if (give_up_first) {
            boost::shared_ptr<channel_protocol_interface> framing = get_protocol();
            if (framing)
                framing->give_up_frame(remaining, cursor, damaged);
        }
        while (remaining != 0) {
            // Taken again for every call: a handler may switch protocols.
            boost::shared_ptr<channel_protocol_interface> framing = get_protocol();
            if (!framing)
                break;
            // The bound handler holds the channel, so a response that drops the channel's last
            // reference cannot destroy it during dispatch.
            command_handler handler = boost::bind(&channel_input::on_command, shared_from_this(),
                                                  boost::placeholders::_1, boost::placeholders::_2,
                                                  boost::placeholders::_3, boost::placeholders::_4);
            // A false result stops the loop, and the rest waits for more bytes.
            if (!framing->extract_command(remaining, cursor, handler, damaged))
                break;
        }
    } catch (...) {
        // Dropping the consumed bytes before rethrowing keeps a rejected frame from being cut
        // again.
        keep_unconsumed();
        throw;
    }
    keep_unconsumed();
}

void channel_input::receive_input(unsigned size, const unsigned char* bytes)
{
    guard_type guard(mutex);
    if (size == 0)
        return;
    // The count before any cutting: 3 held plus 5 arriving gives 8. If a failure leaves 6,
    // progress was made, and go_on_after_failure cuts again.
    const unsigned pending_before = input_size + size;
    try {
        append_input(size, bytes);
    } catch (...) {
        log_input_failure();
        go_on_after_failure(pending_before);
    }
    // Runs after a failure too, so bytes still pending after it get their quiet wait.
    watch_quiet_line();
}

void channel_input::process_kept_input()
{
    guard_type guard(mutex);
    const unsigned pending_before = input_size;
    // With nothing held, for example when a later arrival already cut it, the posted call does
    // nothing.
    if (pending_before == 0)
        return;
    try {
        process_input();
    } catch (...) {
        log_input_failure();
        go_on_after_failure(pending_before);
    }
    watch_quiet_line();
}

void channel_input::go_on_after_failure(unsigned pending_before)
{
    // Every failure consumes the frame it rejects; one that consumed nothing
    // would fail again forever, so the bytes then wait for the next arrival.
    while (input_size != 0 && input_size < pending_before) {
        // Each attempt is measured against what the previous one left, so the loop ends as soon as
        // an attempt consumes nothing.
        pending_before = input_size;
        try {
            process_input();
            return;
        } catch (...) {
            log_input_failure();
        }
    }
}

void channel_input::watch_quiet_line()
{
    // A wait that finds nothing pending ends by itself; cancelling it here
    // would cost a timer operation a record again.
    if (input_size == 0)
        return;
    // Only arrivals that leave bytes pending move last_arrival, and from it the give-up time.
    last_arrival = boost::asio::steady_timer::clock_type::now();
    if (!quiet_wait_outstanding)
        wait_for_quiet_line(quiet_from());
}

boost::asio::steady_timer::time_point channel_input::quiet_from() const
{
    return last_arrival + std::chrono::microseconds(quiet_period.total_microseconds());
}

void channel_input::wait_for_quiet_line(boost::asio::steady_timer::time_point until)
{
    if (!quiet_timer)
        quiet_timer.reset(new boost::asio::steady_timer(*io_owner->io_service));
    boost::system::error_code ignored;
    // The error_code overload keeps a failing expires_at from throwing on the I/O thread.
    quiet_timer->expires_at(until, ignored);
    quiet_timer->async_wait(boost::bind(&channel_input::on_quiet_line, weak_from_this(),
                                        boost::asio::placeholders::error));
    quiet_wait_outstanding = true;
}

void channel_input::on_quiet_line(boost::weak_ptr<channel_input> alive, const boost::system::error_code& error)
{
    // Only the destructor cancels the wait.
    if (error == boost::asio::error::operation_aborted)
        return;
    if (const boost::shared_ptr<channel_input> channel = alive.lock())
        channel->give_up_pending_input();
}

void channel_input::give_up_pending_input()
{
    guard_type guard(mutex);
    // Cleared first, so a later arrival or the re-wait below can start a new wait.
    quiet_wait_outstanding = false;
    if (input_size == 0)
        return;
    // Arrivals while the wait ran did not restart it.
    const boost::asio::steady_timer::time_point quiet = quiet_from();
    if (boost::asio::steady_timer::clock_type::now() < quiet) {
        wait_for_quiet_line(quiet);
        return;
    }
    // The line is quiet: none of the frames pending can complete any more.
    while (input_size != 0) {
        const unsigned pending_before = input_size;
        try {
            cut_input(true);
        } catch (...) {
            log_input_failure();
        }
        // A give-up that consumed nothing would repeat forever.
        if (input_size >= pending_before)
            break;
        go_on_after_failure(pending_before);
    }
}

void channel_input::on_command(unsigned char code, unsigned size, boost::shared_array<unsigned char> data, bool fixed)
{
    guard_type guard(mutex);
    for (std::list<registration>::iterator entry = pending_responses.begin(); entry != pending_responses.end();
         ++entry) {
        // Own references: the handler may change the list under the entry.
        const registration accepting = *entry;
        // Only the first response that accepts sees the command; a command no response accepts is
        // dropped without a trace.
        if (!accepting.first->process(code, size, data, fixed))
            continue;
        if (accepting.second) {
            boost::system::error_code ignored;
            accepting.second->cancel(ignored);
        }
        if (accepting.first->is_done()) {
            // The entry is searched for again by value because the handler may have erased or
            // moved it; when it is already gone, nothing is erased.
            std::list<registration>::iterator same = std::find(pending_responses.begin(), pending_responses.end(), accepting);
            if (same != pending_responses.end())
                pending_responses.erase(same);
        }
        return;
    }
}

void channel_input::on_response_timeout(timer_ptr timer, boost::function<void()> on_timeout)
{
    guard_type guard(mutex);
    std::list<registration>::iterator entry =
        std::find_if(pending_responses.begin(), pending_responses.end(),
                     [&](const registration& r) { return r.second == timer; });
    // No entry with this timer means the registration is gone already, and on_timeout is not
    // called.
    if (entry == pending_responses.end())
        return;
    pending_responses.erase(entry);
    // on_timeout runs with the channel mutex held, so it may register responses on this channel
    // again.
    if (on_timeout)
        on_timeout();
}

} // namespace si
