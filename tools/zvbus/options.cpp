/*
 * Sorts a verb's arguments into flags, options with values and positionals, stopping at the first
 * unknown option or missing value.
 */
#include "options.h"

#include <fmt/format.h>

namespace zvbus {

dbus1::Err parseOptions(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                        const std::set<std::string>& flags, Options& out) {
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
    std::string name = a.substr(2);
    if (flags.count(name)) {
      out.flags.insert(name);
    } else if (withValue.count(name)) {
      if (i + 1 >= args.size()) return dbus1::Err::plain(fmt::format("zvbus: option {} needs a value", a));
      // The next argument is taken as it stands, even if it starts with "--", and a repeated
      // option keeps its last value.
      out.values[name] = args[++i];
    } else {
      return dbus1::Err::plain(fmt::format("zvbus: unknown option {}", a));
    }
  }
  return {};
}

}  // namespace zvbus
