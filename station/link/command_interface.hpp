#ifndef TARNIK_STATION_LINK_COMMAND_INTERFACE_HPP
#define TARNIK_STATION_LINK_COMMAND_INTERFACE_HPP

#include <boost/shared_array.hpp>

namespace si {

// One station command or answer: a code and the data bytes of its parameters.
class command_interface
{
public:
    virtual unsigned char command_id() = 0;
    virtual void write_parameters(unsigned& size, boost::shared_array<unsigned char>& data) = 0;
    virtual unsigned data_size() = 0;
    virtual bool is_fixed() = 0;
    virtual bool read_parameters(unsigned size, boost::shared_array<unsigned char> data) = 0;
    virtual ~command_interface() {}
};

} // namespace si

#endif
