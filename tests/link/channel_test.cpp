/*
 * Checks how a channel cuts incoming bytes into commands with its protocol, hands each one to the
 * newest registered response that takes its code, and manages registrations, timeouts, its own
 * lifetime and quiet-line give-ups. The fixture builds every channel_loopback on one io_base over
 * an io_service that the test thread itself runs, so timer completions happen only inside
 * restart/run/poll calls the test makes. Tests feed bytes through append_input or receive_input,
 * then inspect the responses' seen lists, the unconsumed input buffer and the log. The destructor
 * unregisters whatever channels are still alive, so self references taken by registrations end
 * with the test.
 */
#include "station/link/channel_input.hpp"
#include "station/link/channel_output.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/tuple/tuple.hpp>
#include <gtest/gtest.h>

#include "link/await_condition.hpp"
#include "link/channel_loopback.hpp"
#include "link/test_response.hpp"
#include "link/log_watch.hpp"
#include "station/link/channel_protocol.hpp"
#include "station/link/commands.hpp"
#include "station/link/response_interface.hpp"

namespace {

const bytes card_5_in = hex("02 E5 06 00 01 00 00 30 39 F4 F4 03");
const bytes card_out = hex("02 E7 06 00 01 00 00 30 39 D4 F8 03");
const bytes card_8_in = hex("02 E8 06 00 01 00 7A 12 00 6E 07 03");
// Differs from card_out in a single byte, so the frame is complete but fails the protocol's CRC
// check, as the tests expecting "crc check failed" show.
const bytes card_out_bad_crc = hex("02 E7 06 00 01 00 00 30 39 D4 F9 03");
// A basic punch record, which noise in the extended protocol may hold back.
const bytes record = hex("02 53 10 07 3F 10 01 20 21 22 23 24 25 26 27 28 03");

// Counts the calls it passes on to the extended protocol.
class counting_protocol : public si::extended_protocol
{
public:
    // Forwards unchanged and only counts, so a test can show that an arrival ran no extraction at
    // all.
    bool extract_command(unsigned& size, const unsigned char*& cursor, const si::command_handler& handler,
                         unsigned& damaged) override
    {
        ++calls;
        return si::extended_protocol::extract_command(size, cursor, handler, damaged);
    }
    unsigned calls = 0;
};

// A not_a_date_time timeout registers a response without starting a timer
// (registration_without_timeout_starts_no_timer checks this).
const boost::posix_time::time_duration no_timeout = boost::posix_time::not_a_date_time;

// The test thread runs the service itself, so every completion happens where
// the test can see it, in order.
class channel_test : public ::testing::Test
{
protected:
    // Members are initialised in declaration order, so owner is built on service and the first
    // channel on owner.
    channel_test()
        : service(boost::make_shared<boost::asio::io_service>()),
          owner(boost::make_shared<si::io_base>(service)),
          channel(new_channel())
    {
    }

    // Channels are held weakly, so only those still alive are unregistered; a test that expects a
    // channel to expire is not kept from it.
    ~channel_test() override
    {
        for (const boost::weak_ptr<channel_loopback>& made : channels)
            if (boost::shared_ptr<channel_loopback> left = made.lock())
                unregister_all(*left);
    }

    // Records a weak pointer only, so tracking a channel never extends its life.
    boost::shared_ptr<channel_loopback> new_channel()
    {
        boost::shared_ptr<channel_loopback> made = boost::make_shared<channel_loopback>(owner);
        channels.push_back(made);
        return made;
    }

    // append_input lets extraction errors escape to the test, while receive_input catches and logs
    // them (compare frame_rejected_by_its_crc_is_not_cut_again with
    // received_failure_is_logged_and_the_rest_of_the_arrival_is_cut).
    void feed(const bytes& arrival) { channel->append_input(unsigned(arrival.size()), arrival.data()); }
    void receive(const bytes& arrival) { channel->receive_input(unsigned(arrival.size()), arrival.data()); }

    void set_extended() { channel->set_protocol(boost::make_shared<si::extended_protocol>()); }

    // A fresh channel in the extended protocol with one response that takes
    // every command.
    response_ptr listen_on_new_channel(const boost::posix_time::time_duration& quiet_period)
    {
        // Replaces the fixture's channel; the old one stays tracked and is unregistered by the
        // destructor if still alive.
        channel = new_channel();
        set_extended();
        channel->quiet_period = quiet_period;
        // An empty code list makes the response take every command, so it sees everything the
        // protocol cuts.
        response_ptr all = response_for({});
        channel->add_response(all, no_timeout, {});
        return all;
    }

    // Copies the bytes still waiting in the input buffer, i.e. what extraction has not consumed
    // yet.
    bytes pending() const { return bytes(channel->input_buffer.get(), channel->input_buffer.get() + channel->input_size); }

    boost::shared_ptr<boost::asio::io_service> service;
    boost::shared_ptr<si::io_base> owner;
    std::vector<boost::weak_ptr<channel_loopback>> channels;
    boost::shared_ptr<channel_loopback> channel;
};

// Each stream is fed one byte at a time, ten at a time and whole; the commands and the leftover
// must be the same whatever the split. Raw single bytes come out with empty data and the third
// field set, unlike framed commands.
TEST_F(channel_test, arrivals_are_cut_into_commands_in_order)
{
    struct case_t
    {
        const char* what;
        bytes stream;
        std::vector<received> expected;
        bytes left;
    };
    const bytes card_5_data = hex("00 01 00 00 30 39");
    const bytes card_8_data = hex("00 01 00 7A 12 00");
    const case_t cases[] = {
        {"one frame", card_5_in, {{0xE5, card_5_data, false}}, {}},
        {"several frames", card_5_in + card_out + card_8_in,
         {{0xE5, card_5_data, false}, {0xE7, card_5_data, false}, {0xE8, card_8_data, false}},
         {}},
        {"raw bytes between frames", hex("15") + card_5_in + hex("06"),
         {{0x15, {}, true}, {0xE5, card_5_data, false}, {0x06, {}, true}},
         {}},
        {"incomplete tail stays pending", card_5_in + hex("02 E7 06 00"), {{0xE5, card_5_data, false}},
         hex("02 E7 06 00")},
        {"no complete command", hex("02 E8 06 00 01"), {}, hex("02 E8 06 00 01")},
    };
    for (const case_t& c : cases) {
        // For a 36-byte stream, chunk 1 gives 36 arrivals, chunk 10 gives four (10, 10, 10, 6) and
        // the last chunk one.
        for (std::size_t chunk : {std::size_t(1), std::size_t(10), c.stream.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", arrivals of " + std::to_string(chunk));
            // A fresh channel per run keeps one case's leftover bytes out of the next.
            channel = new_channel();
            set_extended();
            response_ptr all = response_for({});
            channel->add_response(all, no_timeout, {});
            for (std::size_t at = 0; at < c.stream.size(); at += chunk)
                feed(bytes(c.stream.begin() + at, c.stream.begin() + std::min(at + chunk, c.stream.size())));
            EXPECT_EQ(all->seen, c.expected);
            EXPECT_EQ(pending(), c.left);
        }
    }
}

// The partial frame leaves bytes pending, so an extraction run on the empty arrival would be
// visible both in the call count and in the buffer.
TEST_F(channel_test, empty_arrival_runs_no_extraction)
{
    boost::shared_ptr<counting_protocol> protocol = boost::make_shared<counting_protocol>();
    channel->set_protocol(protocol);
    feed(hex("02 E5 06 00"));
    const unsigned calls = protocol->calls;
    channel->append_input(0, nullptr);
    EXPECT_EQ(protocol->calls, calls);
    EXPECT_EQ(pending(), hex("02 E5 06 00"));
}

// Both older and newer take 0xE5, yet newer gets both frames and older none, so lookup goes newest
// first and stops at the first match. Responses that are not one-shot stay registered after
// answering.
TEST_F(channel_test, newest_matching_response_wins_and_the_other_stays)
{
    set_extended();
    response_ptr older = response_for({0xE5});
    response_ptr newer = response_for({0xE5});
    response_ptr other = response_for({0xE7});
    channel->add_response(older, no_timeout, {});
    channel->add_response(newer, no_timeout, {});
    channel->add_response(other, no_timeout, {});
    feed(card_5_in);
    feed(card_5_in);
    EXPECT_EQ(newer->seen.size(), 2u);
    EXPECT_TRUE(older->seen.empty());
    EXPECT_TRUE(other->seen.empty());
    EXPECT_EQ(channel->pending_responses.size(), 3u);

    feed(card_8_in);  // nobody's: dropped, every registration as it was
    EXPECT_EQ(channel->pending_responses.size(), 3u);
    EXPECT_TRUE(pending().empty());
}

// The true argument makes the response one-shot; front().second is its timer, present because a
// one-hour timeout was given.
TEST_F(channel_test, answered_one_shot_leaves_and_its_timeout_never_fires)
{
    set_extended();
    response_ptr waiting = response_for({0xE7}, true);
    int timeouts = 0;
    channel->add_response(waiting, boost::posix_time::hours(1), [&] { ++timeouts; });
    ASSERT_TRUE(channel->pending_responses.front().second);
    feed(card_out);
    EXPECT_EQ(waiting->seen.size(), 1u);
    EXPECT_TRUE(channel->pending_responses.empty());

    // Answering must cancel the timer: if it were still waiting, run_for would not return with the
    // service stopped within the 20 seconds.
    service->run_for(std::chrono::seconds(20));  // the cancelled wait completes; nothing else is left
    EXPECT_TRUE(service->stopped()) << "the timer still waits";
    EXPECT_EQ(timeouts, 0);
    // Once removed, the one-shot no longer sees matching commands.
    feed(card_out);
    EXPECT_EQ(waiting->seen.size(), 1u);
}

// The timeout removes only the waiting response; the later 0xE7 then goes to the older fallback,
// and a further poll shows the timeout handler ran exactly once.
TEST_F(channel_test, timeout_removes_the_response_once_and_a_late_reply_goes_to_the_others)
{
    set_extended();
    response_ptr fallback = response_for({0xE7});
    response_ptr waiting = response_for({0xE7}, true);
    int timeouts = 0;
    channel->add_response(fallback, no_timeout, {});
    channel->add_response(waiting, boost::posix_time::milliseconds(1), [&] { ++timeouts; });
    ASSERT_TRUE(run_until(*service, [&] { return timeouts != 0; }));
    EXPECT_EQ(channel->pending_responses.size(), 1u);

    feed(card_out);
    EXPECT_TRUE(waiting->seen.empty());
    EXPECT_EQ(fallback->seen.size(), 1u);
    service->restart();
    service->poll();
    EXPECT_EQ(timeouts, 1);
}

// The channel is shared by both cases; each ends with an empty list, so the second starts clean. A
// zero timeout still goes through the service, so an answer fed before run wins and the timeout
// never fires.
TEST_F(channel_test, zero_timeout_expires_at_once_unless_answered_first)
{
    set_extended();
    struct case_t
    {
        const char* what;
        bool answer_first;
        int timeouts;
        std::size_t seen;
    };
    const case_t cases[] = {
        {"no answer", false, 1, 0},
        {"answer handled first", true, 0, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        response_ptr waiting = response_for({0xE7}, true);
        int timeouts = 0;
        channel->add_response(waiting, boost::posix_time::seconds(0), [&] { ++timeouts; });
        EXPECT_EQ(channel->pending_responses.size(), 1u);
        if (c.answer_first)
            feed(card_out);
        service->restart();
        service->run();
        EXPECT_EQ(timeouts, c.timeouts);
        EXPECT_EQ(waiting->seen.size(), c.seen);
        EXPECT_TRUE(channel->pending_responses.empty());
    }
}

// poll returning 0 shows that no handler, such as a timer completion, was queued by the
// registration.
TEST_F(channel_test, registration_without_timeout_starts_no_timer)
{
    channel->add_response(response_for({}), no_timeout, {});
    EXPECT_FALSE(channel->pending_responses.front().second);
    EXPECT_EQ(service->poll(), 0u);
}

// The channel holds itself from its first registration until
// remove_response empties its list, whatever response it is asked to remove.
TEST_F(channel_test, remove_response_keeps_the_others_and_lets_the_channel_go_when_empty)
{
    response_ptr listener = response_for({});
    response_ptr unknown = response_for({});
    channel->add_response(listener, no_timeout, {});
    boost::weak_ptr<channel_loopback> alive = channel;
    channel.reset();
    ASSERT_FALSE(alive.expired());

    alive.lock()->remove_response(unknown);
    ASSERT_FALSE(alive.expired());
    EXPECT_EQ(alive.lock()->pending_responses.size(), 1u);

    alive.lock()->remove_response(listener);
    EXPECT_TRUE(alive.expired());
}

// The one-shot is removed through its answer, yet self stays set until remove_response is called,
// even with a response that was never registered.
TEST_F(channel_test, remove_response_on_an_empty_list_releases_the_self_reference)
{
    response_ptr once = response_for({0xE7}, true);
    set_extended();
    channel->add_response(once, no_timeout, {});
    feed(card_out);  // leaves through its answer, the self reference stays
    ASSERT_TRUE(channel->self);
    channel->remove_response(response_for({}));
    EXPECT_FALSE(channel->self);
}

// The handler runs during dispatch and changes the list it came from; the 0xE7 later in the same
// arrival must reach the follower registered there.
TEST_F(channel_test, handlers_may_register_and_remove_on_the_same_channel)
{
    set_extended();
    response_ptr follower = response_for({0xE7}, true);
    response_ptr first = response_for({0xE5}, true);
    first->on_accept = [&] {
        channel->add_response(follower, no_timeout, {});
        channel->remove_response(first);
    };
    channel->add_response(first, no_timeout, {});
    feed(card_5_in + card_out);
    EXPECT_EQ(first->seen.size(), 1u);
    EXPECT_EQ(follower->seen.size(), 1u);
    EXPECT_TRUE(channel->pending_responses.empty());
}

// The first tuple field of the request is set so the framed bytes carry a known parameter.
TEST_F(channel_test, write_command_frames_with_the_protocol)
{
    boost::shared_ptr<si::extended_startup_request> request = boost::make_shared<si::extended_startup_request>();
    boost::tuples::get<0>(*request).value = 0x4D;

    try {
        channel->write_command(request);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "channel_loopback::write_command: no protocol specified");
    }
    // A null command writes nothing and does not throw, even with no protocol set, so it is
    // checked before the protocol is.
    channel->write_command(boost::shared_ptr<si::command_interface>());
    EXPECT_TRUE(channel->written.empty());

    set_extended();
    channel->write_command(boost::shared_ptr<si::command_interface>());
    EXPECT_TRUE(channel->written.empty());
    channel->write_command(request);
    // The framed bytes come from the extended protocol wrapped around the request's one-byte
    // parameter.
    EXPECT_EQ(channel->written, hex("FF 02 02 F0 01 4D 6D 0A 03"));
}

// append_input passes the CRC failure on as invalid_argument, but the bad frame must already be
// consumed: the next feed yields only 0xE5 and leaves nothing pending.
TEST_F(channel_test, frame_rejected_by_its_crc_is_not_cut_again)
{
    set_extended();
    response_ptr cards = response_for({0xE5, 0xE7});
    channel->add_response(cards, no_timeout, {});
    EXPECT_THROW(feed(card_out_bad_crc), std::invalid_argument);
    EXPECT_NO_THROW(feed(card_5_in));
    ASSERT_EQ(cards->seen.size(), 1u);
    EXPECT_EQ(cards->seen[0].code, 0xE5);
    EXPECT_TRUE(pending().empty());
}

// A transport's arrival never throws, and what stands behind a failure in
// the same arrival is handed on at once, not when the station next sends.
TEST_F(channel_test, received_failure_is_logged_and_the_rest_of_the_arrival_is_cut)
{
    struct case_t
    {
        const char* what;
        bytes arrival;
        std::function<void()> handler;
        const char* logged;
        std::vector<unsigned char> codes;
    };
    const case_t cases[] = {
        {"wrong crc", card_out_bad_crc + card_5_in, {},
         "Input processing failed: channel_protocol<protocols::extended>::extract_command: invalid input: crc "
         "check failed\n",
         {0xE5}},
        {"two wrong frames", card_out_bad_crc + card_out_bad_crc + card_8_in, {},
         nullptr, {0xE8}},
        {"handler error", card_out + card_5_in, [] { throw std::runtime_error("handler failed"); },
         "Input processing failed: handler failed\n", {0xE7, 0xE5}},
        {"handler error of another type", card_out + card_5_in, [] { throw 7; },
         "Input processing failed: unknown exception\n", {0xE7, 0xE5}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        channel = new_channel();
        set_extended();
        response_ptr removal = response_for({0xE7});
        response_ptr insertion = response_for({0xE5, 0xE8});
        removal->on_accept = c.handler;
        channel->add_response(insertion, no_timeout, {});
        channel->add_response(removal, no_timeout, {});
        log_watch log;
        // receive_input must swallow every failure, whatever its type, and go on cutting the rest
        // of the same arrival.
        EXPECT_NO_THROW(receive(c.arrival));
        std::vector<unsigned char> codes;
        // Removal is read before insertion, which fixes the order of the expected code lists.
        for (const response_ptr& r : {removal, insertion})
            for (const received& command : r->seen)
                codes.push_back(command.code);
        EXPECT_EQ(codes, c.codes);
        // A null expected text means only the number of failure lines is checked, one per rejected
        // frame.
        if (c.logged)
            EXPECT_EQ(log.text(), c.logged);
        else
            EXPECT_EQ(log.count("Input processing failed: "), 2u);
        EXPECT_TRUE(pending().empty());
    }
}

// Noise that reads as the head of a frame of 255 data bytes holds back the
// basic frames behind it until the line has been quiet for the quiet period.
TEST_F(channel_test, quiet_line_gives_up_the_incomplete_frame_and_cuts_what_is_behind)
{
    // Each case uses a 10 ms quiet period. given_up counts logged incomplete-frame failures;
    // records counts basic punch records handed on after the give-ups.
    struct case_t
    {
        const char* what;
        bytes arrival;
        std::size_t records;
        std::size_t given_up;
    };
    const case_t cases[] = {
        {"records behind noise", hex("02 D3 FF") + record + record, 2, 1},
        {"noise with a raw byte inside, twice", hex("02 D3 FF 15 02 E7 40 06"), 0, 2},
        {"a frame cut off", hex("02 E7 06 00 01 00"), 0, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        response_ptr all = listen_on_new_channel(boost::posix_time::milliseconds(10));
        log_watch log;
        receive(c.arrival);
        // Nothing is handed on at arrival: the held-back frames wait for the quiet-line timer.
        EXPECT_TRUE(all->seen.empty());
        // run_until returns true once the condition holds, so the buffer must drain through
        // give-ups alone.
        ASSERT_TRUE(run_until(*service, [&] { return pending().empty(); }));
        EXPECT_EQ(all->seen.size(), c.records);
        for (const received& command : all->seen)
            EXPECT_EQ(command.code, 0x53);
        EXPECT_EQ(log.count("Input processing failed: channel_protocol<protocols::extended>::extract_command: "
                            "invalid input: incomplete frame\n"),
                  c.given_up);
    }
}

// Only a line that stays quiet gives a frame up: a wait that runs out with
// nothing pending gives nothing up and waits no more, and a wait never keeps
// a released channel alive.
TEST_F(channel_test, quiet_line_wait_ends_with_what_is_pending)
{
    // The first five bytes of card_out leave a frame pending and start the quiet-line timer; the
    // rest completes it, so the wait must end without giving anything up or logging.
    response_ptr all = listen_on_new_channel(boost::posix_time::milliseconds(50));
    log_watch log;
    receive(bytes(card_out.begin(), card_out.begin() + 5));
    ASSERT_TRUE(channel->quiet_timer);
    receive(bytes(card_out.begin() + 5, card_out.end()));
    EXPECT_EQ(all->seen.size(), 1u);
    service->restart();
    service->run_for(std::chrono::seconds(20));
    EXPECT_TRUE(service->stopped()) << "the quiet-line wait goes on with nothing pending";
    EXPECT_EQ(all->seen.size(), 1u);
    EXPECT_EQ(log.text(), "");

    // A second channel with no registration: the pending wait must not hold it, so dropping the
    // last shared pointer frees it at once, and the wait's completion afterwards finds nothing to
    // act on.
    boost::shared_ptr<channel_loopback> loose = new_channel();
    loose->set_protocol(boost::make_shared<si::extended_protocol>());
    loose->receive_input(5, card_out.data());
    ASSERT_TRUE(loose->quiet_timer);
    boost::weak_ptr<channel_loopback> alive = loose;
    loose.reset();
    EXPECT_TRUE(alive.expired()) << "the quiet-line wait holds the channel";
    service->restart();
    service->run_for(std::chrono::seconds(20));
    EXPECT_TRUE(service->stopped());
}

// A slow line hands over a byte or so a read. Setting the timer again at
// each arrival would cancel the wait before, whose completion then runs;
// none may run while the one wait started by the first pending byte is out,
// whether the arrivals leave bytes pending or complete every frame.
TEST_F(channel_test, arrivals_while_a_quiet_line_wait_is_out_leave_the_timer_alone)
{
    // Splits a stream into arrivals of the given size, with a shorter last one.
    auto pieces = [](const bytes& stream, std::size_t size) {
        std::vector<bytes> arrivals;
        for (std::size_t at = 0; at < stream.size(); at += size)
            arrivals.push_back(bytes(stream.begin() + at, stream.begin() + std::min(at + size, stream.size())));
        return arrivals;
    };
    struct case_t
    {
        const char* what;
        std::vector<bytes> arrivals;
        std::size_t records;
    };
    const case_t cases[] = {
        {"a byte a read", pieces(card_5_in + card_out + card_8_in, 1), 3},
        {"two bytes a read", pieces(card_5_in + card_out + card_8_in, 2), 3},
        {"whole frames behind a cut one", {bytes(card_out.begin(), card_out.begin() + 5),
                                           bytes(card_out.begin() + 5, card_out.end()), card_5_in, card_8_in,
                                           card_5_in},
         4},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // With a one-hour quiet period the timer cannot expire during the test, so any handler
        // poll finds ready can only be the completion of a cancelled, re-armed wait.
        response_ptr all = listen_on_new_channel(boost::posix_time::hours(1));
        for (const bytes& arrival : c.arrivals)
            receive(arrival);
        EXPECT_EQ(all->seen.size(), c.records);
        service->restart();
        EXPECT_EQ(service->poll(), 0u) << "an arrival set the quiet-line timer again";
    }
}

// The line counts as quiet only a whole quiet period after its last arrival,
// also when the wait began with the first one. Measured on the steady clock,
// as the channel measures it: a system clock set back or forward moves no
// give-up. Only lower bounds are checked, so a slow machine can only delay.
TEST_F(channel_test, a_frame_is_given_up_a_quiet_period_after_the_last_arrival)
{
    // Checked at compile time, so a change of the timer's clock fails the build rather than the
    // timing test.
    static_assert(decltype(si::channel_input::quiet_timer)::element_type::clock_type::is_steady,
                  "the quiet-line timer keeps the steady clock");
    typedef std::chrono::steady_clock clock;
    const std::chrono::milliseconds period(200);
    response_ptr all = listen_on_new_channel(boost::posix_time::milliseconds(period.count()));
    clock::time_point handed_on;
    all->on_accept = [&] { handed_on = clock::now(); };
    log_watch log;

    // A noise head holds the record back while the line keeps sending for
    // longer than a quiet period, a byte every quarter of one.
    const clock::time_point first = clock::now();
    // last keeps the time of the latest arrival; give-up is measured from it, not from the first.
    clock::time_point last = first;
    receive(hex("02 D3 FF") + record);
    // Sends for up to 1.5 periods, one byte every quarter period, so the line is never quiet for a
    // whole period while the loop runs; a record seen early ends the loop.
    while (clock::now() < first + period * 3 / 2) {
        service->restart();
        service->run_for(period / 4);
        if (!all->seen.empty())
            break;
        last = clock::now();
        // Each byte extends the noise frame's unfinished body and counts as a new arrival.
        receive(hex("00"));
    }
    ASSERT_TRUE(run_until(*service, [&] { return !all->seen.empty(); }));
    EXPECT_EQ(all->seen[0].code, 0x53);
    EXPECT_EQ(log.count("invalid input: incomplete frame\n"), 1u);
    // With a 200 ms period and a last arrival at, say, 300 ms, the record may not be handed on
    // before 500 ms.
    EXPECT_GE(handed_on - last, period) << "given up "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(handed_on - last).count()
                                        << " ms after the last arrival";
}

TEST_F(channel_test, bytes_before_a_protocol_are_kept_and_cut_once_one_is_set)
{
    // No protocol is set yet, so the bytes cannot be cut and stay in the buffer.
    response_ptr all = response_for({});
    channel->add_response(all, no_timeout, {});
    feed(card_5_in);
    EXPECT_TRUE(all->seen.empty());
    EXPECT_EQ(pending(), card_5_in);

    // Set under the lock together with a registration: the kept bytes are
    // cut on the I/O thread afterwards, so the newest registration sees them.
    response_ptr newest = response_for({});
    {
        boost::lock_guard<boost::recursive_mutex> guard(channel->mutex);
        set_extended();
        channel->add_response(newest, no_timeout, {});
    }
    EXPECT_TRUE(newest->seen.empty());
    // Running the service performs the deferred cut; by then newest is registered and, being
    // newest, takes the 0xE5 while the older response sees nothing.
    service->run();
    ASSERT_EQ(newest->seen.size(), 1u);
    EXPECT_EQ(newest->seen[0].code, 0xE5);
    EXPECT_TRUE(all->seen.empty());
    EXPECT_TRUE(pending().empty());
}

} // namespace
