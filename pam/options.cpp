/*
 * Turns the argument list into a ModuleOptions that starts out with the defaults. parseOptions
 * takes the arguments in order and stores a value only once its check has passed, so a refused
 * argument leaves its field as it was and goes to the rejected list. isUnixOnlyAddress decides
 * whether a bus address may replace the default.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace zvpam {

namespace {

// The size test comes first so that arg[key.size()] exists. "bus=" matches with an empty value;
// "busy=1" does not match "bus".
bool valueOf(std::string_view arg, std::string_view key, std::string_view& value) {
  if (arg.size() <= key.size() || arg.substr(0, key.size()) != key || arg[key.size()] != '=') return false;
  value = arg.substr(key.size() + 1);
  return true;
}

bool parseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parseSeconds(std::string_view s, std::chrono::milliseconds& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v <= 0 || v > 86400) return false;
  // Rounds up so that a tiny positive timeout does not become zero: 0.0001 s is 0.1 ms and is
  // stored as 1 ms.
  out = std::chrono::milliseconds(static_cast<long long>(std::ceil(v * 1000)));
  return true;
}

}  // namespace

bool isUnixOnlyAddress(std::string_view address) {
  bool any = false;
  while (!address.empty()) {
    size_t end = address.find(';');
    std::string_view alt = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (alt.empty()) continue;
    if (alt.substr(0, 5) != "unix:") return false;
    any = true;
  }
  return any;
}

ModuleOptions parseOptions(int argc, const char** argv) {
  ModuleOptions o;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    std::string_view value;
    bool ok = false;
    if (arg == "debug") {
      o.debug = ok = true;
    } else if (arg == "ignore-lid") {
      o.ignoreLid = ok = true;
    } else if (valueOf(arg, "bus", value)) {
      // badBus is not cleared again, so a later valid bus= does not undo a refused one.
      if ((ok = isUnixOnlyAddress(value))) o.bus = value;
      else o.badBus = true;
    } else if (valueOf(arg, "max-tries", value)) {
      int n = 0;
      if ((ok = parseInt(value, n) && n >= 1)) o.maxTries = n;
    } else if (valueOf(arg, "id", value)) {
      if ((ok = value == "name" || value == "uid")) o.numericId = value == "uid";
    } else if (valueOf(arg, "timeout", value)) {
      std::chrono::milliseconds t{};
      if ((ok = parseSeconds(value, t))) o.timeout = t;
    }
    if (!ok) o.rejected.emplace_back(arg);
  }
  return o;
}

}  // namespace zvpam
