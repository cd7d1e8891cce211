/*
 * Probes a station through a chain of one-step exchanges: each step registers a one-shot response
 * with a time-out on the channel, then writes its request. The handler that fires either ends the
 * sequence or starts the next step. start sets the port to 38400 baud and asks in the extended
 * protocol; a refusal switches to the basic protocol at the same speed, and silence drops the
 * speed to 4800 baud and asks again. Any startup answer ends in success, and the bound handlers of
 * the pending step are the sequence's only owners.
 */
#include "station/link/startup_sequence.hpp"

#include <exception>
#include <string>

#include <boost/asio/serial_port_base.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"
#include "station/link/channel_io_serial_port.hpp"
#include "station/link/channel_protocol.hpp"
#include "station/link/responses.hpp"

namespace si {

namespace {

// The parameter byte written in both the extended and the basic startup request.
const unsigned char memory_size_request = 0x4D;
const long hi_speed_timeout_us = 100000;
const long lo_speed_timeout_us = 500000;
// Used by both basic steps, at whichever speed is set at the time.
const long basic_timeout_us = 100000;

// One whole line: the main thread may be logging another device's set-up.
void say(const std::string& text)
{
    // The mutex is recursive, so a caller that already holds the log mutex can still call this.
    boost::lock_guard<boost::recursive_mutex> line(app_log.mutex());
    app_log << text << std::endl;
}

std::string station_code(unsigned code) { return std::to_string(code); }

} // namespace

startup_sequence::startup_sequence() {}

void startup_sequence::start(boost::shared_ptr<channel_io_serial_port> channel_,
                             boost::function<void()> on_success_, boost::function<void()> on_failure_)
{
    // Kept for the later steps: ask_basic, the switch to low speed and finish all work through
    // this member.
    channel = channel_;
    on_success = on_success_;
    on_failure = on_failure_;

    // Held by this call: a handler may let go of `channel` as soon as step 1
    // is registered.
    const boost::shared_ptr<channel_io_serial_port> port = channel_;
    typedef boost::asio::serial_port_base line;
    // Step 1 runs at 38400 baud, 8 data bits, no parity, one stop bit and no flow control; only
    // the baud rate changes later.
    port->set_baud_rate(38400);
    port->set_option(line::stop_bits(line::stop_bits::one));
    port->set_option(line::parity(line::parity::none));
    port->set_option(line::character_size(8));
    port->set_option(line::flow_control(line::flow_control::none));

    // Bytes the station sent before the port was ours are cut on the I/O
    // thread once a protocol is set. Locked until step 1 is asked, so that
    // they meet step 1's response and no handler runs before its request.
    boost::lock_guard<boost::recursive_mutex> step_1_first(port->mutex);
    port->set_protocol(boost::shared_ptr<channel_protocol_interface>(new extended_protocol));
    // Step 1 gets port rather than channel: the lock above and this local keep the port alive and
    // locked until the request is written.
    ask_extended(port, &startup_sequence::on_hi_speed_response, &startup_sequence::on_hi_speed_nak,
                 &startup_sequence::on_hi_speed_timeout, hi_speed_timeout_us);
}

// Registers the response before writing, so an answer cannot arrive with no response waiting for
// it. Each handler is bound to self, which keeps the sequence alive for as long as the step's
// listener exists.
void startup_sequence::ask_extended(boost::shared_ptr<channel_io_serial_port> port, extended_answer_handler on_answer,
                                    nak_handler on_nak, timeout_handler on_timeout, long timeout_us)
{
    using boost::placeholders::_1;
    // Throws unless the sequence is already owned by a boost::shared_ptr, so it must be created
    // that way before start.
    boost::shared_ptr<startup_sequence> self = shared_from_this();
    // The handler order must follow the command deque: answer, then nak, then the tag that names
    // the response type.
    boost::shared_ptr<extended_startup_response> response(
        new extended_startup_response(extended_startup_response::handlers_type(
            boost::bind(on_answer, self, _1), boost::bind(on_nak, self, _1),
            extended_startup_response::type_info<extended_startup_response>())));
    port->add_response(response, boost::posix_time::microseconds(timeout_us), boost::bind(on_timeout, self));

    boost::shared_ptr<extended_startup_request> request(new extended_startup_request);
    boost::tuples::get<0>(*request).value = memory_size_request;
    port->write_command(request);
}

void startup_sequence::ask_basic(basic_answer_handler on_answer, nak_handler on_nak, timeout_handler on_timeout)
{
    using boost::placeholders::_1;
    // Only the protocol changes: the basic step is asked at whatever baud rate the refused
    // extended step used.
    channel->set_protocol(boost::shared_ptr<channel_protocol_interface>(new basic_protocol));

    boost::shared_ptr<startup_sequence> self = shared_from_this();
    boost::shared_ptr<basic_startup_response> response(
        new basic_startup_response(basic_startup_response::handlers_type(
            boost::bind(on_answer, self, _1), boost::bind(on_nak, self, _1),
            basic_startup_response::type_info<basic_startup_response>())));
    channel->add_response(response, boost::posix_time::microseconds(basic_timeout_us),
                          boost::bind(on_timeout, self));

    boost::shared_ptr<basic_startup_request> request(new basic_startup_request);
    boost::tuples::get<0>(*request).value = memory_size_request;
    channel->write_command(request);
}

void startup_sequence::finish(bool succeeded)
{
    // The chosen callback is copied before it runs, and channel is reset only afterwards, so the
    // port is still held while the callback runs.
    boost::function<void()> end = succeeded ? on_success : on_failure;
    try {
        if (end)
            end();
    } catch (const std::exception& error) {
        // The message is logged and dropped; finish still resets the channel below.
        say(error.what());
    } catch (...) {
        say("Unknown error.");
    }
    // Drops the sequence's own hold on the port; the sequence itself now lives only as long as the
    // step's bound handlers do.
    channel.reset();
}

void startup_sequence::on_hi_speed_response(boost::shared_ptr<extended_startup_answer> answer)
{
    say("hi speed response, cn: " + station_code(boost::tuples::get<0>(*answer).value));
    finish(true);
}

void startup_sequence::on_hi_speed_nak(boost::shared_ptr<nak>)
{
    say("hi speed nck");
    // A refusal in the extended protocol at 38400 baud leads to a retry in the basic protocol at
    // the same speed.
    ask_basic(&startup_sequence::on_hi_speed_basic_response, &startup_sequence::on_hi_speed_basic_nak,
              &startup_sequence::on_hi_speed_basic_timeout);
}

void startup_sequence::on_hi_speed_timeout()
{
    say("hi speed timeout, setting lo speed and repeating");
    try {
        channel->set_baud_rate(4800);
    } catch (const boost::system::system_error& error) {
        // Nothing above the I/O thread would catch it; this station is lost.
        say("Cannot set lo speed: " + std::string(error.what()));
        finish(false);
        return;
    }
    // The same extended request, now with the 500 ms wait.
    ask_extended(channel, &startup_sequence::on_lo_speed_response, &startup_sequence::on_lo_speed_nak,
                 &startup_sequence::on_lo_speed_timeout, lo_speed_timeout_us);
}

void startup_sequence::on_hi_speed_basic_response(boost::shared_ptr<basic_startup_answer> answer)
{
    say("hi speed response, basic protocol cn: " + station_code(boost::tuples::get<0>(*answer).value));
    finish(true);
}

void startup_sequence::on_hi_speed_basic_nak(boost::shared_ptr<nak>)
{
    say("hi speed nck on basic protocol: fail");
    finish(false);
}

void startup_sequence::on_hi_speed_basic_timeout()
{
    say("hi speed timeout on basic protocol: fail");
    // A basic time-out ends the probe even at 38400 baud; 4800 baud is tried only after an
    // extended time-out.
    finish(false);
}

void startup_sequence::on_lo_speed_response(boost::shared_ptr<extended_startup_answer> answer)
{
    say("lo speed response, cn: " + station_code(boost::tuples::get<0>(*answer).value));
    finish(true);
}

void startup_sequence::on_lo_speed_nak(boost::shared_ptr<nak>)
{
    say("lo speed nck");
    // A refusal at 4800 baud leads to a retry in the basic protocol at 4800.
    ask_basic(&startup_sequence::on_lo_speed_basic_response, &startup_sequence::on_lo_speed_basic_nak,
              &startup_sequence::on_lo_speed_basic_timeout);
}

void startup_sequence::on_lo_speed_timeout()
{
    // Silence at 4800 baud gets no basic retry; only a refusal leads to the basic protocol.
    say("lo speed timeout: fail");
    finish(false);
}

void startup_sequence::on_lo_speed_basic_response(boost::shared_ptr<basic_startup_answer> answer)
{
    say("lo speed response, on basic protocol cn: " + station_code(boost::tuples::get<0>(*answer).value));
    finish(true);
}

void startup_sequence::on_lo_speed_basic_nak(boost::shared_ptr<nak>)
{
    say("lo speed nck on basic protocol: fail");
    finish(false);
}

void startup_sequence::on_lo_speed_basic_timeout()
{
    say("lo speed timeout on basic protocol: fail");
    finish(false);
}

} // namespace si
