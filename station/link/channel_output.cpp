/*
 * Frames a command with the protocol and hands the bytes to write_raw, which discards them unless
 * a transport overrides it. The protocol pointer is only stored and loaded atomically, so one
 * thread may replace it while another writes.
 */
#include "station/link/channel_output.hpp"

#include <stdexcept>

#include <boost/smart_ptr/shared_ptr.hpp>

#include "station/link/channel_protocol_interface.hpp"

namespace si {

channel_output::channel_output(boost::shared_ptr<io_base> io_owner) : io_owner(io_owner) {}

void channel_output::set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol)
{
    boost::atomic_store(&this->protocol, protocol);
}

boost::shared_ptr<channel_protocol_interface> channel_output::get_protocol()
{
    return boost::atomic_load(&protocol);
}

void channel_output::write_command(boost::shared_ptr<command_interface> command)
{
    if (!command)
        return;
    // Copied once into a local, so a protocol replaced mid-call still frames this whole command.
    boost::shared_ptr<channel_protocol_interface> framing = get_protocol();
    if (!framing)
        throw std::runtime_error("channel_loopback::write_command: no protocol specified");
    unsigned size = 0;
    boost::shared_array<unsigned char> bytes;
    framing->write_command(command, size, bytes);
    write_raw(size, bytes);
}

// Drops the bytes; a transport such as the serial port channel overrides this.
void channel_output::write_raw(unsigned, boost::shared_array<unsigned char>) {}

} // namespace si
