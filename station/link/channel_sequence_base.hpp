#ifndef TARNIK_STATION_LINK_CHANNEL_SEQUENCE_BASE_HPP
#define TARNIK_STATION_LINK_CHANNEL_SEQUENCE_BASE_HPP

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace si {

class channel_io_serial_port;

// What a conversation with a station holds: the channel it talks on and what
// to call when it succeeds or fails.
class channel_sequence_base
{
public:
    boost::shared_ptr<channel_io_serial_port> channel;
    boost::function<void()> on_success;
    boost::function<void()> on_failure;
};

} // namespace si

#endif
