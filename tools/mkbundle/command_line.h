// The options of a command, read the way the command-line tools of the
// system read theirs (getopt_long): long options as --name VALUE or
// --name=VALUE, short ones alone or run together (-jf orvik), the operands
// among them in any order, and "--" ending the options. Every command
// takes --help (-h).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace mkbundle {

using args = std::vector<std::string>;

struct option_spec {
    const char* name;   // the long name, without "--"
    char short_name;    // 0 when there is none
    bool takes_value;
};

struct given_option {
    std::string name;   // the long name of the option
    std::string value;  // empty for an option without one
};

struct command_line {
    std::vector<given_option> options;  // in the order given
    std::vector<std::string> operands;
    bool help = false;
};

// False with the reason when the arguments are no valid use of the options.
[[nodiscard]] bool read_command_line(const char* command, const args& arguments, std::span<const option_spec> accepted,
                                     command_line& line, std::string& error);

// Whether an option of the given short or long name is among the options
// of arguments (before any "--"), however they were written: a usage error
// still answers --json with a document.
[[nodiscard]] bool option_present(const args& arguments, char short_name, const char* long_name);

}  // namespace mkbundle
