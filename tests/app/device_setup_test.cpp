/*
 * Tests device opening and station setup. open_failure_message is checked against error codes, and
 * open_device is checked against a pseudo-terminal's slave side, a missing path and a plain file.
 * setup_station_punch and setup_devices are checked through what they print and what they keep.
 * Each case catches console output with console_capture and names itself with SCOPED_TRACE.
 */
#include "app/device_setup.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "console_capture.hpp"

namespace {

boost::shared_ptr<si::io_base> new_io_owner()
{
    // An io_base built with an empty io_service pointer; every call makes a new one, so no two
    // cases share an owner.
    return boost::make_shared<si::io_base>(boost::shared_ptr<boost::asio::io_service>());
}

TEST(open_failure_message, tells_the_error_by_its_meaning)
{
    using boost::system::error_code;
    using boost::system::generic_category;
    using boost::system::system_category;
    // The fallback line carries the error's message and value, for example 'Code : 1' for EPERM
    // and 'Code : 25' for ENOTTY. ENOENT gets the same text under both the system and the generic
    // category.
    const struct
    {
        const char* what;
        error_code error;
        std::string expected;
    } cases[] = {
        {"missing", error_code(ENOENT, system_category()), "Communication device not found."},
        {"missing, portable code", error_code(ENOENT, generic_category()), "Communication device not found."},
        {"denied", error_code(EACCES, system_category()),
         "Communication device access denied (maybe open by another application)."},
        {"already open", boost::asio::error::already_open,
         "Communication device already open (maybe by another application)."},
        // The same value as already_open, but another meaning.
        {"not permitted", error_code(EPERM, system_category()),
         "Boost error, while opening input device : open: Operation not permitted. Code : 1"},
        {"not a terminal", error_code(ENOTTY, system_category()),
         "Boost error, while opening input device : open: Inappropriate ioctl for device. Code : 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case passes 'open: ' plus the error's own message, which is how that text appears
        // inside the fallback lines.
        EXPECT_EQ(c.expected, open_failure_message(c.error, "open: " + c.error.message()));
    }
}

// A pseudo-terminal whose slave side stands in for a serial device.
class pseudo_terminal
{
public:
    pseudo_terminal() : master(posix_openpt(O_RDWR | O_NOCTTY))
    {
        // All three calls must succeed before the slave can be opened; any failure leaves master
        // at -1, which each test checks before calling slave_path.
        if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
            close(master);
            master = -1;
        }
    }
    ~pseudo_terminal()
    {
        if (master >= 0)
            close(master);
    }
    // ptsname needs a valid master, so callers assert master first.
    std::string slave_path() const { return ptsname(master); }

    int master;
};

TEST(open_device, records_the_opened_channel)
{
    pseudo_terminal terminal;
    ASSERT_GE(terminal.master, 0);
    channel_list channels;
    const boost::shared_ptr<si::channel_io_serial_port> channel =
        open_device(terminal.slave_path(), new_io_owner(), &channels);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->first_port->is_open());
    ASSERT_EQ(1u, channels.size());
    EXPECT_EQ(channel, channels.front());
}

TEST(open_device, without_a_list_records_nothing)
{
    pseudo_terminal terminal;
    ASSERT_GE(terminal.master, 0);
    // A null list is accepted; only the channel is checked.
    EXPECT_TRUE(open_device(terminal.slave_path(), new_io_owner(), nullptr));
}

TEST(open_device, logs_why_a_device_did_not_open_and_records_nothing)
{
    // A plain file is not a terminal, so its expected line carries ENOTTY's message and code 25.
    const std::string not_a_terminal = ::testing::TempDir() + "device_setup_test_plain_file";
    std::FILE* plain = std::fopen(not_a_terminal.c_str(), "w");
    ASSERT_TRUE(plain);
    std::fclose(plain);

    const struct
    {
        std::string device;
        std::string line;
    } cases[] = {
        {"/dev/tarnik_no_such_device", "Communication device not found."},
        {not_a_terminal, "Boost error, while opening input device : open: Inappropriate ioctl for device. Code : 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        console_capture console;
        channel_list channels;
        EXPECT_FALSE(open_device(c.device, new_io_owner(), &channels));
        EXPECT_TRUE(channels.empty());
        // Exactly one line per failure, and nothing is added to the list.
        EXPECT_EQ(c.line + "\n", console.text());
    }
    std::remove(not_a_terminal.c_str());
}

TEST(setup_station_punch, a_missing_device_gets_its_reason_and_nothing_more)
{
    console_capture console;
    channel_list channels;
    const boost::shared_ptr<std::fstream> output = boost::make_shared<std::fstream>();
    setup_station_punch("/dev/tarnik_no_such_device", new_io_owner(), output, &channels);
    EXPECT_EQ("Opening device: service provided /dev/tarnik_no_such_device\n"
              "Communication device not found.\n",
              console.text());
    EXPECT_TRUE(channels.empty());
}

TEST(setup_devices, names_the_mode_and_keeps_what_main_holds)
{
    // Only mode 0 selects card readout; 1, 5 and -1 all give station punch mode.
    const struct
    {
        int mode;
        std::string line;
    } cases[] = {
        {0, "Program set to card readout mode.\n"},
        {1, "Program set to station punch mode.\n"},
        {5, "Program set to station punch mode.\n"},
        {-1, "Program set to station punch mode.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        console_capture console;
        device_set_up set_up;
        // With no devices given, the I/O thread and the card callback are still set up, and
        // stop_devices must end that thread again.
        setup_devices(std::vector<std::string>(), c.mode, boost::make_shared<std::fstream>(), set_up);
        EXPECT_EQ(c.line, console.text());
        ASSERT_TRUE(set_up.io_owner);
        EXPECT_TRUE(set_up.io_owner->thread);
        EXPECT_TRUE(set_up.on_card);
        stop_devices(set_up);
        EXPECT_FALSE(set_up.io_owner->thread);
    }
}

} // namespace
