/*
 * Holds the option table and the parsed values. parse fills the values, has, text and devices read
 * them, and print_help prints the table with the exit code list.
 */
#include "app/command_line.hpp"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

namespace {

// Indexed by exit code: print_help numbers the entries from 0, so this order has to follow the
// exit_code enum.
const char* const return_values[] = {
    " - normal application end",
    " - help or no options set",
    " - communication device not set",
    " - output file not set",
    " - failed to open output file",
    " - unhandled boost error",
    " - unhandled unknown error",
    " - failed to open communication device",
    " - unhandled std error",
};

} // namespace

command_line::command_line() : mode(0), options("Allowed options")
{
    // type is bound to mode, so mode keeps its initial 0 until notify writes the parsed value or
    // the default.
    options.add_options()
        ("help,h", "produce help message with allowed options and return values")
        ("device,d", po::value<std::vector<std::string> >(),
         "set communication device (ex. com2 or /dev/si/reader0). Two devices may be used, "
         "separated by ',' character (ex. /dev/usb0,/dev/usb1). In that case, first device is "
         "used as input, the second as output")
        ("output,o", po::value<std::string>(), "set output file (ex. card.txt)")
        ("type,t", po::value<int>(&mode)->default_value(0),
         "set program mode (0 - card readout, 1 - station punch)")
        ("logfile,l", po::value<std::string>(), "set log file (ex. logfile.txt)");
}

void command_line::parse(int argc, const char* const argv[])
{
    // No positional words: a stray one (a second device without its -d)
    // would otherwise be dropped without a word.
    po::positional_options_description no_positional;
    po::store(po::command_line_parser(argc, argv).options(options).positional(no_positional).run(),
              variables);
    // notify is what copies the stored type value into mode; without it mode would stay 0 whatever
    // -t said.
    po::notify(variables);
}

// Call only after has(name): a missing option fails the cast to std::string with the library's
// exception.
std::string command_line::text(const std::string& name) const
{
    return variables[name].as<std::string>();
}

std::vector<std::string> command_line::devices() const
{
    return variables["device"].as<std::vector<std::string> >();
}

void command_line::print_help(std::ostream& out, bool with_return_values) const
{
    out << options << std::endl;
    if (!with_return_values)
        return;
    // Each entry gets its position as its code, e.g. the fourth entry prints as "  3 - output file
    // not set".
    out << "Possible application return values:" << std::endl;
    int code = 0;
    for (const char* text : return_values)
        out << "  " << code++ << text << std::endl;
}
