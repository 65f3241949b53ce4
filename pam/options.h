// The module's arguments in a PAM stack line: debug, max-tries=N, timeout=S, id=name|uid,
// bus=ADDRESS, ignore-lid.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zvpam {

// The system bus's standard socket: the only bus the module talks to unless the stack line
// names another (the environment is never read: the module runs in setuid programs).
inline constexpr char kSystemBusSocket[] = "unix:path=/var/run/dbus/system_bus_socket";

struct ModuleOptions {
  bool debug = false;                                   // log each step to the system log
  int maxTries = 3;                                     // no-match verifications before PAM_MAXTRIES
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // for the whole attempt
  bool numericId = false;                               // id=uid: the service knows users by number
  std::string bus = kSystemBusSocket;                   // bus=: a unix: address only
  bool badBus = false;                                  // a bus= that is not unix: (the module refuses)
  bool ignoreLid = false;                               // ignore-lid: ask for a finger with the lid closed
  std::vector<std::string> rejected;                    // arguments not understood (ignored)
};

// Parses the arguments; one not understood, or with a value out of range (max-tries below
// 1, a timeout not above 0, a bus address with an alternative that is not unix:), keeps
// the default and is listed in `rejected`; a refused bus= also sets `badBus`.
ModuleOptions parseOptions(int argc, const char** argv);

// Whether every alternative of the D-Bus address (";"-separated) is a unix: one, and
// there is at least one.
bool isUnixOnlyAddress(std::string_view address);

}  // namespace zvpam
