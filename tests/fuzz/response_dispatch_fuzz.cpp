// Commands offered to each of the nine response instances. Input: commands
// as code, flags (bit 0: a raw byte outside any frame), data length, data.
// A response must accept exactly when one of its alternatives has the code,
// the raw flag and the data length (NAK takes any length), through the first
// such alternative; a one-shot response is done after its first acceptance
// and a permanent one never.
#include "station/link/responses.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/mpl/at.hpp>
#include <boost/mpl/size.hpp>

namespace {

int handled_by;

template <int I, typename C>
void record_handler(boost::shared_ptr<C> command)
{
    if (!command)
        std::abort();
    handled_by = I;
}

template <typename C>
bool matches(unsigned char code, unsigned size, bool fixed)
{
    return C::code == code && C::fixed == fixed && (C().data_size() == size || C().data_size() == 0);
}

template <typename R>
class instance
{
public:
    typedef typename R::command_list list;
    static constexpr std::size_t count = boost::mpl::size<list>::value;

    instance() { make(std::make_index_sequence<count>()); }

    void offer(unsigned char code, unsigned size, const boost::shared_array<unsigned char>& data,
               bool fixed)
    {
        const int expected = first_match(code, size, fixed, std::make_index_sequence<count>());
        handled_by = -1;
        const bool accepted = response->process(code, size, data, fixed);
        if (accepted != (expected >= 0) || handled_by != expected)
            std::abort();
        accepted_any = accepted_any || accepted;
        const bool one_shot =
            std::is_same<decltype(response->live_control), si::response_live_control::one_shot>::value;
        if (response->is_done() != (one_shot && accepted_any))
            std::abort();
    }

private:
    template <std::size_t... I>
    void make(std::index_sequence<I...>)
    {
        typename R::handlers_type handlers;
        ((boost::tuples::get<I>(handlers) =
              &record_handler<static_cast<int>(I), typename boost::mpl::at_c<list, I>::type>),
         ...);
        response.reset(new R(handlers));
    }

    template <std::size_t... I>
    static int first_match(unsigned char code, unsigned size, bool fixed, std::index_sequence<I...>)
    {
        int found = -1;
        ((found < 0 && matches<typename boost::mpl::at_c<list, I>::type>(code, size, fixed)
              ? (found = static_cast<int>(I))
              : 0),
         ...);
        return found;
    }

    boost::shared_ptr<R> response;
    bool accepted_any = false;
};

template <typename... R>
struct all_instances
{
    std::tuple<instance<R>...> each;
    void offer(unsigned char code, unsigned size, const boost::shared_array<unsigned char>& data,
               bool fixed)
    {
        std::apply([&](auto&... i) { (i.offer(code, size, data, fixed), ...); }, each);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    all_instances<si::basic_startup_response, si::extended_startup_response,
                  si::extended_card_5_read_response, si::extended_card_6_read_response,
                  si::card_8_read_response, si::basic_card_5_read_response,
                  si::basic_card_6_read_response, si::detection_response, si::punch_record_response>
        responses;
    while (size >= 3) {
        const unsigned char code = data[0];
        const bool fixed = data[1] & 1;
        unsigned length = data[2];
        data += 3;
        size -= 3;
        if (length > size)
            length = static_cast<unsigned>(size);
        // A raw byte comes without data; a frame with exactly its bytes.
        boost::shared_array<unsigned char> bytes;
        if (!fixed || length != 0) {
            bytes.reset(new unsigned char[length]);
            std::memcpy(bytes.get(), data, length);
        }
        data += length;
        size -= length;
        const boost::shared_array<unsigned char> before = bytes;
        std::vector<unsigned char> copy(bytes.get(), bytes.get() + length);
        responses.offer(code, length, bytes, fixed);
        // A refused command reaches the next response as it came.
        if (bytes != before || (length && std::memcmp(bytes.get(), copy.data(), length) != 0))
            std::abort();
    }
    return 0;
}
