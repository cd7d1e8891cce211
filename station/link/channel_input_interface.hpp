#ifndef TARNIK_STATION_LINK_CHANNEL_INPUT_INTERFACE_HPP
#define TARNIK_STATION_LINK_CHANNEL_INPUT_INTERFACE_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "station/link/channel_interface.hpp"

namespace si {

class response_interface;

// The receiving side: awaited responses, offered every received command.
class channel_input_interface : public channel_interface
{
public:
    // A timeout of not_a_date_time never expires; on_timeout may be empty.
    virtual void add_response(boost::shared_ptr<response_interface> response,
                              const boost::posix_time::time_duration& timeout,
                              boost::function<void()> on_timeout) = 0;
    virtual void remove_response(const boost::shared_ptr<response_interface>& response) = 0;
};

} // namespace si

#endif
