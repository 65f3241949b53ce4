/*
 * Turns a bus address into an open transport. getTransport walks the alternatives between
 * semicolons, looks up the name before the colon in the table from transports(), and hands the
 * text after it to that constructor as keys. The bus address functions read the environment
 * through TrustedEnv, and getKey picks one value out of a key list.
 */
#include "dbus1/base/immortal.h"
#include "dbus1/transport/privilege.h"
#include "dbus1/transport/transport.h"

namespace dbus1 {

const std::map<std::string, transportCtor, std::less<>>& transports() {
  using Table = std::map<std::string, transportCtor, std::less<>>;
  static const immortal<Table> table(Table{
      {"unix", [](std::string_view k, Deadline d) { return newUnixTransport(k, d); }},
      {"tcp", [](std::string_view k, Deadline d) { return newTcpTransport(k, d); }},
      {"nonce-tcp", [](std::string_view k, Deadline d) { return newNonceTcpTransport(k, d); }},
  });
  return *table;
}

std::string getSystemBusPlatformAddress() {
  return TrustedEnv("DBUS_SYSTEM_BUS_ADDRESS").value_or(kSystemBusDefaultAddress);
}

std::pair<std::string, Err> getSessionBusAddress() {
  // Checked first so that the error names the real cause; TrustedEnv gives none here too, and the
  // message would then say the variable is not set.
  if (RunsPrivileged())
    return {{}, Err::plain("dbus: no session bus in a privileged process (DBUS_SESSION_BUS_ADDRESS is not read)")};
  std::optional<std::string> a = TrustedEnv("DBUS_SESSION_BUS_ADDRESS");
  if (!a) return {{}, Err::plain("dbus: DBUS_SESSION_BUS_ADDRESS is not set")};
  return {*a, {}};
}

transportResult getTransport(std::string_view address, Deadline deadline) {
  Err last;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return {nullptr, errTimeout("connect")};
    size_t semi = address.find(';');
    // For "unix:path=/a;tcp:host=b" the first pass takes "unix:path=/a", which splits at its first
    // colon into the name unix and the keys path=/a.
    std::string_view alt = address.substr(0, semi);
    size_t colon = alt.find(':');
    if (colon == std::string_view::npos) {
      last = Err::plain("dbus: invalid bus address (no transport)");
    } else {
      auto it = transports().find(alt.substr(0, colon));
      if (it == transports().end()) {
        last = Err::plain("dbus: invalid bus address (invalid or unsupported transport)");
      } else {
        transportResult r = it->second(alt.substr(colon + 1), deadline);
        if (!r.second) return r;
        last = r.second;
      }
    }
    if (semi == std::string_view::npos) break;
    address.remove_prefix(semi + 1);
  }
  return {nullptr, last};
}

std::string getKey(std::string_view keys, std::string_view key) {
  for (;;) {
    size_t comma = keys.find(',');
    std::string_view item = keys.substr(0, comma);
    size_t eq = item.find('=');
    // The first match wins, and only the first equals sign splits: key a in "a=b=c" has the value
    // b=c.
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return std::string(item.substr(eq + 1));
    if (comma == std::string_view::npos) return {};
    keys.remove_prefix(comma + 1);
  }
}

}  // namespace dbus1
