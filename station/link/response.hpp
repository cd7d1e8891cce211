#ifndef TARNIK_STATION_LINK_RESPONSE_HPP
#define TARNIK_STATION_LINK_RESPONSE_HPP

// A response accepts the first of its alternative commands whose code and
// fixed flag match and whose data decode, hands a new command object to that
// alternative's handler and reports it handled. A command it refuses is left
// as it came, for the next response. Nothing is caught: an exception from a
// handler leaves the response as it was (a one-shot one stays pending).

#include <cstddef>
#include <utility>

#include <boost/function.hpp>
#include <boost/mpl/at.hpp>
#include <boost/mpl/eval_if.hpp>
#include <boost/mpl/identity.hpp>
#include <boost/mpl/size.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include "station/link/response_interface.hpp"

namespace si {

namespace response_live_control {

// Waits for one answer.
class one_shot
{
public:
    one_shot() : done(false) {}
    void handled() { done = true; }
    bool is_done() const { return done; }

    bool done;
};

// Handles every command it accepts, for as long as it is registered.
class permanent
{
public:
    void handled() {}
    bool is_done() const { return false; }
};

} // namespace response_live_control

namespace detail {

template <typename L, int I>
struct response_handler_at
{
    typedef boost::function<void(boost::shared_ptr<typename boost::mpl::at_c<L, I>::type>)> type;
};

// Slot I of a handler set: a handler, then the tag, then nothing.
template <typename L, int I, typename Tag>
struct response_slot
    : boost::mpl::eval_if_c<(I < boost::mpl::size<L>::value), response_handler_at<L, I>,
                            boost::mpl::eval_if_c<(I == boost::mpl::size<L>::value),
                                                  boost::mpl::identity<Tag>,
                                                  boost::mpl::identity<boost::tuples::null_type> > >
{
};

template <typename L, typename Tag>
struct response_handlers
{
    static_assert(boost::mpl::size<L>::value < 10, "a handler set holds at most nine handlers");
    typedef boost::tuples::tuple<
        typename response_slot<L, 0, Tag>::type, typename response_slot<L, 1, Tag>::type,
        typename response_slot<L, 2, Tag>::type, typename response_slot<L, 3, Tag>::type,
        typename response_slot<L, 4, Tag>::type, typename response_slot<L, 5, Tag>::type,
        typename response_slot<L, 6, Tag>::type, typename response_slot<L, 7, Tag>::type,
        typename response_slot<L, 8, Tag>::type, typename response_slot<L, 9, Tag>::type>
        type;
};

} // namespace detail

// L: a boost::mpl::deque of fixed_command instances, tried in order.
template <typename L, typename Policy, typename Unused = void>
class response : public response_interface
{
public:
    // Names the response inside the type of its handler set, so that code
    // handed only a handler set can create the response (see response_of).
    template <typename T>
    class type_info
    {
    public:
        typedef T type;
    };

    typedef L command_list;
    typedef typename detail::response_handlers<L, type_info<response> >::type handlers_type;

    explicit response(const handlers_type& handlers) : handlers(handlers) {}
    virtual ~response() {}

    bool process(unsigned char code, unsigned size, boost::shared_array<unsigned char> data,
                 bool fixed) override
    {
        return try_in_order(code, size, data, fixed,
                            std::make_index_sequence<boost::mpl::size<L>::value>());
    }

    bool is_done() override { return live_control.is_done(); }

    Policy live_control;
    handlers_type handlers;

private:
    template <std::size_t... I>
    bool try_in_order(unsigned char code, unsigned size, const boost::shared_array<unsigned char>& data,
                      bool fixed, std::index_sequence<I...>)
    {
        return (try_alternative<I>(code, size, data, fixed) || ...);
    }

    template <std::size_t I>
    bool try_alternative(unsigned char code, unsigned size, const boost::shared_array<unsigned char>& data,
                         bool fixed)
    {
        typedef typename boost::mpl::at_c<L, I>::type command_type;
        if (fixed != command_type::fixed || code != command_type::code)
            return false;
        boost::shared_ptr<command_type> command(new command_type);
        if (!command->read_parameters(size, data))
            return false;
        boost::tuples::get<I>(handlers)(command);
        live_control.handled();
        return true;
    }
};

// The response that a handler set's tag names.
template <typename Handlers>
struct response_of
{
    typedef typename boost::tuples::element<boost::tuples::length<Handlers>::value - 1,
                                            Handlers>::type::type type;
};

} // namespace si

#endif
