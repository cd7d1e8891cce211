#ifndef TARNIK_STATION_LINK_CHANNEL_INTERFACE_HPP
#define TARNIK_STATION_LINK_CHANNEL_INTERFACE_HPP

#include <boost/shared_ptr.hpp>

namespace si {

class channel_protocol_interface;

// One end of a connection to a station, framed by a protocol.
class channel_interface
{
public:
    virtual void set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol) = 0;
    virtual boost::shared_ptr<channel_protocol_interface> get_protocol() = 0;
    virtual ~channel_interface() {}
};

} // namespace si

#endif
