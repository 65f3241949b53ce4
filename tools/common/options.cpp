/*
 * Sorts a tool's arguments into valued options, flags and positionals in one pass from left to
 * right that stops at the first bad option, and reads durations given in seconds.
 */
#include "options.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace zvtool {

dbus1::Err parseOptions(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                        const std::set<std::string>& flags, Options& out, std::string_view program) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      out.positional.push_back(a);
      continue;
    }
    size_t eq = a.find('=');
    // Only the first '=' splits: "--level=a=b" has it at index 7, so the name is the 5 characters
    // "level" and the value is "a=b".
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string shown = "--" + name;
    if (flags.count(name)) {
      if (eq != std::string::npos) return dbus1::Err::plain(fmt::format("{}: option {} takes no value", program, shown));
      out.flags.insert(name);
    } else if (withValue.count(name)) {
      if (eq != std::string::npos) {
        out.values[name] = a.substr(eq + 1);
        continue;
      }
      if (i + 1 >= args.size()) return dbus1::Err::plain(fmt::format("{}: option {} needs a value", program, shown));
      // The next argument is taken as it stands, even one that begins with "--"; a repeated option
      // keeps its last value.
      out.values[name] = args[++i];
    } else {
      return dbus1::Err::plain(fmt::format("{}: unknown option {}", program, shown));
    }
  }
  return {};
}

bool parseSeconds(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Text left after the number is refused, and the negated comparison turns NaN away too;
  // `seconds` is written only on success.
  if (*end != '\0' || !(v > 0) || !std::isfinite(v)) return false;
  seconds = v;
  return true;
}

}  // namespace zvtool
