#ifndef TARNIK_STATION_LINK_CHANNEL_OUTPUT_INTERFACE_HPP
#define TARNIK_STATION_LINK_CHANNEL_OUTPUT_INTERFACE_HPP

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "station/link/channel_interface.hpp"
#include "station/link/command_interface.hpp"

namespace si {

// The sending side: commands framed by the protocol, or raw bytes.
class channel_output_interface : public channel_interface
{
public:
    virtual void write_command(boost::shared_ptr<command_interface> command) = 0;
    virtual void write_raw(unsigned size, boost::shared_array<unsigned char> bytes) = 0;
};

} // namespace si

#endif
