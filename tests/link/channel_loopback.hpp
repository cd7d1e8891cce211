#ifndef TARNIK_TESTS_LINK_CHANNEL_LOOPBACK_HPP
#define TARNIK_TESTS_LINK_CHANNEL_LOOPBACK_HPP

// A channel without a port: a test feeds it bytes as a station would send
// them, and what the channel writes is kept for the test to read.

#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "station/link/channel_input.hpp"
#include "station/link/channel_output.hpp"

class channel_loopback : public si::channel_input, public si::channel_output
{
public:
    explicit channel_loopback(boost::shared_ptr<si::io_base> io_owner)
        : channel_input(io_owner), channel_output(io_owner)
    {
    }

    void set_protocol(const boost::shared_ptr<si::channel_protocol_interface>& protocol) override
    {
        channel_input::set_protocol(protocol);
        channel_output::set_protocol(protocol);
    }
    boost::shared_ptr<si::channel_protocol_interface> get_protocol() override
    {
        return channel_input::get_protocol();
    }

    void write_raw(unsigned size, boost::shared_array<unsigned char> bytes) override
    {
        boost::lock_guard<boost::recursive_mutex> guard(mutex);
        written.insert(written.end(), bytes.get(), bytes.get() + size);
    }

    std::vector<unsigned char> written;
};

#endif
