#ifndef TARNIK_STATION_LINK_FIXED_COMMAND_HPP
#define TARNIK_STATION_LINK_FIXED_COMMAND_HPP

// Every station command is one instance of fixed_command: a code, a
// compile-time list of parameter types and the fixed flag (ACK and NAK travel
// as one raw byte). Data length, writing and parsing all come from the list,
// so adding a command is one typedef. Parsing refuses a wrong length and
// nothing else; it leaves the received bytes untouched so that a command one
// listener refuses reaches the next one as it came.

#include <boost/mpl/at.hpp>
#include <boost/mpl/deque.hpp>
#include <boost/mpl/empty.hpp>
#include <boost/mpl/eval_if.hpp>
#include <boost/mpl/fold.hpp>
#include <boost/mpl/identity.hpp>
#include <boost/mpl/integral_c.hpp>
#include <boost/mpl/placeholders.hpp>
#include <boost/mpl/plus.hpp>
#include <boost/mpl/size.hpp>
#include <boost/shared_array.hpp>
#include <boost/tuple/tuple.hpp>

#include "station/link/command_interface.hpp"
#include "station/link/parameters.hpp"

namespace si {

namespace detail {

// Boost tuples hold at most ten elements; slots past the list stay empty.
template <typename L, int I>
struct parameter_at
    : boost::mpl::eval_if_c<(I < boost::mpl::size<L>::value), boost::mpl::at_c<L, I>,
                            boost::mpl::identity<boost::tuples::null_type> >
{
};

template <typename L>
struct parameters_tuple
{
    static_assert(boost::mpl::size<L>::value <= 10, "a command holds at most ten parameters");
    typedef boost::tuples::tuple<
        typename parameter_at<L, 0>::type, typename parameter_at<L, 1>::type,
        typename parameter_at<L, 2>::type, typename parameter_at<L, 3>::type,
        typename parameter_at<L, 4>::type, typename parameter_at<L, 5>::type,
        typename parameter_at<L, 6>::type, typename parameter_at<L, 7>::type,
        typename parameter_at<L, 8>::type, typename parameter_at<L, 9>::type>
        type;
};

template <typename P>
struct wire_width_of : boost::mpl::integral_c<unsigned, P::wire_width>
{
};

template <typename L>
struct wire_size_of
    : boost::mpl::fold<L, boost::mpl::integral_c<unsigned, 0>,
                       boost::mpl::plus<boost::mpl::_1, wire_width_of<boost::mpl::_2> > >::type
{
};

inline void read_each(const boost::tuples::null_type&, const unsigned char*&) {}

template <typename H, typename T>
void read_each(boost::tuples::cons<H, T>& parameters, const unsigned char*& position)
{
    parameters.head.read(position);
    read_each(parameters.get_tail(), position);
}

inline void write_each(const boost::tuples::null_type&, unsigned char*&) {}

template <typename H, typename T>
void write_each(const boost::tuples::cons<H, T>& parameters, unsigned char*& position)
{
    parameters.head.write(position);
    write_each(parameters.get_tail(), position);
}

} // namespace detail

// The parameter values of a command, element i being its i-th parameter.
template <typename L>
class parameters_array : public detail::parameters_tuple<L>::type, public parameter
{
public:
    typedef typename detail::parameters_tuple<L>::type tuple_type;

    tuple_type& parameters() { return *this; }
    const tuple_type& parameters() const { return *this; }
};

template <unsigned char Code, typename L, bool Fixed>
class fixed_command : public command_interface, public parameters_array<L>
{
public:
    typedef L parameter_list;

    // Known without an object, so that listeners can match a received command.
    static constexpr unsigned char code = Code;
    static constexpr bool fixed = Fixed;
    static constexpr unsigned wire_size = detail::wire_size_of<L>::value;

    unsigned char command_id() override { return Code; }

    void write_parameters(unsigned& size, boost::shared_array<unsigned char>& data) override
    {
        size = wire_size;
        data.reset(new unsigned char[wire_size]);
        unsigned char* position = data.get();
        detail::write_each(this->parameters(), position);
    }

    unsigned data_size() override { return wire_size; }

    bool is_fixed() override { return Fixed; }

    bool read_parameters(unsigned size, boost::shared_array<unsigned char> data) override
    {
        if (boost::mpl::empty<L>::value)
            return true;
        if (size != wire_size || !data)
            return false;
        const unsigned char* position = data.get();
        detail::read_each(this->parameters(), position);
        return true;
    }
};

} // namespace si

#endif
