// The tool's own messages: one line each on the standard error stream,
// beginning "mkbundle:" (the device's transcript lines do not).
#pragma once

#include <string>

#include "sys/console.h"

namespace mkbundle {

inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

inline int fail(const std::string& message) {
    qm::err("mkbundle: %s\n", message.c_str());
    return exit_failed;
}

inline int usage_error(const std::string& command, const std::string& message) {
    qm::err("mkbundle: %s (see mkbundle %s--help)\n", message.c_str(), command.empty() ? "" : (command + " ").c_str());
    return exit_usage;
}

// The help of a command, on the standard output when asked for.
inline int help(const char* text) {
    qm::out("%s", text);
    return 0;
}

}  // namespace mkbundle
