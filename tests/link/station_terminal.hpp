#ifndef TARNIK_TESTS_LINK_STATION_TERMINAL_HPP
#define TARNIK_TESTS_LINK_STATION_TERMINAL_HPP

// A pseudo-terminal whose slave `path` a channel opens as its port; the test
// speaks the station's side on the master.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

class station_terminal
{
public:
    typedef std::vector<unsigned char> bytes;

    station_terminal() : master(posix_openpt(O_RDWR | O_NOCTTY))
    {
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path = ptsname(master);
        termios raw;
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    ~station_terminal() { close_master(); }
    station_terminal(const station_terminal&) = delete;
    station_terminal& operator=(const station_terminal&) = delete;

    // The program's read of the slave then sees the end of the device.
    void close_master()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    // A pseudo-terminal's line settings belong to its slave side; the master
    // reads and sets them.
    termios attributes() const
    {
        termios now;
        tcgetattr(master, &now);
        return now;
    }
    void set_attributes(const termios& wanted) { tcsetattr(master, TCSANOW, &wanted); }

    void write(const bytes& data)
    {
        for (std::size_t at = 0; at < data.size();) {
            const ssize_t done = ::write(master, data.data() + at, data.size() - at);
            if (done < 0)
                throw std::runtime_error("write to the pseudo-terminal failed");
            at += std::size_t(done);
        }
    }

    // What the program wrote, once count bytes arrived or 20 s passed.
    bytes read(std::size_t count)
    {
        bytes data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        unsigned char chunk[4096];
        while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd ready = {master, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0 || !(ready.revents & POLLIN))
                continue;
            const ssize_t got = ::read(master, chunk, std::min(sizeof chunk, count - data.size()));
            if (got <= 0)
                break;
            data.insert(data.end(), chunk, chunk + got);
        }
        return data;
    }

    int master;
    std::string path;
};

#endif
