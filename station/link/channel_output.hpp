#ifndef TARNIK_STATION_LINK_CHANNEL_OUTPUT_HPP
#define TARNIK_STATION_LINK_CHANNEL_OUTPUT_HPP

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "station/link/channel_output_interface.hpp"
#include "station/link/io_base.hpp"

namespace si {

// The sending half of a channel: frames a command with the protocol and
// hands the bytes to write_raw, which a transport overrides.
class channel_output : public channel_output_interface
{
public:
    explicit channel_output(boost::shared_ptr<io_base> io_owner);

    // Safe against each other from any thread.
    void set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol) override;
    boost::shared_ptr<channel_protocol_interface> get_protocol() override;

    // Throws std::runtime_error when no protocol is set; an empty command
    // writes nothing.
    void write_command(boost::shared_ptr<command_interface> command) override;
    void write_raw(unsigned size, boost::shared_array<unsigned char> bytes) override;

    boost::shared_ptr<channel_protocol_interface> protocol;
    boost::shared_ptr<io_base> io_owner;
};

} // namespace si

#endif
