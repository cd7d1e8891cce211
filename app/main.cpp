#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "app/command_line.hpp"
#include "app/device_setup.hpp"
#include "app/identity.hpp"
#include "app/output_lines.hpp"
#include "app/standard_streams.hpp"
#include "app/stop_signal.hpp"
#include "log/console_output.hpp"
#include "log/log_stream.hpp"

namespace {

// While main runs, std::cout writes into a queue of its own: a console that
// takes no text holds back no thread. Leaving main, by whichever return, gives
// the console what is left; one given up on gets nothing more, so that no
// later write can wait for it.
class queued_console
{
public:
    queued_console() : standard(std::cout.rdbuf(&output)) {}
    ~queued_console() { std::cout.rdbuf(output.finish() ? standard : nullptr); }
    queued_console(const queued_console&) = delete;
    queued_console& operator=(const queued_console&) = delete;

private:
    console_output output;
    std::streambuf* standard;
};

void print_banner()
{
    std::cout << program_name << " " << program_version << " - " << program_title << std::endl;
    std::cout << notice_line << std::endl;
    std::cout << maker_line << std::endl;
}

// Inside a catch block: logs the exception in flight and gives its exit code.
int report_exception()
{
    // The I/O thread may be logging already; the message stays one line.
    boost::lock_guard<boost::recursive_mutex> line(app_log.mutex());
    try {
        throw;
    } catch (const boost::system::system_error& error) {
        app_log << "Boost error: " << error.what() << std::endl;
        return exit_boost_error;
    } catch (const std::exception& error) {
        app_log << "Std error: " << error.what() << std::endl;
        return exit_std_error;
    } catch (...) {
        app_log << "Unknown error." << std::endl;
        return exit_unknown_error;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    open_null_device_on_closed_standard_streams();
#if !defined(_WIN32)
    // A console pipe that goes away must not end the run: the log file and
    // the output file still get everything.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    queued_console console;
    print_banner();

    command_line options;
    // Nothing the command line holds may end the program other than with a
    // listed exit code.
    try {
        options.parse(argc, argv);

        if (argc < 2 || options.has("help")) {
            options.print_help(std::cout, options.has("help"));
            return exit_help;
        }

        if (options.has("logfile") && !app_log.open(options.text("logfile"))) {
            std::cout << "Cannot open log file." << std::endl;
            return exit_std_error;
        }
    } catch (...) {
        return report_exception();
    }

    if (!options.has("device")) {
        app_log << "Communication device was not set." << std::endl;
        return exit_no_device;
    }
    if (!options.has("output")) {
        app_log << "Output was not set." << std::endl;
        return exit_no_output;
    }

    const std::string output_path = options.text("output");
    app_log << "Output was set to " << output_path << std::endl;
    boost::shared_ptr<std::fstream> output_file = open_output_file(output_path);
    if (!output_file) {
        app_log << "Failed to open output file" << std::endl;
        return exit_output_failed;
    }

    device_set_up devices;
    try {
        setup_devices(options.devices(), options.mode, output_file, devices);
        install_stop_signal_handler();
    } catch (...) {
        const int code = report_exception();
        stop_devices(devices);
        return code;
    }

    wait_for_stop();
    {
        // Records may still be arriving on the I/O thread.
        boost::lock_guard<boost::recursive_mutex> line(app_log.mutex());
        app_log << "exitting" << std::endl;
    }

    // The listeners keep their channels and the output file alive; stopping
    // the I/O thread here keeps them from writing once the exit-time
    // destructors run.
    stop_devices(devices);
    return exit_normal;
}
