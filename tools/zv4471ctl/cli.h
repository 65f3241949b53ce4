// The command line of zv4471ctl: a command, its arguments and the options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus1/base/err.h"

namespace zvctl {

enum class Command { Status, Enroll, Verify, List, Rename, Delete, DeleteAll };

struct Invocation {
  std::optional<Command> command;  // none: the general help
  std::vector<std::string> args;   // the command's positional arguments
  bool help = false;               // --help (or "help COMMAND"): show the command's help
  bool json = false;
  bool allUsers = false;
  double timeout = 0;  // seconds; 0: none
  std::optional<std::string> address;
  bool interactive = false;  // not an option: set when the user can be asked (auth_agent.h)
};

// Parses the arguments after the program name. Options may come before or after the
// command; "--" ends them. The error is the text to show above the usage.
dbus1::Err parseCommandLine(const std::vector<std::string>& args, Invocation& out);

std::string_view commandName(Command c);
// The help of one command, or of the program (with every command and the exit statuses).
std::string commandHelp(Command c);
std::string programHelp();

}  // namespace zvctl
