// Command-line options of the project's tools: each option and its value as separate
// arguments (--name VALUE) or joined (--name=VALUE); "--" ends the options (needed before
// negative numbers and before positional arguments that begin with "--").
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbus1/base/err.h"

namespace zvtool {

struct Options {
  std::map<std::string, std::string> values;  // --name VALUE
  std::set<std::string> flags;                // --name
  std::vector<std::string> positional;

  bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  std::optional<std::string> find(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Parses `args`; `withValue` names the options that take a value, `flags` those that don't.
// Error texts begin with "`program`: ".
dbus1::Err parseOptions(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                        const std::set<std::string>& flags, Options& out, std::string_view program);

// A positive, finite number of seconds ("2", "0.5"); false for anything else.
bool parseSeconds(const std::string& text, double& seconds);

}  // namespace zvtool
