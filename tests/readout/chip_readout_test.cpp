#include "station/readout/chip_readout.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "link/await_condition.hpp"
#include "link/log_watch.hpp"
#include "link/station_terminal.hpp"
#include "station/link/channel_io_serial_port.hpp"
#include "station/link/channel_protocol.hpp"

// The readout is driven by handing commands to its channel as the framing
// would; the channel sits on a pseudo-terminal only so that its writes go
// somewhere.

namespace {

typedef std::vector<unsigned char> bytes;

struct injected
{
    unsigned char code;
    bytes data;
    bool fixed;
};

bytes notice(boost::uint32_t si)
{
    return {0, 42, static_cast<unsigned char>(si >> 24), static_cast<unsigned char>(si >> 16),
            static_cast<unsigned char>(si >> 8), static_cast<unsigned char>(si)};
}

// An extended block answer: station code, block number, 128 bytes.
bytes block_answer(unsigned char number, unsigned at, unsigned char value)
{
    bytes data(3 + 128, 0);
    data[1] = 42;
    data[2] = number;
    data[3 + at] = value;
    return data;
}

// A basic SI-card 6 block answer: station code, block number, 128 bytes, one byte.
bytes basic_block_answer(unsigned char number, unsigned at, unsigned char value)
{
    bytes data(1 + 1 + 128 + 1, 0);
    data[0] = 42;
    data[1] = number;
    data[2 + at] = value;
    return data;
}

const injected raw_nak = {0x15, {}, true};

template <typename Response>
bool is(si::response_interface& response)
{
    return dynamic_cast<Response*>(&response) != nullptr;
}

// Whether a listener of the request's kind is still awaiting.
bool awaits_answer_to(unsigned char request, si::response_interface& newest)
{
    if (newest.is_done())
        return false;
    switch (request)
    {
    case 0xB1: return is<si::extended_card_5_read_response>(newest);
    case 0xE1: return is<si::extended_card_6_read_response>(newest);
    case 0xEF: return is<si::card_8_read_response>(newest);
    case 0x31: return is<si::basic_card_5_read_response>(newest);
    case 0x61: return is<si::basic_card_6_read_response>(newest);
    default: return false;
    }
}

// Notes every command written, as "E1 6" (code, block number), or "ACK". A
// request is marked unless the newest listener, the one the station's answer
// meets first, is one of its kind registered while the command that led to
// the request was handled: the listener that took the last answer is still
// there while its handler asks for the next block.
class recording_channel : public si::channel_io_serial_port
{
public:
    explicit recording_channel(boost::shared_ptr<si::io_base> io) : si::channel_io_serial_port(io) {}

    void on_command(unsigned char code, unsigned size, boost::shared_array<unsigned char> data, bool fixed)
    {
        {
            boost::lock_guard<boost::recursive_mutex> guard(mutex);
            registered_before.clear();
            for (const registration& entry : pending_responses)
                registered_before.push_back(entry.first);
        }
        si::channel_io_serial_port::on_command(code, size, data, fixed);
    }

    void write_command(boost::shared_ptr<si::command_interface> command) override
    {
        {
            boost::lock_guard<boost::recursive_mutex> guard(mutex);
            writes.push_back(describe(*command));
        }
        si::channel_io_serial_port::write_command(command);
    }

    std::vector<std::string> written()
    {
        boost::lock_guard<boost::recursive_mutex> guard(mutex);
        return writes;
    }

private:
    std::string describe(si::command_interface& command)
    {
        const unsigned char code = command.command_id();
        if (code == 0x06)
            return "ACK";
        char text[8];
        std::snprintf(text, sizeof text, "%02X", code);
        std::string line = text;
        unsigned size = 0;
        boost::shared_array<unsigned char> data;
        command.write_parameters(size, data);
        if (size != 0)
            line += " " + std::to_string(data[0]);
        if (pending_responses.empty() || !is_new(pending_responses.front().first) ||
            !awaits_answer_to(code, *pending_responses.front().first))
            line += " before its listener";
        return line;
    }

    // Compared by owner: a freed listener's address may come back.
    bool is_new(const boost::shared_ptr<si::response_interface>& listener) const
    {
        for (const boost::weak_ptr<si::response_interface>& old : registered_before)
            if (!old.owner_before(listener) && !listener.owner_before(old))
                return false;
        return true;
    }

    std::vector<std::string> writes;
    std::vector<boost::weak_ptr<si::response_interface> > registered_before;
};

class chip_readout_test : public ::testing::Test
{
protected:
    chip_readout_test()
        : io(boost::make_shared<si::io_base>(boost::shared_ptr<boost::asio::io_service>())),
          channel(boost::make_shared<recording_channel>(io)), readout(new si::chip_readout)
    {
        channel->open(terminal.path);
        channel->set_protocol(boost::make_shared<si::extended_protocol>());
        readout->start(channel, boost::function<void()>(), boost::function<void()>(),
                       [this](boost::shared_ptr<si::card_record> card) {
                           const std::vector<std::string> writes = channel->written();
                           cards.notify([&] {
                               read.push_back(card->card_id);
                               last_write_at_card.push_back(writes.empty() ? "" : writes.back());
                           });
                       });
    }
    ~chip_readout_test() override { io->shutdown(); }

    void give(const injected& command)
    {
        boost::shared_array<unsigned char> data(new unsigned char[command.data.size()]);
        std::copy(command.data.begin(), command.data.end(), data.get());
        channel->on_command(command.code, static_cast<unsigned>(command.data.size()),
                            command.fixed ? boost::shared_array<unsigned char>() : data, command.fixed);
    }

    // Only the detection listener's handlers hold the readout between cards.
    bool settles_at(long holders)
    {
        return waiter.wait([&] { return readout.use_count() == holders; });
    }

    station_terminal terminal;
    log_watch log;
    boost::shared_ptr<si::io_base> io;
    boost::shared_ptr<recording_channel> channel;
    boost::shared_ptr<si::chip_readout> readout;
    await_condition cards;
    await_condition waiter;
    std::vector<boost::uint32_t> read;
    std::vector<std::string> last_write_at_card;
};

// Each request's listener is registered before the request goes out, so no
// answer can come too early for it; the card is acknowledged before the card
// handler gets it, so a handler that fails cannot keep the ACK from the station.
TEST_F(chip_readout_test, requests_wait_for_their_answers_and_the_ack_comes_first)
{
    // Block 0 of an SI-card 6 with 33 punches: blocks 6 and 7 follow.
    const injected card_6_block_0 = {0xE1, block_answer(0, 0x12, 33), false};
    const struct
    {
        const char* what;
        std::vector<injected> commands;
        std::vector<std::string> written;
    } cases[] = {
        {"SI-card 5, extended", {{0xE5, notice(500), false}, {0xB1, bytes(2 + 128, 0), false}}, {"B1", "ACK"}},
        {"SI-card 6 over three blocks, extended",
         {{0xE6, notice(600), false}, card_6_block_0, {0xE1, block_answer(6, 0, 0), false},
          {0xE1, block_answer(7, 0, 0), false}},
         {"E1 0", "E1 6", "E1 7", "ACK"}},
        {"an answer for a block not asked for asks for the lowest pending again",
         {{0xE6, notice(601), false}, card_6_block_0, {0xE1, block_answer(3, 0, 0), false},
          {0xE1, block_answer(6, 0, 0), false}, {0xE1, block_answer(7, 0, 0), false}},
         {"E1 0", "E1 6", "E1 6", "E1 7", "ACK"}},
        {"block 0 answered again plans its blocks again",
         {{0xE6, notice(602), false}, card_6_block_0, {0xE1, block_answer(6, 0, 0), false}, card_6_block_0,
          {0xE1, block_answer(6, 0, 0), false}, {0xE1, block_answer(7, 0, 0), false}},
         {"E1 0", "E1 6", "E1 7", "E1 6", "E1 7", "ACK"}},
        {"SI-card 8",
         {{0xE8, notice((2u << 24) | 800), false}, {0xEF, block_answer(0, 0x18, 2), false},
          {0xEF, block_answer(1, 0, 0), false}},
         {"EF 0", "EF 1", "ACK"}},
        {"SI-card 5, basic", {{0x46, {'I'}, false}, {0x31, bytes(1 + 128 + 1, 0), false}}, {"31", "ACK"}},
        {"SI-card 6, basic",
         {{0x66, {1, 2, 42, 0, 0, 2, 92}, false}, {0x61, basic_block_answer(0, 0x12, 0), false}},
         {"61 0", "ACK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t writes_before = channel->written().size();
        const std::size_t cards_before = read.size();
        for (const injected& command : c.commands)
            give(command);
        const std::vector<std::string> writes = channel->written();
        EXPECT_EQ(c.written, std::vector<std::string>(writes.begin() + writes_before, writes.end()));
        ASSERT_EQ(cards_before + 1, read.size());
        EXPECT_EQ("ACK", last_write_at_card.back());
    }
}

// Every way a read ends lets go of what the read held: reading for hours
// must not grow with the cards.
TEST_F(chip_readout_test, an_ended_read_keeps_nothing)
{
    const struct
    {
        const char* what;
        std::vector<injected> commands;
        std::string logged;
        bool card;
    } cases[] = {
        {"completed", {{0xE6, notice(300), false}, {0xE1, block_answer(0, 0x12, 0), false}}, "Punch recods: ",
         true},
        {"completed over several blocks",
         {{0xE8, notice((2u << 24) | 77), false},
          {0xEF, block_answer(0, 0x18, 2), false},
          {0xEF, block_answer(1, 0, 0), false}},
         "Punch recods: ",
         true},
        {"refused", {{0xE6, notice(301), false}, raw_nak}, "nak arrived, retry count: 1", false},
        {"refused on a later block",
         {{0xE6, notice(302), false}, {0xE1, block_answer(0, 0x12, 40), false}, raw_nak},
         "nak arrived, retry count: 1",
         false},
        {"removed", {{0xE5, notice(303), false}, {0xE7, notice(303), false}}, "card removed during readout, no: 303",
         false},
        {"moved", {{0x46, {'I'}, false}, {0x46, {'O'}, false}}, "card moved during readout: out", false},
        {"moved during a basic block read",
         {{0x66, {1, 2, 42, 0, 0, 1, 48}, false}, {0x61, basic_block_answer(0, 0x12, 40), false}, {0x46, {'X'}, false}},
         "card moved during readout: card moved in unkonwn direction",
         false},
    };
    const long holders = readout.use_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = log.count(c.logged);
        const std::size_t cards_before = read.size();
        for (const injected& command : c.commands)
            give(command);
        EXPECT_EQ(before + 1, log.count(c.logged));
        EXPECT_TRUE(settles_at(holders)) << readout.use_count() << " holders instead of " << holders;
        EXPECT_EQ(cards_before + (c.card ? 1 : 0), read.size());
    }
}

TEST_F(chip_readout_test, a_timed_out_read_keeps_nothing)
{
    const long holders = readout.use_count();
    give({0xE6, notice(400), false});
    EXPECT_TRUE(waiter.wait([&] { return log.contains("card read timeout"); }));
    EXPECT_TRUE(settles_at(holders)) << readout.use_count() << " holders instead of " << holders;
    // A reply after the time-out finds no request.
    give({0xE1, block_answer(0, 0x12, 0), false});
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(1u, log.count("card read timeout"));
}

} // namespace
