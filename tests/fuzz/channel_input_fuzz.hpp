#ifndef TARNIK_TESTS_FUZZ_CHANNEL_INPUT_FUZZ_HPP
#define TARNIK_TESTS_FUZZ_CHANNEL_INPUT_FUZZ_HPP

// A station's byte stream through a channel's input side, as the serial port
// hands it over: in arrivals of 1 to 256 bytes. Input: one byte that seeds
// the arrival sizes (0: the whole stream at once), then the stream.
//
// Every response instance the program registers listens, and a probe, newest
// of all, sees every command cut. Faults caught besides the sanitizers':
// a raw byte that is not ACK or NAK, data shorter than its length, a piled-up
// pending input, and a stream that cuts into other commands when it arrives
// in pieces than when it arrives whole (a card lost to the timing of reads).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "station/link/channel_input.hpp"
#include "station/link/channel_protocol.hpp"
#include "station/link/responses.hpp"

namespace fuzz {

struct cut_command
{
    unsigned char code;
    bool fixed;
    std::vector<unsigned char> data;
    bool operator==(const cut_command& other) const
    {
        return code == other.code && fixed == other.fixed && data == other.data;
    }
};

class probe final : public si::response_interface
{
public:
    explicit probe(std::vector<cut_command>& seen) : seen(seen) {}
    bool process(unsigned char code, unsigned size, boost::shared_array<unsigned char> data,
                 bool fixed) override
    {
        if (fixed && (size != 0 || (code != 0x06 && code != 0x15)))
            std::abort();
        if (!fixed && size != 0 && !data)
            std::abort();
        // Reading every byte lets the address sanitizer check the length.
        cut_command command = {code, fixed, std::vector<unsigned char>(data.get(), data.get() + size)};
        seen.push_back(command);
        return false;
    }
    bool is_done() override { return false; }

private:
    std::vector<cut_command>& seen;
};

template <typename C>
void check_command(boost::shared_ptr<C> command)
{
    if (!command)
        std::abort();
}

template <typename R, std::size_t... I>
void fill(typename R::handlers_type& handlers, std::index_sequence<I...>)
{
    ((boost::tuples::get<I>(handlers) =
          &check_command<typename boost::mpl::at_c<typename R::command_list, I>::type>),
     ...);
}

template <typename R>
boost::shared_ptr<si::response_interface> listener()
{
    typedef typename R::handlers_type handlers_type;
    handlers_type handlers;
    fill<R>(handlers, std::make_index_sequence<boost::mpl::size<typename R::command_list>::value>());
    boost::shared_ptr<R> response(new R(handlers));
    return response;
}

class unit_rng
{
public:
    explicit unit_rng(std::uint32_t seed) : state(seed * 2654435761u + 1) {}
    unsigned next(unsigned bound)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }

private:
    std::uint32_t state;
};

template <typename P>
std::vector<cut_command> cut(const std::uint8_t* stream, std::size_t size, unsigned seed)
{
    static boost::shared_ptr<boost::asio::io_service> service(new boost::asio::io_service);
    boost::shared_ptr<si::io_base> owner(new si::io_base(service));
    boost::shared_ptr<si::channel_input> channel(new si::channel_input(owner));
    channel->set_protocol(boost::make_shared<P>());
    // The service runs only after the stream is through: a quiet line never
    // gives up a frame here, so whole and pieces see the same bytes.
    channel->quiet_period = boost::posix_time::hours(24);

    const boost::posix_time::time_duration read_timeout = boost::posix_time::seconds(4);
    std::vector<boost::shared_ptr<si::response_interface> > listeners = {
        listener<si::detection_response>(),
        listener<si::punch_record_response>(),
        listener<si::basic_startup_response>(),
        listener<si::extended_startup_response>(),
        listener<si::extended_card_5_read_response>(),
        listener<si::extended_card_6_read_response>(),
        listener<si::card_8_read_response>(),
        listener<si::basic_card_5_read_response>(),
        listener<si::basic_card_6_read_response>(),
    };
    for (std::size_t i = 0; i < listeners.size(); ++i)
        channel->add_response(listeners[i], i < 2 ? boost::posix_time::not_a_date_time : read_timeout,
                              boost::function<void()>());
    std::vector<cut_command> seen;
    boost::shared_ptr<si::response_interface> seer(new probe(seen));
    channel->add_response(seer, boost::posix_time::not_a_date_time, boost::function<void()>());

    unit_rng sizes(seed);
    while (size > 0) {
        std::size_t arrival = seed == 0 ? size : 1 + sizes.next(sizes.next(4) == 0 ? 4 : 256);
        if (arrival > size)
            arrival = size;
        channel->receive_input(static_cast<unsigned>(arrival), stream);
        stream += arrival;
        size -= arrival;
        // At most one frame that may still complete stays pending.
        if (channel->input_size > 2 * si::extended_protocol::max_data_size + 8)
            std::abort();
    }

    // Let the channel go: an empty list of listeners releases its hold on itself.
    channel->remove_response(seer);
    for (const auto& l : listeners)
        channel->remove_response(l);
    service->poll();
    service->reset();
    return seen;
}

template <typename P>
int run(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned seed = data[0];
    const std::vector<cut_command> whole = cut<P>(data + 1, size - 1, 0);
    if (seed != 0 && cut<P>(data + 1, size - 1, seed) != whole)
        std::abort();
    return 0;
}

inline void quiet_console()
{
    std::cout.setstate(std::ios::badbit);
}

} // namespace fuzz

#endif
