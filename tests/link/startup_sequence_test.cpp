#include "station/link/startup_sequence.hpp"

#include <future>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "link/await_condition.hpp"
#include "link/log_watch.hpp"
#include "link/station_terminal.hpp"
#include "station/link/channel_io_serial_port.hpp"
#include "station/link/channel_protocol.hpp"

namespace {

typedef station_terminal::bytes bytes;

// What the program writes, and the station's answers (station code 42).
const bytes extended_request = {0xFF, 0x02, 0x02, 0xF0, 0x01, 0x4D, 0x6D, 0x0A, 0x03};
const bytes basic_request = {0x02, 0x70, 0x4D, 0x03};
const bytes extended_answer = {0x02, 0xF0, 0x03, 0x00, 0x2A, 0x4D, 0x0D, 0xEB, 0x03};
const bytes refusal = {0x15};
const bytes basic_answer = {0x02, 0x70, 0x10, 0x05, 0x4D, 0x03};

// Notes, as each request is written, the newest response then registered.
class watching_port : public si::channel_io_serial_port
{
public:
    explicit watching_port(boost::shared_ptr<si::io_base> io) : channel_io_serial_port(io) {}

    void write_raw(unsigned size, boost::shared_array<unsigned char> data) override
    {
        {
            boost::lock_guard<boost::recursive_mutex> guard(mutex);
            newest_at_write.push_back(pending_responses.empty() ? boost::weak_ptr<si::response_interface>()
                                                                : pending_responses.front().first);
        }
        channel_io_serial_port::write_raw(size, data);
    }

    // Weak, so the responses (and the sequence they hold) still go.
    std::vector<boost::weak_ptr<si::response_interface>> newest_at_write;
};

// Decides when the I/O thread may go on: it handles nothing from hold()
// until let_in(), which comes from inside `start`, after the protocol is set,
// after the first response is registered or just before the first request
// is written. If the I/O thread could enter the channel there, it is given
// the time to handle everything it has been handed; if `start` keeps the
// channel locked, `start` goes on at once.
class interleaving_port : public si::channel_io_serial_port
{
public:
    enum moment { after_set_protocol, after_add_response, before_request };

    interleaving_port(boost::shared_ptr<si::io_base> io, moment at) : channel_io_serial_port(io), io(io), at(at) {}

    void hold()
    {
        io->io_service->post([this] { gate.wait([this] { return opened; }); });
    }

    void set_protocol(const boost::shared_ptr<si::channel_protocol_interface>& protocol) override
    {
        channel_io_serial_port::set_protocol(protocol);
        if (at == after_set_protocol)
            let_in();
    }

    void add_response(boost::shared_ptr<si::response_interface> response,
                      const boost::posix_time::time_duration& timeout, boost::function<void()> on_timeout) override
    {
        channel_io_serial_port::add_response(response, timeout, on_timeout);
        if (at == after_add_response)
            let_in();
    }

    void write_command(boost::shared_ptr<si::command_interface> command) override
    {
        if (at == before_request)
            let_in();
        channel_io_serial_port::write_command(command);
    }

    void write_raw(unsigned size, boost::shared_array<unsigned char> data) override
    {
        bool awaited;
        {
            boost::lock_guard<boost::recursive_mutex> guard(mutex);
            awaited = !pending_responses.empty();
        }
        written.notify([&] {
            requests.push_back(bytes(data.get(), data.get() + size));
            answer_awaited.push_back(awaited);
        });
        channel_io_serial_port::write_raw(size, data);
    }

    std::vector<bytes> written_requests()
    {
        std::vector<bytes> copy;
        written.notify([&] { copy = requests; });
        return copy;
    }

    // Whether a response was registered as each request went out: one
    // handled before its request was written is gone by then.
    std::vector<bool> answer_awaited_at_write()
    {
        std::vector<bool> copy;
        written.notify([&] { copy = answer_awaited; });
        return copy;
    }

    await_condition written;
    std::vector<bytes> requests;
    std::vector<bool> answer_awaited;

private:
    void let_in()
    {
        if (opened)
            return;
        const bool enterable = std::async(std::launch::async, [this] {
                                   if (!mutex.try_lock())
                                       return false;
                                   mutex.unlock();
                                   return true;
                               }).get();
        io->io_service->post([this] { gate.notify([this] { drained = true; }); });
        gate.notify([this] { opened = true; });
        if (enterable)
            gate.wait([this] { return drained; });
    }

    const boost::shared_ptr<si::io_base> io;
    const moment at;
    await_condition gate;
    bool opened = false;
    bool drained = false;
};

class startup_sequence_test : public ::testing::Test
{
protected:
    startup_sequence_test()
        : io(boost::make_shared<si::io_base>(boost::shared_ptr<boost::asio::io_service>())),
          channel(boost::make_shared<watching_port>(io))
    {
        channel->open(terminal.path);
        channel->start_read();
    }
    ~startup_sequence_test() override { io->shutdown(); }

    // Starts a sequence whose callbacks count their calls and throw when told.
    boost::weak_ptr<si::startup_sequence> start(bool success_throws, bool failure_throws)
    {
        return start_on(channel, success_throws, failure_throws);
    }
    boost::weak_ptr<si::startup_sequence> start_on(boost::shared_ptr<si::channel_io_serial_port> on,
                                                   bool success_throws, bool failure_throws)
    {
        boost::shared_ptr<si::startup_sequence> sequence(new si::startup_sequence);
        sequence->start(on, [this, success_throws] { end(successes, success_throws, "success callback failed"); },
                        [this, failure_throws] { end(failures, failure_throws, "failure callback failed"); });
        return sequence;
    }

    void end(int& count, bool throws, const char* text)
    {
        ends.notify([&] { ++count; });
        if (throws)
            throw std::runtime_error(text);
    }

    // Reads each request the program writes and gives the station's answer
    // to it (an empty one: silence).
    void converse(const std::vector<bytes>& requests, const std::vector<bytes>& answers)
    {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i], terminal.read(requests[i].size()));
            terminal.write(answers[i]);
        }
    }

    // How often text was logged since the mark.
    std::size_t logged(const std::string& text, std::size_t mark)
    {
        const std::string since = log.text().substr(mark);
        std::size_t found = 0;
        for (std::size_t at = since.find(text); at != std::string::npos; at = since.find(text, at + 1))
            ++found;
        return found;
    }

    // The sequence lives only while one of its steps is registered.
    bool gone(const boost::weak_ptr<si::startup_sequence>& sequence)
    {
        return waiter.wait([&] { return sequence.expired(); });
    }

    station_terminal terminal;
    // Further stations a test opens; they go after the I/O thread has ended.
    std::list<std::unique_ptr<station_terminal>> more_terminals;
    log_watch log;
    boost::shared_ptr<si::io_base> io;
    boost::shared_ptr<watching_port> channel;
    await_condition ends;
    await_condition waiter;
    int successes = 0;
    int failures = 0;
};

// A callback that throws runs on the I/O thread, where nothing would take
// the exception: the end is logged with its text and still happens once.
TEST_F(startup_sequence_test, an_end_happens_once_whatever_its_callback_does)
{
    const struct
    {
        const char* what;
        std::vector<bytes> answers; // one for each request the program writes
        bool success_throws, failure_throws;
        std::string outcome;
        int successes, failures;
        std::string callback_text;
    } cases[] = {
        {"answered, success throws", {extended_answer}, true, false, "hi speed response, cn: 42\n", 1, 0,
         "success callback failed\n"},
        {"refused twice, failure throws", {refusal, refusal}, false, true, "hi speed nck on basic protocol: fail\n", 0,
         1, "failure callback failed\n"},
        {"silent, failure throws", {}, false, true, "lo speed timeout: fail\n", 0, 1, "failure callback failed\n"},
        {"answered, nothing throws", {extended_answer}, false, false, "hi speed response, cn: 42\n", 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        successes = failures = 0;
        const std::size_t mark = log.text().size();
        const boost::weak_ptr<si::startup_sequence> sequence = start(c.success_throws, c.failure_throws);
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            terminal.read(i == 0 ? extended_request.size() : basic_request.size());
            terminal.write(c.answers[i]);
        }
        EXPECT_TRUE(gone(sequence));
        EXPECT_EQ(c.successes, successes);
        EXPECT_EQ(c.failures, failures);
        EXPECT_EQ(1u, logged(c.outcome, mark)) << log.text();
        if (!c.callback_text.empty()) {
            EXPECT_EQ(1u, logged(c.callback_text, mark)) << log.text();
        }
        EXPECT_EQ(0u, logged("timeout on basic protocol", mark)) << log.text();
    }
}

// The line starts out at settings other than the station's, so that each of
// them shows whether it was made before the first request went out.
TEST_F(startup_sequence_test, the_first_request_goes_out_on_the_line_the_station_speaks)
{
    termios other;
    ASSERT_EQ(0, tcgetattr(terminal.master, &other));
    cfsetispeed(&other, B9600);
    cfsetospeed(&other, B9600);
    other.c_cflag |= CSTOPB | CRTSCTS;
    other.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(0, tcsetattr(terminal.master, TCSANOW, &other));

    const boost::weak_ptr<si::startup_sequence> sequence = start(false, false);
    EXPECT_EQ(extended_request, terminal.read(extended_request.size()));
    termios now;
    ASSERT_EQ(0, tcgetattr(terminal.master, &now));
    EXPECT_EQ(speed_t(B38400), cfgetospeed(&now));
    EXPECT_FALSE(now.c_cflag & CSTOPB) << "stop bits";
    EXPECT_FALSE(now.c_cflag & CRTSCTS) << "hardware flow control";
    EXPECT_FALSE(now.c_iflag & (IXON | IXOFF)) << "software flow control";
    EXPECT_FALSE(now.c_cflag & PARENB) << "parity";
    EXPECT_EQ(tcflag_t(CS8), now.c_cflag & CSIZE);

    terminal.write(extended_answer);
    EXPECT_TRUE(gone(sequence));
    EXPECT_EQ(1, successes);
}

// Each success leaves the channel at the speed and in the framing that the
// station answered, for the card readout that follows.
TEST_F(startup_sequence_test, success_leaves_the_channel_as_the_station_answered)
{
    const struct
    {
        const char* what;
        std::vector<bytes> requests;
        std::vector<bytes> answers; // empty: silent
        speed_t speed;
        bool basic;
        std::string line;
    } cases[] = {
        {"answered at once", {extended_request}, {extended_answer}, B38400, false, "hi speed response, cn: 42\n"},
        {"refused, then answered in the basic protocol", {extended_request, basic_request}, {refusal, basic_answer},
         B38400, true, "hi speed response, basic protocol cn: 5\n"},
        {"silent, then answered at the lower speed", {extended_request, extended_request}, {{}, extended_answer},
         B4800, false, "lo speed response, cn: 42\n"},
        {"silent, then refused and answered in the basic protocol",
         {extended_request, extended_request, basic_request}, {{}, refusal, basic_answer}, B4800, true,
         "lo speed response, on basic protocol cn: 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        successes = failures = 0;
        const std::size_t mark = log.text().size();
        const boost::weak_ptr<si::startup_sequence> sequence = start(false, false);
        converse(c.requests, c.answers);
        EXPECT_TRUE(gone(sequence));
        EXPECT_EQ(1, successes);
        EXPECT_EQ(0, failures);
        EXPECT_EQ(1u, logged(c.line, mark)) << log.text();
        const termios line = terminal.attributes();
        EXPECT_EQ(c.speed, cfgetospeed(&line));
        const boost::shared_ptr<si::channel_protocol_interface> framing = channel->get_protocol();
        EXPECT_EQ(c.basic, bool(dynamic_cast<si::basic_protocol*>(framing.get())));
        EXPECT_EQ(!c.basic, bool(dynamic_cast<si::extended_protocol*>(framing.get())));
    }
}

// Every step awaits its answer before it asks: at each request the newest
// registration is one that was not there at the request before.
TEST_F(startup_sequence_test, each_step_registers_its_response_before_writing_its_request)
{
    const struct
    {
        const char* what;
        std::vector<bytes> requests;
        std::vector<bytes> answers; // empty: silent
    } cases[] = {
        {"answered at once", {extended_request}, {extended_answer}},
        {"refused, then answered in the basic protocol", {extended_request, basic_request},
         {refusal, basic_answer}},
        {"silent, then refused twice at the lower speed", {extended_request, extended_request, basic_request},
         {{}, refusal, refusal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            boost::lock_guard<boost::recursive_mutex> guard(channel->mutex);
            channel->newest_at_write.clear();
        }
        const boost::weak_ptr<si::startup_sequence> sequence = start(false, false);
        converse(c.requests, c.answers);
        EXPECT_TRUE(gone(sequence));
        boost::lock_guard<boost::recursive_mutex> guard(channel->mutex);
        ASSERT_EQ(c.requests.size(), channel->newest_at_write.size());
        boost::weak_ptr<si::response_interface> before;
        for (const boost::weak_ptr<si::response_interface>& newest : channel->newest_at_write) {
            const boost::weak_ptr<si::response_interface> none;
            EXPECT_TRUE(none.owner_before(newest) || newest.owner_before(none)) << "nothing registered";
            EXPECT_TRUE(before.owner_before(newest) || newest.owner_before(before)) << "the previous step's";
            before = newest;
        }
    }
}

// A run stopped during its negotiation and started again at once finds the
// station's answer to the old request waiting at the port: the channel keeps
// it until a protocol is set and then hands it to the I/O thread at once.
// It must be taken as the answer to step 1, after step 1's request.
TEST_F(startup_sequence_test, input_kept_before_start_is_taken_by_the_first_step)
{
    const struct
    {
        const char* what;
        bytes kept;
        interleaving_port::moment io_thread_free;
        std::vector<bytes> requests;
        std::string lines;
    } cases[] = {
        {"answer, I/O thread free once the protocol is set", extended_answer, interleaving_port::after_set_protocol,
         {extended_request}, "hi speed response, cn: 42\n"},
        {"answer, I/O thread free once step 1 is registered", extended_answer,
         interleaving_port::after_add_response, {extended_request}, "hi speed response, cn: 42\n"},
        {"NAK, I/O thread free once the protocol is set", refusal, interleaving_port::after_set_protocol,
         {extended_request, basic_request}, "hi speed nck\nhi speed response, basic protocol cn: 5\n"},
        {"NAK, I/O thread free once step 1 is registered", refusal, interleaving_port::after_add_response,
         {extended_request, basic_request}, "hi speed nck\nhi speed response, basic protocol cn: 5\n"},
        {"answer, I/O thread free just before the request is written", extended_answer,
         interleaving_port::before_request, {extended_request}, "hi speed response, cn: 42\n"},
        {"NAK, I/O thread free just before the request is written", refusal, interleaving_port::before_request,
         {extended_request, basic_request}, "hi speed nck\nhi speed response, basic protocol cn: 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        successes = failures = 0;
        const std::size_t mark = log.text().size();
        more_terminals.emplace_back(new station_terminal);
        station_terminal& station = *more_terminals.back();
        const boost::shared_ptr<interleaving_port> port = boost::make_shared<interleaving_port>(io, c.io_thread_free);
        port->open(station.path);
        port->start_read();
        station.write(c.kept);
        ASSERT_TRUE(await_condition::eventually([&] {
            boost::lock_guard<boost::recursive_mutex> guard(port->mutex);
            return port->input_size == c.kept.size();
        }));
        port->hold();

        boost::weak_ptr<si::startup_sequence> sequence;
        EXPECT_NO_THROW(sequence = start_on(port, false, false));
        // A station that answers the basic request only.
        if (c.requests.size() > 1) {
            EXPECT_TRUE(port->written.wait([&] { return port->requests.size() > 1; }));
            station.write(basic_answer);
        }
        EXPECT_TRUE(gone(sequence));
        EXPECT_EQ(c.requests, port->written_requests());
        EXPECT_EQ(std::vector<bool>(c.requests.size(), true), port->answer_awaited_at_write());
        EXPECT_EQ(1, successes);
        EXPECT_EQ(0, failures);
        EXPECT_EQ(1u, logged(c.lines, mark)) << log.text();
        EXPECT_EQ(0u, logged("timeout", mark)) << log.text();
    }
}

TEST_F(startup_sequence_test, a_device_error_at_the_lower_speed_ends_in_failure)
{
    const boost::weak_ptr<si::startup_sequence> sequence = start(false, false);
    EXPECT_EQ(extended_request, terminal.read(extended_request.size()));
    // The port goes away while the first step waits; closed on the I/O
    // thread, which is the one that uses it.
    io->io_service->post([this] { channel->first_port->close(); });
    EXPECT_TRUE(gone(sequence));
    EXPECT_EQ(0, successes);
    EXPECT_EQ(1, failures);
    EXPECT_EQ(1u, log.count("hi speed timeout, setting lo speed and repeating\nCannot set lo speed: ")) << log.text();
    EXPECT_EQ(0u, log.count("lo speed timeout")) << log.text();
}

} // namespace
