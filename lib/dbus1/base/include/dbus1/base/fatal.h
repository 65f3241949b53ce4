// Fatal programming errors: misuse by the calling program, not a run-time failure.
#pragma once

#include <string_view>

namespace dbus1 {

// Writes the message and a newline to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace dbus1
