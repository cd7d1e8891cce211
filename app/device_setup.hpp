#ifndef TARNIK_APP_DEVICE_SETUP_HPP
#define TARNIK_APP_DEVICE_SETUP_HPP

// Turning the device strings of the command line into running channels.
//
// A device that cannot be opened is reported on the log and skipped: one
// station that is unplugged must not keep the others from being read. Every
// other failure of the set-up escapes to main, which ends with its exit code.
//
// Once a channel reads, its input is cut and handled on the I/O thread while
// the main thread is still setting it up. A mode's listener is therefore
// registered under the channel's lock together with the protocol, so no
// record is cut before the listener that writes it is there.

#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "station/link/channel_io_serial_port.hpp"
#include "station/link/io_base.hpp"
#include "station/readout/card_record.hpp"

typedef std::list<boost::shared_ptr<si::channel_io_serial_port>> channel_list;
typedef boost::function<void(boost::shared_ptr<si::card_record>)> card_handler;

// The line that starts the set-up of a device, the same in both modes.
void log_opening(const std::string& device, const boost::shared_ptr<si::io_base>& io_base);

// The log line for a device that failed to open, told by the error's meaning.
std::string open_failure_message(const boost::system::error_code& error, const std::string& what);

// The opened and reading channel, appended to channels unless that is null;
// an empty pointer, with the reason logged, when the device cannot be opened.
boost::shared_ptr<si::channel_io_serial_port> open_device(const std::string& device,
                                                          const boost::shared_ptr<si::io_base>& io_base,
                                                          channel_list* channels);

// Opens the device and writes every punch record the station sends to the
// output file, for the rest of the run.
void setup_station_punch(const std::string& device, const boost::shared_ptr<si::io_base>& io_base,
                         const boost::shared_ptr<std::fstream>& output_file, channel_list* channels);

// What main keeps of the set-up until it returns.
struct device_set_up
{
    boost::shared_ptr<si::io_base> io_owner;
    card_handler on_card;
    channel_list channels;
};

// Creates the shared I/O owner and sets up every device string in the given
// order for the mode (0 card readout, anything else station punch).
void setup_devices(const std::vector<std::string>& devices, int mode,
                   const boost::shared_ptr<std::fstream>& output_file, device_set_up& set_up);

// Stops the I/O service and waits for its thread, then closes and drops
// main's channels: after this no handler writes to the log or the output
// file, the record in hand when the stop came is written whole, and the
// devices are free for another program.
void stop_devices(device_set_up& set_up);

#endif
