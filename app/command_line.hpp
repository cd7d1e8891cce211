#ifndef TARNIK_APP_COMMAND_LINE_HPP
#define TARNIK_APP_COMMAND_LINE_HPP

// The options the program is started with, their help text and the list of
// exit codes the help shows.

#include <ostream>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

enum exit_code
{
    exit_normal = 0,
    exit_help = 1,
    exit_no_device = 2,
    exit_no_output = 3,
    exit_output_failed = 4,
    exit_boost_error = 5,
    exit_unknown_error = 6,
    exit_device_failed = 7,
    exit_std_error = 8
};

class command_line
{
public:
    command_line();

    // Throws the option library's own exceptions (all std::exception) for a
    // command line it rejects.
    void parse(int argc, const char* const argv[]);

    bool has(const std::string& name) const { return variables.count(name) != 0; }
    std::string text(const std::string& name) const;
    std::vector<std::string> devices() const;
    int mode;

    // The option table, then an empty line; the exit codes only when asked.
    void print_help(std::ostream& out, bool with_return_values) const;

private:
    boost::program_options::options_description options;
    boost::program_options::variables_map variables;
};

#endif
