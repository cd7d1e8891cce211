/*
 * Tests the serial-port channel on pseudo-terminals: opening one device or a comma-separated pair,
 * refusing a device that is already held, giving back everything a failed opening took, applying
 * line settings to both ports, writing queued blocks whole and in order, and reading on through
 * bad frames, closed lines and errors. serial_port_test runs the channel on its own I/O thread and
 * waits on log text or received commands. serial_port_stepped_test instead hands the channel an
 * io_service that no thread runs, so each completion is run by the test and left-over work can be
 * detected. pseudo_terminal tells whether the channel still holds a device by counting this
 * process's descriptors that point at its slave path.
 */
#include "station/link/channel_io_serial_port.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/serial_port_base.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "link/await_condition.hpp"
#include "link/log_watch.hpp"
#include "link/station_terminal.hpp"
#include "link/test_response.hpp"
#include "station/link/channel_protocol.hpp"

namespace {

typedef boost::shared_ptr<si::channel_io_serial_port> channel_ptr;
// The exact log text of an ended connection; tests compare whole logs against it, so any extra
// logging fails them.
const std::string closed_line = "Serial port connection was closed.\n";
// Passed to add_response as the timeout, so the registered responses never expire.
const boost::posix_time::time_duration no_timeout = boost::posix_time::not_a_date_time;

// The station's end of a pseudo-terminal; the channel opens path.
class pseudo_terminal : public station_terminal
{
public:
    // How many descriptors of this process hold the slave side open.
    unsigned slave_descriptors() const
    {
        // Each entry here is a symlink from one open descriptor of this process to the file it
        // refers to.
        DIR* descriptors = opendir("/proc/self/fd");
        if (!descriptors)
            throw std::runtime_error("cannot list /proc/self/fd");
        unsigned found = 0;
        while (dirent* entry = readdir(descriptors)) {
            char target[256];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink does not add a terminator, so only the returned length is used; a target
            // that fills the buffer is cut short and cannot equal path.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            // For "." and "..", readlink fails with -1, so they are never counted; the directory's
            // own descriptor points into /proc and never matches either.
            if (length > 0 && std::string(target, std::size_t(length)) == path)
                ++found;
        }
        closedir(descriptors);
        return found;
    }

    bool slave_open() const { return slave_descriptors() != 0; }
};

// The io_base gets an empty io_service pointer; the stepped fixture below passes its own service
// instead.
boost::shared_ptr<si::io_base> own_io() { return boost::make_shared<si::io_base>(boost::shared_ptr<boost::asio::io_service>()); }

// The channel on its own I/O thread, as the program runs it.
class serial_port_test : public ::testing::Test
{
protected:
    serial_port_test() : owner(own_io()), channel(boost::make_shared<si::channel_io_serial_port>(owner)) {}

    ~serial_port_test() override
    {
        // Responses are unregistered before the fixture drops its channel pointer, and the owner
        // is shut down only after that.
        unregister_all(*channel);
        channel.reset();
        owner->shutdown();
    }

    // A response for codes whose commands the test reads in got, under arrived.
    response_ptr listen(std::set<unsigned char> codes)
    {
        response_ptr response = response_for(codes);
        test_response* seen = response.get();
        // Each accepted command is appended to got under arrived's lock, and anyone waiting in
        // got_codes is woken.
        response->on_accept = [this, seen] { arrived.notify([&] { got.push_back(seen->seen.back()); }); };
        channel->add_response(response, no_timeout, {});
        return response;
    }

    // The channel reading the station in the extended protocol, as in
    // station punch mode.
    bool read_extended(std::set<unsigned char> codes)
    {
        // Returns false only when open returns false; an open that throws passes the exception on
        // to the test.
        if (!channel->open(station.path))
            return false;
        // The protocol is set and the listener registered before start_read, so no byte can arrive
        // while nobody is listening for it.
        channel->set_protocol(boost::make_shared<si::extended_protocol>());
        listen(codes);
        channel->start_read();
        return true;
    }

    bool got_codes(const std::vector<unsigned char>& codes)
    {
        // Holds only when the received codes match the list exactly and in order, so a missing or
        // extra command fails it.
        return arrived.wait([&] {
            std::vector<unsigned char> now;
            for (const received& command : got)
                now.push_back(command.code);
            return now == codes;
        });
    }

    boost::shared_ptr<si::io_base> owner;
    channel_ptr channel;
    pseudo_terminal station;
    await_condition arrived;
    std::vector<received> got;
};

// The tests expect the first frame to be accepted as an 0xE5 command and the second to be rejected
// and logged as failed input.
const bytes card_5_in = hex("02 E5 06 00 01 00 00 30 39 F4 F4 03");
const bytes card_out_bad_crc = hex("02 E7 06 00 01 00 00 30 39 D4 F9 03");

TEST_F(serial_port_test, device_that_cannot_be_opened_throws_open)
{
    pseudo_terminal second;
    struct case_t
    {
        std::string what;
        std::string device;
        bool first_opened;
        int error;
    };
    // first_opened says whether the station's slave is still held by the refused port after the
    // throw, before that port is released.
    const case_t cases[] = {
        {"missing device", "/dev/tarnik-no-such-device", false, ENOENT},
        {"empty name after a comma", station.path + ",", true, ENOENT},
        {"missing second device", station.path + ",/dev/tarnik-no-such-device", true, ENOENT},
        {"everything after the first comma is one name", station.path + "," + second.path + ",", true, ENOENT},
        // It cannot tell whether it is held exclusively, and is no line.
        {"not a terminal", "/dev/null", false, ENOTTY},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port for each case, so that a half-opened port from an earlier case cannot
        // affect the next one.
        channel_ptr port = boost::make_shared<si::channel_io_serial_port>(owner);
        try {
            port->open(c.device);
            FAIL() << "no exception";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error);
            // rfind at position 0 checks that the message starts with "open".
            EXPECT_EQ(std::string(error.what()).rfind("open", 0), 0u) << error.what();
        }
        EXPECT_EQ(station.slave_open(), c.first_opened);
        port.reset();
        // Releasing the refused port must give back the first device it had opened.
        EXPECT_FALSE(station.slave_open());
        EXPECT_FALSE(second.slave_open());
    }
}

TEST_F(serial_port_test, one_device_is_one_port)
{
    ASSERT_TRUE(channel->open(station.path));
    EXPECT_TRUE(channel->first_port->is_open());
    // A single device name gives one port object, used as both the first and the second port.
    EXPECT_EQ(channel->first_port, channel->second_port);
    EXPECT_TRUE(station.slave_open());
}

// A device is held by a channel that has it open, or by another program's
// lock on it or its exclusive mode (which root's open gets past). Opening it
// again must fail as access denied, before the line settings of its holder
// are touched, and give back all it took.
TEST_F(serial_port_test, device_in_use_is_refused_as_access_denied_and_its_line_left_alone)
{
    struct case_t
    {
        std::string what;
        bool held_by_channel;
        bool held_by_lock;
        bool held_exclusively;
        std::string device;
    };
    pseudo_terminal free_one;
    const case_t cases[] = {
        {"held by a channel", true, false, false, station.path},
        {"held by a channel, named after a free device", true, false, false, free_one.path + "," + station.path},
        {"named twice in one device string", false, false, false, station.path + "," + station.path},
        {"locked by another program", false, true, false, station.path},
        {"in exclusive mode by another program", false, false, true, station.path},
        {"in exclusive mode, named after a free device", false, false, true, free_one.path + "," + station.path},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        channel_ptr holder;
        int other = -1;
        if (c.held_by_channel) {
            holder = boost::make_shared<si::channel_io_serial_port>(owner);
            ASSERT_TRUE(holder->open(station.path));
        }
        // A second descriptor stands in for the other program; the lock or exclusive mode is
        // placed on it.
        if (c.held_by_lock || c.held_exclusively)
            other = ::open(station.path.c_str(), O_RDWR | O_NOCTTY);
        if (c.held_by_lock) {
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        }
        if (c.held_exclusively) {
            ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
        }
        // Count of slave descriptors before the attempt; a refused open must leave exactly this
        // many.
        const unsigned descriptors = station.slave_descriptors();
        // The holder's own settings, unlike what an opening would make.
        const termios raw = station.attributes();
        termios held = raw;
        // Canonical mode, echo, CR translation and 9600 baud all differ from what an opening sets,
        // so any change to the holder's line shows up.
        held.c_lflag |= ICANON | ECHO;
        held.c_iflag |= ICRNL;
        cfsetispeed(&held, B9600);
        cfsetospeed(&held, B9600);
        if (c.held_by_channel || other >= 0)
            station.set_attributes(held);
        const termios before = station.attributes();

        channel_ptr refused = boost::make_shared<si::channel_io_serial_port>(owner);
        try {
            refused->open(c.device);
            FAIL() << "no exception";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::system::errc::permission_denied) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind("open", 0), 0u) << error.what();
        }
        const termios after = station.attributes();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        // Of the two speeds, only the output speed is compared.
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));

        refused.reset();
        EXPECT_FALSE(free_one.slave_open());
        EXPECT_EQ(station.slave_descriptors(), descriptors);
        if (c.held_exclusively) {
            int exclusive = 0;
            // TIOCGEXCL reads whether the line is still in exclusive mode.
            EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
            EXPECT_EQ(exclusive, 1) << "the holder lost its exclusive mode";
            // flock succeeds on this descriptor only if the refused opening no longer holds its
            // own lock.
            EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the refused opening kept its lock";
            // Exclusive mode is cleared so that later cases and the closing check can open the
            // device again.
            ioctl(other, TIOCNXCL);
        }
        // Restored before the holder reads, so canonical mode does not hold the frame back while
        // waiting for a newline.
        station.set_attributes(raw);
        if (holder) {
            // Still the holder's: it reads what the station sends.
            holder->set_protocol(boost::make_shared<si::extended_protocol>());
            bool seen = false;
            response_ptr listener = response_for({0xE5});
            listener->on_accept = [&] { arrived.notify([&] { seen = true; }); };
            holder->add_response(listener, no_timeout, {});
            holder->start_read();
            station.write(card_5_in);
            EXPECT_TRUE(arrived.wait([&] { return seen; }));
            unregister_all(*holder);
            holder.reset();
        }
        if (other >= 0)
            ::close(other);
        // The I/O thread may let go of the holder last.
        EXPECT_TRUE(await_condition::eventually([&] { return !station.slave_open(); }));
    }
}

// Every field of a line's settings, padding aside, so that a difference shows.
std::string line_text(const termios& line)
{
    std::ostringstream text;
    text << std::hex << "iflag " << line.c_iflag << " oflag " << line.c_oflag << " cflag " << line.c_cflag << " lflag "
         << line.c_lflag << " line " << unsigned(line.c_line) << " cc";
    // c_line and each control character are cast to unsigned so they print as numbers, not as
    // characters.
    for (cc_t c : line.c_cc)
        text << " " << unsigned(c);
    text << " speeds " << cfgetispeed(&line) << " " << cfgetospeed(&line);
    return text.str();
}

// A pair refused for its second device: the first was opened and set up
// already, and is given back as the opening found it, its line to the byte,
// its lock and exclusive mode gone once the channel is let go.
TEST_F(serial_port_test, pair_refused_for_its_second_device_leaves_the_first_as_found)
{
    // Each case names a different reason why the second device of the pair cannot be taken.
    enum second_t { missing, exclusive, locked, held_by_channel, the_first_again };
    const struct
    {
        const char* what;
        second_t second;
        int error;
    } cases[] = {
        {"second missing", missing, ENOENT},
        {"second in exclusive mode by another program", exclusive, EACCES},
        {"second locked by another program", locked, EACCES},
        {"second held by a channel", held_by_channel, EACCES},
        {"the first named twice", the_first_again, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pseudo_terminal first;
        pseudo_terminal second;
        std::string second_name = second.path;
        int other = -1;
        channel_ptr holder;
        if (c.second == missing)
            second_name = "/dev/tarnik-no-such-device";
        if (c.second == the_first_again)
            second_name = first.path;
        if (c.second == exclusive || c.second == locked)
            other = ::open(second.path.c_str(), O_RDWR | O_NOCTTY);
        if (c.second == exclusive) {
            ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
        }
        if (c.second == locked) {
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        }
        if (c.second == held_by_channel) {
            holder = boost::make_shared<si::channel_io_serial_port>(owner);
            ASSERT_TRUE(holder->open(second.path));
        }
        // A terminal's line, far from the raw one an opening makes.
        termios found = first.attributes();
        // Fields are set to the values of an interactive terminal, each far from the raw settings
        // an opening makes, so any partial restore shows in line_text.
        found.c_iflag = BRKINT | ICRNL | IXON;
        found.c_oflag = OPOST | ONLCR;
        found.c_cflag = (found.c_cflag & ~CLOCAL) | CSTOPB | HUPCL;
        found.c_lflag = ISIG | ICANON | ECHO | IEXTEN;
        found.c_cc[VMIN] = 5;
        found.c_cc[VTIME] = 3;
        cfsetispeed(&found, B9600);
        cfsetospeed(&found, B9600);
        first.set_attributes(found);
        // Compared twice below: right after the failed open, and again after the port is released,
        // so restoring cannot wait for the port to be destroyed.
        const std::string before = line_text(first.attributes());

        channel_ptr refused = boost::make_shared<si::channel_io_serial_port>(owner);
        try {
            refused->open(first.path + "," + second_name);
            FAIL() << "no exception";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << error.what();
        }
        EXPECT_EQ(line_text(first.attributes()), before);
        refused.reset();
        EXPECT_FALSE(first.slave_open());
        EXPECT_EQ(line_text(first.attributes()), before);

        // O_NONBLOCK keeps the probe from blocking on the line; an open that fails here means
        // exclusive mode was left set.
        const int probe = ::open(first.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(probe, 0) << "the first is still in exclusive mode";
        int exclusive_mode = -1;
        EXPECT_EQ(ioctl(probe, TIOCGEXCL, &exclusive_mode), 0);
        EXPECT_EQ(exclusive_mode, 0);
        EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the first is still locked";
        ::close(probe);

        if (other >= 0) {
            // TIOCNXCL is issued in the locked case too, where the line was never in exclusive
            // mode.
            ioctl(other, TIOCNXCL);
            ::close(other);
        }
        if (holder) {
            holder.reset();
            EXPECT_FALSE(second.slave_open());
        }
    }
}

// A pseudo-terminal keeps TIOCEXCL while its master is open, and other users
// could then never open it again.
TEST_F(serial_port_test, released_device_is_free_again)
{
    // A non-root open of a line in exclusive mode fails with EBUSY, and that failure is the
    // answer; root's open succeeds and asks with TIOCGEXCL instead.
    const auto exclusive = [&] {
        // Only root gets through to ask.
        const int probe = ::open(station.path.c_str(), O_RDWR | O_NOCTTY);
        if (probe < 0)
            return errno == EBUSY;
        int set = -1;
        if (ioctl(probe, TIOCGEXCL, &set) != 0)
            ADD_FAILURE() << "cannot ask " << station.path << " for TIOCEXCL";
        ::close(probe);
        return set == 1;
    };
    ASSERT_TRUE(channel->open(station.path));
    EXPECT_TRUE(exclusive());
    // Releasing the channel must clear exclusive mode, or nobody else could open the device again.
    channel.reset();
    EXPECT_FALSE(exclusive());

    channel = boost::make_shared<si::channel_io_serial_port>(owner);
    EXPECT_TRUE(channel->open(station.path));
}

TEST_F(serial_port_test, every_line_setting_reaches_both_devices)
{
    pseudo_terminal second;
    pseudo_terminal* devices[] = {&station, &second};
    // Both devices start at 9600 baud with two stop bits and RTS/CTS, so each setting below has to
    // change something on each of them.
    for (pseudo_terminal* device : devices) {
        termios other = device->attributes();
        cfsetispeed(&other, B9600);
        cfsetospeed(&other, B9600);
        other.c_cflag |= CSTOPB | CRTSCTS;
        device->set_attributes(other);
    }
    ASSERT_TRUE(channel->open(station.path + "," + second.path));
    ASSERT_NE(channel->first_port, channel->second_port);

    channel->set_baud_rate(38400);
    channel->set_option(boost::asio::serial_port_base::stop_bits(boost::asio::serial_port_base::stop_bits::one));
    channel->set_option(boost::asio::serial_port_base::parity(boost::asio::serial_port_base::parity::none));
    channel->set_option(boost::asio::serial_port_base::character_size(8));
    channel->set_option(
        boost::asio::serial_port_base::flow_control(boost::asio::serial_port_base::flow_control::none));
    for (pseudo_terminal* device : devices) {
        SCOPED_TRACE(device->path);
        const termios now = device->attributes();
        EXPECT_EQ(cfgetospeed(&now), speed_t(B38400));
        EXPECT_FALSE(now.c_cflag & CSTOPB);
        EXPECT_FALSE(now.c_cflag & CRTSCTS);
        EXPECT_FALSE(now.c_cflag & PARENB);
        EXPECT_EQ(now.c_cflag & CSIZE, tcflag_t(CS8));
    }

    // A second rate change checks that set_baud_rate on its own also reaches both ports.
    channel->set_baud_rate(4800);
    for (pseudo_terminal* device : devices) {
        const termios now = device->attributes();
        EXPECT_EQ(cfgetospeed(&now), speed_t(B4800)) << device->path;
    }
}

TEST_F(serial_port_test, writes_arrive_whole_and_in_call_order)
{
    ASSERT_TRUE(channel->open(station.path));
    // The first block is far larger than the line takes at once, so it goes
    // out in partial writes while the others wait behind it.
    bytes large(1 << 20);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const bytes blocks[] = {large, bytes(), hex("01 02 03"), hex("04 05 06 07")};
    bytes expected;
    for (const bytes& block : blocks) {
        boost::shared_array<unsigned char> data(new unsigned char[block.size() + 1]);
        std::copy(block.begin(), block.end(), data.get());
        channel->write_raw(unsigned(block.size()), data);
        // The blocks are concatenated in the order the calls were made, including the empty one.
        expected = expected + block;
    }
    EXPECT_EQ(station.read(expected.size()), expected);
    // Once every byte has arrived, the queue must also drain; the channel's mutex guards it.
    EXPECT_TRUE(await_condition::eventually([&] {
        boost::lock_guard<boost::recursive_mutex> guard(channel->mutex);
        return channel->write_queue.empty();
    }));
}

TEST_F(serial_port_test, bad_frame_is_logged_and_reading_goes_on)
{
    log_watch log;
    ASSERT_TRUE(read_extended({0xE5, 0xE7}));

    station.write(card_out_bad_crc);
    // Waits for the failure log before the good frame is written, so the two frames arrive in
    // separate reads.
    ASSERT_TRUE(await_condition::eventually([&] { return log.contains("Input processing failed: "); }));
    station.write(card_5_in);
    EXPECT_TRUE(got_codes({0xE5}));
}

// The good frame must not wait for the station's next byte, which may never
// come.
TEST_F(serial_port_test, good_frame_behind_a_bad_one_is_handed_on_at_once)
{
    log_watch log;
    ASSERT_TRUE(read_extended({0xE5, 0xE7}));

    // Both frames in one write arrive in the same read; the good frame must still be delivered,
    // with just one failure logged.
    station.write(card_out_bad_crc + card_5_in);
    EXPECT_TRUE(got_codes({0xE5}));
    EXPECT_EQ(log.count("Input processing failed: "), 1u);
}

TEST_F(serial_port_test, bytes_read_before_the_protocol_is_set_are_kept)
{
    ASSERT_TRUE(channel->open(station.path));
    channel->start_read();
    station.write(card_5_in);
    // input_size counts the received bytes still held because no protocol has been set yet.
    ASSERT_TRUE(await_condition::eventually([&] {
        boost::lock_guard<boost::recursive_mutex> guard(channel->mutex);
        return channel->input_size == card_5_in.size();
    }));
    {
        // Setting the protocol and registering the listener under the recursive mutex keeps the
        // I/O thread from handling the kept bytes between the two steps.
        boost::lock_guard<boost::recursive_mutex> guard(channel->mutex);
        channel->set_protocol(boost::make_shared<si::extended_protocol>());
        listen({0xE5});
    }
    EXPECT_TRUE(got_codes({0xE5}));
}

// Without an I/O thread the test runs each completion itself and can tell
// that nothing is left pending.
class serial_port_stepped_test : public ::testing::Test
{
protected:
    serial_port_stepped_test()
        : service(boost::make_shared<boost::asio::io_service>()),
          channel(boost::make_shared<si::channel_io_serial_port>(boost::make_shared<si::io_base>(service)))
    {
    }

    // One step at most: a read restarted after the end of the device would
    // complete again and again.
    bool nothing_pending()
    {
        // restart is needed because a service that ran out of work stays stopped; poll_one
        // returning 0 together with stopped() means no handler is ready and no work is
        // outstanding.
        service->restart();
        return service->poll_one() == 0 && service->stopped();
    }

    boost::shared_ptr<boost::asio::io_service> service;
    channel_ptr channel;
    pseudo_terminal station;
    log_watch log;
};

TEST_F(serial_port_stepped_test, closed_connection_is_logged_and_reading_stops)
{
    ASSERT_TRUE(channel->open(station.path));
    channel->start_read();
    station.close_master();
    // run_until steps the service until the closed line has been logged.
    ASSERT_TRUE(run_until(*service, [&] { return log.contains(closed_line); }));
    EXPECT_TRUE(nothing_pending());
    // The whole log must be that single line; a read restarted after the end would add nothing
    // here but would be caught by nothing_pending.
    EXPECT_EQ(log.text(), closed_line);
}

TEST_F(serial_port_stepped_test, after_a_write_error_later_blocks_are_only_queued)
{
    ASSERT_TRUE(channel->open(station.path));
    // With the master closed, the write fails with EIO; the log shows the error message followed
    // by the code in parentheses.
    station.close_master();
    boost::shared_array<unsigned char> data(new unsigned char[3]());
    channel->write_raw(3, data);
    const std::string expected =
        "Write error: " + boost::system::error_code(EIO, boost::system::system_category()).message() + "(5)\n";
    ASSERT_TRUE(run_until(*service, [&] { return log.contains("Write error: "); }));
    EXPECT_EQ(log.text(), expected);

    channel->write_raw(3, data);
    // After the error, the first block stays queued and the second is only appended, so two remain
    // and no write is started.
    EXPECT_EQ(channel->write_queue.size(), 2u);
    EXPECT_TRUE(nothing_pending());
}

// The bytes of a read are handed on before its error is looked at; only a
// read without error is followed by the next.
TEST_F(serial_port_stepped_test, read_completion_hands_on_its_bytes_then_judges_its_error)
{
    struct case_t
    {
        const char* what;
        boost::system::error_code error;
        std::string logged;
        bool reads_on;
    };
    const boost::system::error_code io_error(EIO, boost::system::system_category());
    const case_t cases[] = {
        {"no error", {}, "", true},
        {"end of device", boost::asio::error::eof, closed_line, false},
        {"aborted", boost::asio::error::operation_aborted, closed_line, false},
        {"other error", io_error, "Read error: " + io_error.message() + "(5)\n", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        pseudo_terminal line;
        channel_ptr port = boost::make_shared<si::channel_io_serial_port>(boost::make_shared<si::io_base>(service));
        ASSERT_TRUE(port->open(line.path));
        port->set_protocol(boost::make_shared<si::extended_protocol>());
        response_ptr cards = response_for({0xE5});
        port->add_response(cards, no_timeout, {});
        log_watch read_log;

        // The frame is put into the read buffer and on_read is called directly, just as the
        // completion of a read would call it.
        std::copy(card_5_in.begin(), card_5_in.end(), port->read_buffer);
        port->on_read(card_5_in.size(), c.error);
        // The frame reaches the response in every case, errors included.
        EXPECT_EQ(cards->seen.size(), 1u);
        EXPECT_EQ(read_log.text(), c.logged);
        // Only the case without an error leaves a new read pending.
        EXPECT_EQ(!nothing_pending(), c.reads_on);
        unregister_all(*port);
        port.reset();
        // Runs any pending read and the aborted completions of the released port before the next
        // case reuses the service.
        service->restart();
        service->run_for(await_condition::deadline);
    }
}

// A channel let go with its read and write pending closes its ports; the
// aborted completions must not touch it.
TEST_F(serial_port_stepped_test, channel_released_with_pending_read_and_write)
{
    ASSERT_TRUE(channel->open(station.path));
    channel->start_read();
    bytes large(1 << 20);
    boost::shared_array<unsigned char> data(new unsigned char[large.size()]());
    channel->write_raw(unsigned(large.size()), data);
    service->restart();
    // poll starts the read and the first step of the large write, so both are in flight when the
    // channel is released.
    service->poll();

    channel.reset();
    // Releasing the channel closes its port at once, while the aborted completions have not yet
    // run.
    EXPECT_FALSE(station.slave_open());
    service->restart();
    service->run_for(await_condition::deadline);
    EXPECT_TRUE(service->stopped());
    // An empty log means the aborted completions never logged a closed connection, unlike the
    // on_read call above with operation_aborted.
    EXPECT_EQ(log.text(), "");
}

} // namespace
