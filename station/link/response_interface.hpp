#ifndef TARNIK_STATION_LINK_RESPONSE_INTERFACE_HPP
#define TARNIK_STATION_LINK_RESPONSE_INTERFACE_HPP

#include <boost/shared_array.hpp>

namespace si {

// Something that waits for commands from the station on a channel.
class response_interface
{
public:
    // Offers one received command (fixed: it came as one raw byte outside a
    // frame); true when accepted, its handler having run.
    virtual bool process(unsigned char code, unsigned size, boost::shared_array<unsigned char> data,
                         bool fixed) = 0;
    // Asked right after an accepted command: whether to unregister it now.
    virtual bool is_done() = 0;

protected:
    // Not virtual: a response is owned, and deleted, through its own type.
    ~response_interface() {}
};

} // namespace si

#endif
