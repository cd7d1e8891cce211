#include "station/link/channel_io_serial_port.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log_stream.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace si {

namespace {

typedef boost::lock_guard<boost::recursive_mutex> guard_type;

boost::shared_ptr<io_base> owner_or_new(const boost::shared_ptr<io_base>& io_owner)
{
    if (io_owner)
        return io_owner;
    return boost::shared_ptr<io_base>(new io_base(boost::shared_ptr<boost::asio::io_service>()));
}

// The end of the device, or the operation aborted because the port closed.
bool connection_closed(const boost::system::error_code& error)
{
#if defined(_WIN32)
    return error.value() == 2 || error.value() == 995;
#else
    return error == boost::asio::error::eof || error == boost::asio::error::operation_aborted;
#endif
}

void log_port_error(const char* what, const boost::system::error_code& error)
{
    guard_type line(app_log.mutex());
    if (connection_closed(error))
        app_log << "Serial port connection was closed." << std::endl;
    else
        app_log << what << error.message() << "(" << error.value() << ")" << std::endl;
}

#if !defined(_WIN32)

boost::system::error_code system_error_code(int value)
{
    return boost::system::error_code(value, boost::system::system_category());
}

// Whether another opening has put the tty in exclusive mode. Root gets past
// that mode, so it is asked for; a device that cannot tell (not a tty, or a
// system without the query) is taken as not exclusive.
bool held_exclusively(int fd)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

// Windows opens a port not shared; a tty can be opened again by anyone. So
// this opening refuses a tty in exclusive mode, which root's open gets past,
// takes an exclusive advisory lock, which refuses every second opening that
// asks for one (root's too), and sets TIOCEXCL, which refuses the plain opens
// of others but root's. All of that comes before the line is touched, so a
// refused opening leaves the holder's settings alone; the library's own open
// would set its defaults first, so they are set here as it sets them. A port
// held any of these ways is refused as access denied, as on Windows.
boost::system::error_code open_not_shared(boost::asio::serial_port& port, const std::string& name, termios& found)
{
    const int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return system_error_code(errno == EBUSY ? EACCES : errno);

    int failure = 0;
    // The exclusive mode belongs to the tty, not to this opening: a refused
    // opening lifts it only where it set it, or the holder would lose it.
    bool made_exclusive = false;
    if (held_exclusively(fd)) {
        failure = EACCES;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? EACCES : errno;
    } else if (::tcgetattr(fd, &found) != 0) {
        failure = errno;
    } else {
        termios line = found;
        ::cfmakeraw(&line);
        line.c_iflag |= IGNPAR;
        line.c_cflag |= CREAD | CLOCAL;
        if (::tcsetattr(fd, TCSANOW, &line) != 0 || ::ioctl(fd, TIOCEXCL) != 0)
            failure = errno;
        else
            made_exclusive = true;
    }
    boost::system::error_code error = system_error_code(failure);
    if (!failure)
        port.assign(fd, error);
    if (error) {
        if (made_exclusive)
            ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
    return error;
}

#endif

// The line settings that an opening found, to give them back to a device
// whose pair is refused. The library's open on Windows keeps what it finds
// but a few flags and the time-outs, which are not given back.
#if defined(_WIN32)
struct found_line
{
};
void put_back(boost::asio::serial_port&, const found_line&) {}
#else
typedef termios found_line;
void put_back(boost::asio::serial_port& port, const found_line& found)
{
    ::tcsetattr(port.native_handle(), TCSANOW, &found);
}
#endif

found_line open_port(boost::asio::serial_port& port, const std::string& name)
{
    boost::system::error_code error;
    found_line found;
#if defined(_WIN32)
    port.open(name, error);
#else
    error = open_not_shared(port, name, found);
#endif
    if (error)
        throw boost::system::system_error(error, "open");
    return found;
}

// A pseudo-terminal keeps TIOCEXCL past its last close while its master
// side is open, so the holder lifts it.
void close_port(boost::asio::serial_port& port, boost::system::error_code& error)
{
#if !defined(_WIN32)
    if (port.is_open())
        ::ioctl(port.native_handle(), TIOCNXCL);
#endif
    port.close(error);
}

} // namespace

channel_io_serial_port::channel_io_serial_port(boost::shared_ptr<io_base> io_owner)
    : boost::shared_ptr<io_base>(owner_or_new(io_owner)),
      channel_input(static_cast<const boost::shared_ptr<io_base>&>(*this)),
      channel_output(static_cast<const boost::shared_ptr<io_base>&>(*this)),
      bytes_written(0)
{
}

channel_io_serial_port::~channel_io_serial_port() { close(); }

void channel_io_serial_port::close()
{
    boost::system::error_code ignored;
    if (second_port && second_port != first_port)
        close_port(*second_port, ignored);
    if (first_port)
        close_port(*first_port, ignored);
}

bool channel_io_serial_port::open(const std::string& device)
{
    boost::asio::io_service& service = *boost::shared_ptr<io_base>::get()->io_service;
    const std::string::size_type comma = device.find(',');

    first_port.reset(new boost::asio::serial_port(service));
    second_port.reset();
    const found_line first_found = open_port(*first_port, device.substr(0, comma));
    if (!first_port->is_open())
        return false;
    if (comma == std::string::npos) {
        second_port = first_port;
        return true;
    }

    // A pair refused for its second device gives the first its line back;
    // its lock and exclusive mode go when it closes.
    second_port.reset(new boost::asio::serial_port(service));
    try {
        open_port(*second_port, device.substr(comma + 1));
    } catch (const boost::system::system_error&) {
        put_back(*first_port, first_found);
        throw;
    }
    if (second_port->is_open())
        return true;
    put_back(*first_port, first_found);
    boost::system::error_code error;
    close_port(*first_port, error);
    if (error)
        throw boost::system::system_error(error, "close");
    return false;
}

void channel_io_serial_port::set_baud_rate(unsigned rate)
{
    set_option(boost::asio::serial_port_base::baud_rate(rate));
}

void channel_io_serial_port::complete_if_alive(boost::weak_ptr<channel_input> alive,
                                               channel_io_serial_port* channel, completion handler,
                                               std::size_t bytes, const boost::system::error_code& error)
{
    const boost::shared_ptr<channel_input> held = alive.lock();
    if (held)
        (channel->*handler)(bytes, error);
}

void channel_io_serial_port::start_read()
{
    first_port->async_read_some(boost::asio::buffer(read_buffer, read_buffer_size),
                                boost::bind(&channel_io_serial_port::complete_if_alive, weak_from_this(), this,
                                            &channel_io_serial_port::on_read,
                                            boost::asio::placeholders::bytes_transferred,
                                            boost::asio::placeholders::error));
}

void channel_io_serial_port::on_read(std::size_t bytes, const boost::system::error_code& error)
{
    // receive_input logs whatever the input processing throws, so the next
    // read always starts while the port itself is fine.
    if (bytes != 0)
        receive_input(static_cast<unsigned>(bytes), read_buffer);
    if (!error)
        start_read();
    else
        log_port_error("Read error: ", error);
}

void channel_io_serial_port::write_raw(unsigned size, boost::shared_array<unsigned char> bytes)
{
    guard_type guard(mutex);
    write_queue.push_back(write_block(size, bytes));
    if (write_queue.size() == 1)
        start_write();
}

void channel_io_serial_port::start_write()
{
    const write_block& front = write_queue.front();
    first_port->async_write_some(boost::asio::buffer(front.second.get() + bytes_written, front.first - bytes_written),
                                 boost::bind(&channel_io_serial_port::complete_if_alive, weak_from_this(), this,
                                             &channel_io_serial_port::on_write,
                                             boost::asio::placeholders::bytes_transferred,
                                             boost::asio::placeholders::error));
}

void channel_io_serial_port::on_write(std::size_t bytes, const boost::system::error_code& error)
{
    if (error) {
        log_port_error("Write error: ", error);
        return;
    }
    guard_type guard(mutex);
    bytes_written += static_cast<unsigned>(bytes);
    while (!write_queue.empty() && bytes_written >= write_queue.front().first) {
        bytes_written -= write_queue.front().first;
        write_queue.pop_front();
    }
    if (!write_queue.empty())
        start_write();
}

void channel_io_serial_port::set_protocol(const boost::shared_ptr<channel_protocol_interface>& protocol)
{
    guard_type guard(mutex);
    this->protocol = protocol;
    channel_input::set_protocol(protocol);
    channel_output::set_protocol(protocol);
}

boost::shared_ptr<channel_protocol_interface> channel_io_serial_port::get_protocol()
{
    guard_type guard(mutex);
    return protocol;
}

} // namespace si
