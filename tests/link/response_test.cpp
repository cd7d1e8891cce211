/*
 * Tests the si response templates. Each is built from a tuple of handlers, one per command in its
 * command_list, and is offered commands through process(code, size, data, fixed). When a command
 * matches, process decodes it into a fresh object, calls that command's handler and returns true;
 * otherwise it returns false. One-shot responses then report is_done, while permanent ones never
 * do. The recording helper fills every slot with a recorder so tests see which index ran; the
 * other tests cover decoding, failing handlers, bound handlers and the map from handler set to
 * response type.
 */
#include "station/link/response.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "station/link/responses.hpp"
#include "link/byte_array.hpp"

namespace {

// A response of type R whose handler i appends i to `calls`.
template <typename R>
class recording
{
public:
    // The handler tuple is filled before the response is built, one recorder per command, indexed
    // by an index_sequence over the command_list's length.
    recording() : response(new R(handlers(std::make_index_sequence<alternatives>()))) {}

    // The index of the handler that took the command, or -1.
    int offer(unsigned char code, const bytes& data, bool fixed)
    {
        const std::size_t before = calls.size();
        // Fixed offers come with an empty array, as the raw NAK cases do, so only code and size
        // describe them.
        const bool accepted = response->process(code, static_cast<unsigned>(data.size()),
                                                fixed ? boost::shared_array<unsigned char>() : to_array(data),
                                                fixed);
        EXPECT_EQ(accepted, calls.size() == before + 1) << "true exactly when a handler ran";
        return accepted ? calls.back() : -1;
    }

    // Sends a fixed offer of any size with no data; the raw NAK cases show that the size is then
    // not checked.
    int offer_raw(unsigned char code, unsigned size)
    {
        const std::size_t before = calls.size();
        const bool accepted = response->process(code, size, boost::shared_array<unsigned char>(), true);
        EXPECT_EQ(accepted, calls.size() == before + 1);
        return accepted ? calls.back() : -1;
    }

    static constexpr std::size_t alternatives = boost::mpl::size<typename R::command_list>::value;

    std::vector<int> calls;
    boost::shared_ptr<R> response;

private:
    template <std::size_t... I>
    typename R::handlers_type handlers(std::index_sequence<I...>)
    {
        typename R::handlers_type set;
        ((boost::tuples::get<I>(set) = recorder<I>()), ...);
        return set;
    }

    template <std::size_t I>
    typename boost::tuples::element<I, typename R::handlers_type>::type recorder()
    {
        return [this](auto command) {
            // Every handler must be given a non-null command.
            EXPECT_TRUE(command);
            calls.push_back(static_cast<int>(I));
        };
    }
};

// One offer and its expected outcome: fixed selects a dataless offer, and handler is the index
// expected to run.
struct offer_case
{
    const char* what;
    unsigned char code;
    unsigned size;
    bool fixed;
    int handler; // -1: refused
};

template <typename R>
void check_offers(const char* instance, std::initializer_list<offer_case> cases)
{
    for (const offer_case& c : cases)
    {
        SCOPED_TRACE(std::string(instance) + ": " + c.what);
        // A fresh response per case, so no case sees state that an earlier accepted case left.
        recording<R> r;
        if (c.fixed)
            EXPECT_EQ(c.handler, r.offer_raw(c.code, c.size));
        else
            EXPECT_EQ(c.handler, r.offer(c.code, bytes(c.size, 0x5A), false));
    }
}

// Lengths must match exactly, so one byte short or long is refused, as is a known code that
// arrives with the other fixed flag. Handler indices follow each command_list's order. Detection
// has no NAK slot, so a raw NAK is refused there.
TEST(response, each_instance_takes_its_commands_by_code_flag_and_length)
{
    check_offers<si::basic_startup_response>(
        "basic startup", {{"answer", 0x70, 2, false, 0},
                          {"answer of the request's length", 0x70, 1, false, -1},
                          {"raw NAK", 0x15, 0, true, 1},
                          {"raw NAK with a length", 0x15, 4, true, 1},
                          {"framed 0x15", 0x15, 0, false, -1},
                          {"answer code as a raw byte", 0x70, 2, true, -1},
                          {"extended answer", 0xF0, 3, false, -1}});
    check_offers<si::extended_startup_response>(
        "extended startup", {{"answer", 0xF0, 3, false, 0},
                             {"short answer", 0xF0, 2, false, -1},
                             {"raw NAK", 0x15, 0, true, 1},
                             {"framed 0x15", 0x15, 0, false, -1},
                             {"raw ACK", 0x06, 0, true, -1}});
    check_offers<si::extended_card_5_read_response>(
        "extended card 5", {{"image", 0xB1, 130, false, 0},
                            {"image one short", 0xB1, 129, false, -1},
                            {"removed", 0xE7, 6, false, 1},
                            {"raw NAK", 0x15, 0, true, 2}});
    check_offers<si::extended_card_6_read_response>(
        "extended card 6", {{"block", 0xE1, 131, false, 0},
                            {"block one long", 0xE1, 132, false, -1},
                            {"removed", 0xE7, 6, false, 1},
                            {"raw NAK", 0x15, 0, true, 2},
                            {"card 8 block", 0xEF, 131, false, -1}});
    check_offers<si::card_8_read_response>("card 8", {{"block", 0xEF, 131, false, 0},
                                                      {"removed", 0xE7, 6, false, 1},
                                                      {"removed, short", 0xE7, 5, false, -1},
                                                      {"raw NAK", 0x15, 0, true, 2}});
    check_offers<si::basic_card_5_read_response>("basic card 5", {{"image", 0x31, 130, false, 0},
                                                                  {"moved", 0x46, 1, false, 1},
                                                                  {"raw NAK", 0x15, 0, true, 2},
                                                                  {"extended removal", 0xE7, 6, false, -1}});
    check_offers<si::basic_card_6_read_response>("basic card 6", {{"block", 0x61, 131, false, 0},
                                                                  {"request-sized 0x61", 0x61, 1, false, -1},
                                                                  {"moved", 0x46, 1, false, 1},
                                                                  {"raw NAK", 0x15, 0, true, 2}});
    check_offers<si::detection_response>("detection", {{"card 5 in", 0xE5, 6, false, 0},
                                                       {"card 6 in", 0xE6, 6, false, 1},
                                                       {"card 8 in", 0xE8, 6, false, 2},
                                                       {"card out", 0xE7, 6, false, 3},
                                                       {"basic card 5 moved", 0x46, 1, false, 4},
                                                       {"basic card 6 in", 0x66, 7, false, 5},
                                                       {"card 5 in, short", 0xE5, 5, false, -1},
                                                       {"raw NAK", 0x15, 0, true, -1}});
    check_offers<si::punch_record_response>("punch records", {{"extended record", 0xD3, 13, false, 0},
                                                              {"basic record", 0x53, 11, false, 1},
                                                              {"extended code, basic length", 0xD3, 11, false, -1},
                                                              {"basic code, extended length", 0x53, 13, false, -1}});
}

TEST(response, handler_gets_the_decoded_command_and_data_stay_as_they_came)
{
    // Three bytes in the shape of an extended startup answer; the same shared array is offered
    // twice.
    const bytes answer{0x00, 0x2A, 0x4D};
    const boost::shared_array<unsigned char> data = to_array(answer);
    boost::shared_ptr<si::extended_startup_answer> kept;
    si::extended_startup_response::handlers_type handlers;
    // Slot 1 fails the test if it runs, so the accepted 0xF0 must reach slot 0 only.
    boost::tuples::get<0>(handlers) = [&kept](boost::shared_ptr<si::extended_startup_answer> c) { kept = c; };
    boost::tuples::get<1>(handlers) = [](boost::shared_ptr<si::nak>) { ADD_FAILURE() << "not a NAK"; };
    si::extended_startup_response response(handlers);

    // Size 2 is refused although the array holds three bytes, so length is judged by the size
    // argument; neither call changes the bytes.
    EXPECT_FALSE(response.process(0xF0, 2, data, false));
    EXPECT_EQ(answer, bytes(data.get(), data.get() + 3));
    EXPECT_TRUE(response.process(0xF0, 3, data, false));
    EXPECT_EQ(answer, bytes(data.get(), data.get() + 3));
    ASSERT_TRUE(kept);
    // 0x00 0x2A decode to 42 in field 0, and 0x4D to field 1.
    EXPECT_EQ(42u, boost::tuples::get<0>(*kept).value);
    EXPECT_EQ(0x4Du, boost::tuples::get<1>(*kept).value);
    EXPECT_EQ(1, kept.use_count()) << "the response keeps no reference";
}

TEST(response, one_shot_is_done_after_its_first_accepted_command_only)
{
    recording<si::card_8_read_response> r;
    EXPECT_FALSE(r.response->is_done());
    // 0xEF needs 131 bytes, so 130 is refused; the removal that follows goes to handler 1 and ends
    // the response.
    EXPECT_EQ(-1, r.offer(0xEF, bytes(130, 0), false));
    EXPECT_FALSE(r.response->is_done()) << "a refused command leaves it pending";
    EXPECT_EQ(1, r.offer(0xE7, bytes(6, 0), false));
    EXPECT_TRUE(r.response->is_done());
}

TEST(response, permanent_is_never_done_and_hands_each_command_its_own_object)
{
    std::vector<boost::shared_ptr<si::card_removed>> removed;
    si::detection_response::handlers_type handlers;
    // Only slot 3, the removal, is set; the other slots stay empty and are never offered a command
    // here.
    boost::tuples::get<3>(handlers) = [&removed](boost::shared_ptr<si::card_removed> c) { removed.push_back(c); };
    boost::shared_ptr<si::detection_response> response(new si::detection_response(handlers));
    EXPECT_FALSE(response->is_done());

    // The two removals differ only in their last byte, which shows up as field 1 of each decoded
    // object.
    const bytes first{0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
    const bytes second{0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    EXPECT_TRUE(response->process(0xE7, 6, to_array(first), false));
    EXPECT_FALSE(response->is_done());
    EXPECT_TRUE(response->process(0xE7, 6, to_array(second), false));
    EXPECT_FALSE(response->is_done());

    ASSERT_EQ(2u, removed.size());
    EXPECT_NE(removed[0].get(), removed[1].get());
    EXPECT_EQ(1u, boost::tuples::get<1>(*removed[0]).value);
    EXPECT_EQ(2u, boost::tuples::get<1>(*removed[1]).value);
}

TEST(response, failing_handler_leaves_a_one_shot_response_pending)
{
    // A weak_ptr watches the command without keeping it alive, so its expiry shows that every copy
    // went when the handler threw.
    boost::weak_ptr<si::nak> seen;
    si::extended_startup_response::handlers_type handlers;
    boost::tuples::get<1>(handlers) = [&seen](boost::shared_ptr<si::nak> c) {
        seen = c;
        throw std::runtime_error("handler failed");
    };
    si::extended_startup_response response(handlers);

    // The exception reaches the caller unchanged, and the response stays pending as if the command
    // had been refused.
    EXPECT_THROW(response.process(0x15, 0, boost::shared_array<unsigned char>(), true), std::runtime_error);
    EXPECT_FALSE(response.is_done());
    EXPECT_TRUE(seen.expired()) << "the command object is released";

    // An empty handler fails the same way.
    EXPECT_THROW(response.process(0xF0, 3, to_array(bytes(3, 0)), false), boost::bad_function_call);
    EXPECT_FALSE(response.is_done());
}

// The creators bind member functions that take the command by value or by
// constant reference.
struct negotiation
{
    void on_answer(boost::shared_ptr<si::basic_startup_answer> answer) { station = boost::tuples::get<0>(*answer).value; }
    void on_nak(const boost::shared_ptr<si::nak>&) { ++naks; }
    unsigned station = 0;
    int naks = 0;
};

void count_records(int* count, boost::shared_ptr<si::extended_punch_record>) { ++*count; }

TEST(response, handlers_bound_with_bind)
{
    using boost::placeholders::_1;
    // owner is held by shared_ptr so bind can copy it into each handler, which the use counts then
    // track.
    boost::shared_ptr<negotiation> owner(new negotiation);
    {
        boost::shared_ptr<si::basic_startup_response> response(new si::basic_startup_response(
            si::basic_startup_response::handlers_type(boost::bind(&negotiation::on_answer, owner, _1),
                                                      boost::bind(&negotiation::on_nak, owner, _1))));
        // 3 counts owner itself plus one copy held by each of the two bound handlers.
        EXPECT_EQ(3, owner.use_count());
        // The byte 0x07 becomes the station number 7 that on_answer stores.
        EXPECT_TRUE(response->process(0x70, 2, to_array({0x07, 0x4D}), false));
        EXPECT_TRUE(response->process(0x15, 0, boost::shared_array<unsigned char>(), true));
    }
    EXPECT_EQ(7u, owner->station);
    EXPECT_EQ(1, owner->naks);
    EXPECT_EQ(1, owner.use_count()) << "the handlers go with the response";

    int records = 0;
    si::punch_record_response::handlers_type handlers;
    // A free function binds the same way, with the counter passed by pointer as its first
    // argument.
    boost::tuples::get<0>(handlers) = boost::bind(&count_records, &records, _1);
    si::punch_record_response punch(handlers);
    EXPECT_TRUE(punch.process(0xD3, 13, to_array(bytes(13, 0)), false));
    EXPECT_EQ(1, records);
}

// Code handed nothing but a handler set creates the response its tag names.
template <typename Handlers>
boost::shared_ptr<typename si::response_of<Handlers>::type> create_from(const Handlers& handlers)
{
    typedef typename si::response_of<Handlers>::type response_type;
    return boost::shared_ptr<response_type>(new response_type(handlers));
}

TEST(response, handler_set_names_its_response)
{
    // These checks tie two handler set types to their responses, so a wrong mapping fails the
    // build rather than a test.
    static_assert(std::is_same<si::response_of<si::card_8_read_response::handlers_type>::type,
                               si::card_8_read_response>::value,
                  "tag of the card 8 read");
    static_assert(std::is_same<si::response_of<si::basic_card_6_read_response::handlers_type>::type,
                               si::basic_card_6_read_response>::value,
                  "tag of the basic card 6 read");
    // Each handler gets its own copy of the pointer to the command.
    static_assert(std::is_same<boost::tuples::element<0, si::extended_startup_response::handlers_type>::type,
                               boost::function<void(boost::shared_ptr<si::extended_startup_answer>)> >::value,
                  "answer handler");
    static_assert(std::is_same<boost::tuples::element<1, si::extended_startup_response::handlers_type>::type,
                               boost::function<void(boost::shared_ptr<si::nak>)> >::value,
                  "NAK handler");

    int blocks = 0;
    si::extended_card_6_read_response::handlers_type handlers;
    // Only slot 0 is set; create_from deduces the response from this tuple type alone.
    boost::tuples::get<0>(handlers) = [&blocks](boost::shared_ptr<si::extended_card_6_block>) { ++blocks; };
    boost::shared_ptr<si::extended_card_6_read_response> response = create_from(handlers);
    // The extended card 6 read is one-shot: one accepted block leaves it done.
    EXPECT_TRUE(response->process(0xE1, 131, to_array(bytes(131, 0)), false));
    EXPECT_EQ(1, blocks);
    EXPECT_TRUE(response->is_done());
}

} // namespace
