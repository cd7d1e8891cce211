#ifndef TARNIK_STATION_LINK_CHANNEL_IO_SERIAL_PORT_HPP
#define TARNIK_STATION_LINK_CHANNEL_IO_SERIAL_PORT_HPP

// The channel on a serial port: both halves of a channel over one protocol,
// a read that runs without pause on the I/O thread, and a write queue that
// sends the blocks whole and in order, continuing a partial write.
//
// A device string may name two devices separated by a comma: the second only
// receives every line setting; all data goes through the first. A pair
// refused for its second device gives the first its line settings back.
//
// The completions do not own the channel: a channel in use holds itself
// (see channel_input). One let go while a read or write is pending closes its
// ports; the aborted completions find it gone and do nothing.
//
// A device is opened not shared: one that this program or another holds is
// refused as access denied. A tty counts as held when it is locked or in
// exclusive mode; another program's plain opening cannot be seen.
//
// Errors: a device or line setting that fails throws boost::system::system_error
// ("open", "close", "set_option"); input that cannot be cut is logged and
// reading goes on; a read or write error is logged and ends reading or
// writing for the channel's life.

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include <boost/asio/serial_port.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "station/link/channel_input.hpp"
#include "station/link/channel_output.hpp"
#include "station/link/io_base.hpp"

namespace si {

class channel_io_serial_port : public boost::shared_ptr<io_base>, public channel_input, public channel_output
{
public:
    typedef std::pair<unsigned, boost::shared_array<unsigned char>> write_block;
    static const std::size_t read_buffer_size = 256;

    // An empty owner makes the channel start an I/O owner of its own. The
    // channel must be owned by a boost::shared_ptr before it reads or writes.
    explicit channel_io_serial_port(boost::shared_ptr<io_base> io_owner);
    ~channel_io_serial_port() override;

    // One device, or two separated by the first comma; true when open.
    bool open(const std::string& device);
    // Closes the devices and lets others open them. A channel that a
    // listener keeps alive is never destroyed, so the program closes it this
    // way once the I/O thread has stopped.
    void close();

    void set_baud_rate(unsigned rate);

    // Any boost::asio::serial_port_base option, applied to both devices.
    template <typename Option>
    void set_option(const Option& option)
    {
        first_port->set_option(option);
        if (second_port && second_port != first_port)
            second_port->set_option(option);
    }

    void start_read();
    void on_read(std::size_t bytes, const boost::system::error_code& error);

    void write_raw(unsigned size, boost::shared_array<unsigned char> bytes) override;
    void on_write(std::size_t bytes, const boost::system::error_code& error);

    // One protocol for both halves; safe from any thread.
    void set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol) override;
    boost::shared_ptr<channel_protocol_interface> get_protocol() override;

    boost::shared_ptr<channel_protocol_interface> protocol;
    boost::shared_ptr<boost::asio::serial_port> second_port;
    boost::shared_ptr<boost::asio::serial_port> first_port;
    std::deque<write_block> write_queue;
    unsigned bytes_written;
    unsigned char read_buffer[read_buffer_size];

private:
    typedef void (channel_io_serial_port::*completion)(std::size_t, const boost::system::error_code&);

    static void complete_if_alive(boost::weak_ptr<channel_input> alive, channel_io_serial_port* channel,
                                  completion handler, std::size_t bytes, const boost::system::error_code& error);
    void start_write();
};

} // namespace si

#endif
