// Command-line options of a zvbus verb: options follow the verb, each option and its value
// as separate arguments; "--" ends the options (needed before negative numbers).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbus1/err.h"

namespace zvbus {

struct Options {
  std::map<std::string, std::string> values;  // --name VALUE
  std::set<std::string> flags;                // --name
  std::vector<std::string> positional;

  bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Parses `args`; `withValue` names the options that take a value, `flags` those that don't.
dbus1::Err parseOptions(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                        const std::set<std::string>& flags, Options& out);

}  // namespace zvbus
