/*
 * Turns device strings into reading serial channels on one shared I/O owner. setup_devices creates
 * the owner and the card handler, then sets up each device for card readout or station punch. Both
 * set-ups go through log_opening and open_device, and open_device records each opened channel in
 * the caller's list. stop_devices shuts the owner down before closing those channels. The log
 * lines here take the log's mutex so they stay whole next to the I/O thread's.
 */
#include "app/device_setup.hpp"

#include <iostream>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "app/card_readout_setup.hpp"
#include "app/output_lines.hpp"
#include "log/log_stream.hpp"
#include "station/link/channel_protocol.hpp"
#include "station/link/responses.hpp"

namespace {

typedef boost::lock_guard<boost::recursive_mutex> guard_type;

const char* service_text(const boost::shared_ptr<si::io_base>& io_base)
{
    return io_base ? "service provided " : "no service ";
}

// Windows codes by their value; elsewhere by meaning, whatever the category.
#if defined(_WIN32)
bool device_missing(const boost::system::error_code& error) { return error.value() == 2; }
bool access_denied(const boost::system::error_code& error) { return error.value() == 5; }
bool already_open(const boost::system::error_code& error) { return error.value() == 1; }
#else
// Compared by meaning, so an error from any category that maps to this condition matches.
bool device_missing(const boost::system::error_code& error)
{
    return error == boost::system::errc::no_such_file_or_directory;
}
bool access_denied(const boost::system::error_code& error) { return error == boost::system::errc::permission_denied; }
bool already_open(const boost::system::error_code& error) { return error == boost::asio::error::already_open; }
#endif

// Any nonzero mode counts as station punch, the same test setup_devices uses.
void log_mode(int mode)
{
    guard_type line(app_log.mutex());
    app_log << "Program set to " << (mode != 0 ? "station punch mode." : "card readout mode.") << std::endl;
}

// Slot 0 of the handler tuple takes extended records and slot 1 takes basic ones. Both bindings
// hold a copy of the file pointer, so the file stays open while the listener lives.
boost::shared_ptr<si::punch_record_response> punch_record_listener(const boost::shared_ptr<std::fstream>& output_file)
{
    using boost::placeholders::_1;
    si::punch_record_response::handlers_type handlers;
    boost::tuples::get<0>(handlers) = boost::bind(&write_extended_punch_line, output_file, _1);
    boost::tuples::get<1>(handlers) = boost::bind(&write_basic_punch_line, output_file, _1);
    return boost::shared_ptr<si::punch_record_response>(new si::punch_record_response(handlers));
}

} // namespace

void log_opening(const std::string& device, const boost::shared_ptr<si::io_base>& io_base)
{
    guard_type line(app_log.mutex());
    app_log << "Opening device: " << service_text(io_base) << device << std::endl;
}

// The known causes are tried in order, and anything else falls back to the raw text and number.
// For example, what "x" with value 13 gives "Boost error, while opening input device : x. Code :
// 13".
std::string open_failure_message(const boost::system::error_code& error, const std::string& what)
{
    if (device_missing(error))
        return "Communication device not found.";
    if (access_denied(error))
        return "Communication device access denied (maybe open by another application).";
    if (already_open(error))
        return "Communication device already open (maybe by another application).";
    std::ostringstream text;
    text << "Boost error, while opening input device : " << what << ". Code : " << error.value();
    return text.str();
}

boost::shared_ptr<si::channel_io_serial_port> open_device(const std::string& device,
                                                          const boost::shared_ptr<si::io_base>& io_base,
                                                          channel_list* channels)
{
    boost::shared_ptr<si::channel_io_serial_port> channel(new si::channel_io_serial_port(io_base));
    // Only system_error becomes an empty result; any other exception leaves to the caller with
    // nothing appended to channels.
    try {
        if (channel->open(device))
            channel->start_read();
    } catch (const boost::system::system_error& error) {
        const std::string message = open_failure_message(error.code(), error.what());
        {
            guard_type line(app_log.mutex());
            app_log << message << std::endl;
        }
        return boost::shared_ptr<si::channel_io_serial_port>();
    }
    // A channel is listed only once open has not thrown, so stop_devices closes just the channels
    // that got this far.
    if (channels)
        channels->push_back(channel);
    return channel;
}

void setup_station_punch(const std::string& device, const boost::shared_ptr<si::io_base>& io_base,
                         const boost::shared_ptr<std::fstream>& output_file, channel_list* channels)
{
    log_opening(device, io_base);
    const boost::shared_ptr<si::channel_io_serial_port> channel = open_device(device, io_base, channels);
    if (!channel)
        return;
    {
        // Console only; under the log's lock so that it never lands inside
        // a line the I/O thread is writing.
        guard_type line(app_log.mutex());
        std::cout << "Opening device: done" << service_text(io_base) << std::endl;
    }

    const boost::shared_ptr<si::punch_record_response> listener = punch_record_listener(output_file);
    // Input is cut from the moment a protocol is set: the listener must be
    // there before the I/O thread may cut the first record. Nothing here
    // logs, so the log's lock is never taken inside the channel's.
    guard_type no_input_between(channel->mutex);
    channel->set_protocol(boost::shared_ptr<si::channel_protocol_interface>(new si::extended_protocol));
    channel->add_response(listener, boost::posix_time::not_a_date_time, boost::function<void()>());
}

void setup_devices(const std::vector<std::string>& devices, int mode,
                   const boost::shared_ptr<std::fstream>& output_file, device_set_up& set_up)
{
    // The owner is created first, so a later throw still leaves main an owner for stop_devices to
    // shut down.
    set_up.io_owner.reset(new si::io_base(boost::shared_ptr<boost::asio::io_service>()));
    // One handler serves all devices; it is kept in set_up so it outlives this call.
    set_up.on_card = boost::bind(&write_card_line, output_file, boost::placeholders::_1);
    log_mode(mode);
    // Devices are set up in command-line order. A throw stops the loop, but channels already
    // listed stay in set_up.channels.
    for (const std::string& device : devices) {
        if (mode != 0)
            setup_station_punch(device, set_up.io_owner, output_file, &set_up.channels);
        else
            setup_card_readout(device, set_up.io_owner, set_up.on_card, &set_up.channels);
    }
}

void stop_devices(device_set_up& set_up)
{
    // The owner is null only when its creation threw, and then it is skipped.
    if (set_up.io_owner)
        set_up.io_owner->shutdown();
    // With the I/O thread gone nothing uses the ports any more; closed here
    // they are free for the next program even where the channel lives on.
    for (boost::shared_ptr<si::channel_io_serial_port>& channel : set_up.channels) {
        if (channel)
            channel->close();
        // Entries stay in the list as empty pointers, so a second call finds nothing to close.
        channel.reset();
    }
}
