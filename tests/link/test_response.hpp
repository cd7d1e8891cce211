#ifndef TARNIK_TESTS_LINK_TEST_RESPONSE_HPP
#define TARNIK_TESTS_LINK_TEST_RESPONSE_HPP

// Byte strings written as hex text, a response that records the commands a
// channel offers it, and the release of a channel's registrations.

#include <functional>
#include <list>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_array.hpp>
#include <boost/thread/lock_guard.hpp>

#include "station/link/channel_input.hpp"
#include "station/link/response_interface.hpp"

typedef std::vector<unsigned char> bytes;

inline bytes hex(const std::string& text)
{
    std::istringstream in(text);
    bytes out;
    unsigned value;
    while (in >> std::hex >> value)
        out.push_back(static_cast<unsigned char>(value));
    return out;
}

inline bytes operator+(bytes left, const bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

struct received
{
    unsigned char code;
    bytes data;
    bool fixed;
    bool operator==(const received& other) const
    {
        return code == other.code && data == other.data && fixed == other.fixed;
    }
};

inline std::ostream& operator<<(std::ostream& out, const received& command)
{
    out << "{0x" << std::hex << unsigned(command.code) << std::dec << ", " << command.data.size() << " bytes"
        << (command.fixed ? ", fixed}" : "}");
    return out;
}

// Accepts the codes it is given (every code when none), records what it saw
// and runs on_accept as its handler would.
class test_response : public si::response_interface
{
public:
    test_response(std::set<unsigned char> codes, bool one_shot) : codes(codes), one_shot(one_shot) {}

    bool process(unsigned char code, unsigned size, boost::shared_array<unsigned char> data, bool fixed) override
    {
        if (!codes.empty() && !codes.count(code))
            return false;
        seen.push_back(received{code, bytes(data.get(), data.get() + size), fixed});
        if (on_accept)
            on_accept();
        done = one_shot;
        return true;
    }
    bool is_done() override { return done; }

    std::set<unsigned char> codes;
    bool one_shot;
    bool done = false;
    std::vector<received> seen;
    std::function<void()> on_accept;
};

typedef boost::shared_ptr<test_response> response_ptr;

inline response_ptr response_for(std::set<unsigned char> codes, bool one_shot = false)
{
    return boost::make_shared<test_response>(codes, one_shot);
}

// A channel holds itself while responses are registered; a test lets it go
// by emptying its list, as an owner would.
inline void unregister_all(si::channel_input& channel)
{
    std::list<si::channel_input::registration> registered;
    {
        boost::lock_guard<boost::recursive_mutex> guard(channel.mutex);
        registered = channel.pending_responses;
    }
    for (const si::channel_input::registration& entry : registered)
        channel.remove_response(entry.first);
    // Responses that left by their answer or time-out leave the self
    // reference in place; removing none on an empty list releases it.
    channel.remove_response(boost::shared_ptr<si::response_interface>());
}

#endif
