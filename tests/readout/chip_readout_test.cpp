#include "station/readout/chip_readout.hpp"

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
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

class chip_readout_test : public ::testing::Test
{
protected:
    chip_readout_test()
        : io(boost::make_shared<si::io_base>(boost::shared_ptr<boost::asio::io_service>())),
          channel(boost::make_shared<si::channel_io_serial_port>(io)), readout(new si::chip_readout)
    {
        channel->open(terminal.path);
        channel->set_protocol(boost::make_shared<si::extended_protocol>());
        readout->start(channel, boost::function<void()>(), boost::function<void()>(),
                       [this](boost::shared_ptr<si::card_record> card) {
                           cards.notify([&] { read.push_back(card->card_id); });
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
    boost::shared_ptr<si::channel_io_serial_port> channel;
    boost::shared_ptr<si::chip_readout> readout;
    await_condition cards;
    await_condition waiter;
    std::vector<boost::uint32_t> read;
};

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
