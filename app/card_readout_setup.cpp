/*
 * Sets up one device for card readout: open_device opens it, then a startup sequence runs on the
 * channel. On success the sequence starts a chip readout that hands each card to on_card; on
 * failure it throws.
 */
#include "app/card_readout_setup.hpp"

#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"
#include "station/link/startup_sequence.hpp"
#include "station/readout/chip_readout.hpp"

// Used as the sequence's failure callback, so the exception rises from wherever the sequence calls
// it.
void throw_startup_failed() { throw std::runtime_error("Startup sequence failed."); }

void setup_card_readout(const std::string& device, const boost::shared_ptr<si::io_base>& io_base,
                        const card_handler& on_card, channel_list* channels)
{
    typedef boost::lock_guard<boost::recursive_mutex> line;
    log_opening(device, io_base);
    const boost::shared_ptr<si::channel_io_serial_port> channel = open_device(device, io_base, channels);
    if (!channel) {
        line whole(app_log.mutex());
        app_log << "Failed to open device: " << device << std::endl;
        return;
    }

    const boost::shared_ptr<si::chip_readout> readout(new si::chip_readout);
    const boost::shared_ptr<si::startup_sequence> sequence(new si::startup_sequence);
    const boost::function<void()> on_failure = &throw_startup_failed;
    // boost::bind copies readout, channel and on_card into the callback, so the readout lives as
    // long as the sequence keeps that callback.
    const boost::function<void()> on_success = boost::bind(&si::chip_readout::start, readout, channel,
                                                           boost::function<void()>(), boost::function<void()>(),
                                                           on_card);
    sequence->start(channel, on_success, on_failure);
}
