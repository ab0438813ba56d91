#include "command_line.h"

#include <getopt.h>

#include <cstring>

namespace mkbundle {

bool read_command_line(const char* command, const args& arguments, std::span<const option_spec> accepted,
                       command_line& line, std::string& error) {
    std::vector<option> table;
    // A leading ':' tells a missing value apart from an unknown option.
    std::string shorts = ":h";
    for (size_t i = 0; i < accepted.size(); ++i) {
        const option_spec& entry = accepted[i];
        table.push_back({entry.name, entry.takes_value ? required_argument : no_argument, nullptr,
                         static_cast<int>(256 + i)});
        if (entry.short_name != 0) shorts += std::string(1, entry.short_name) + (entry.takes_value ? ":" : "");
    }
    table.push_back({"help", no_argument, nullptr, 'h'});
    table.push_back({nullptr, 0, nullptr, 0});

    std::string program = std::string("mkbundle ") + command;
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size() - 1);

    // getopt keeps its place in globals: 0 starts it afresh.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        const int key = getopt_long(argc, argv.data(), shorts.c_str(), table.data(), &index);
        if (key == -1) break;
        if (key == 'h') {
            line.help = true;
            continue;
        }
        if (key == '?' || key == ':') {
            std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            if (optopt >= 256 && static_cast<size_t>(optopt - 256) < accepted.size())
                name = std::string("--") + accepted[static_cast<size_t>(optopt - 256)].name;
            else if (optopt > 0 && optopt < 256)
                name = std::string("-") + static_cast<char>(optopt);
            // A long option given with =VALUE is named without the value.
            if (name.starts_with("--") && name.find('=') != std::string::npos) name.resize(name.find('='));
            // getopt names a long option it knows only when its value is
            // missing or one was given that it does not take.
            error = key == ':'      ? "option " + name + " needs a value"
                    : optopt >= 256 ? "option " + name + " takes no value"
                                    : "unknown option " + name;
            return false;
        }
        const option_spec* entry = nullptr;
        if (key >= 256) entry = &accepted[static_cast<size_t>(key - 256)];
        for (size_t i = 0; entry == nullptr && i < accepted.size(); ++i)
            if (accepted[i].short_name == key) entry = &accepted[i];
        if (entry == nullptr) {
            error = "unknown option";
            return false;
        }
        line.options.push_back({entry->name, entry->takes_value && optarg != nullptr ? optarg : ""});
    }
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[static_cast<size_t>(i)]);
    return true;
}

bool option_present(const args& arguments, char short_name, const char* long_name) {
    const std::string long_form = std::string("--") + long_name;
    for (const std::string& argument : arguments) {
        if (argument == "--") return false;
        if (argument == long_form) return true;
        if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-' &&
            argument.find(short_name) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace mkbundle
