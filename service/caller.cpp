/*
 * Reads the caller out of a message and settles whether an id belongs to a user. isOwnId takes its
 * lookups from a UserDb, so the system database can be replaced by other functions.
 */
#include "caller.h"

#include <pwd.h>

#include <vector>

namespace zv {

Caller callerOf(const dbus1::Message& call) {
  Caller c;
  if (auto sender = call.Headers.text(dbus1::FieldSender)) c.name = std::string(*sender);
  c.interactive = (call.Flags & dbus1::FlagAllowInteractiveAuthorization) != 0;
  return c;
}

namespace {

// getpw*_r with a buffer that grows while it is too small.
template <class Lookup>
std::optional<passwd> lookUp(std::vector<char>& buf, Lookup lookup) {
  buf.resize(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = lookup(&pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 1024 up to 1048576 bytes; ERANGE at that size ends as "not found",
    // like any other error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The strings in pw point into buf, which is why the caller owns buf and must copy them before
    // it goes.
    return pw;
  }
}

}  // namespace

UserDb UserDb::system() {
  return UserDb{
      [](const std::string& name) -> std::optional<uint32_t> {
        std::vector<char> buf;
        auto pw = lookUp(buf, [&](passwd* p, char* b, size_t n, passwd** r) { return getpwnam_r(name.c_str(), p, b, n, r); });
        if (!pw) return std::nullopt;
        return pw->pw_uid;
      },
      [](uint32_t uid) -> std::optional<std::string> {
        std::vector<char> buf;
        auto pw = lookUp(buf, [&](passwd* p, char* b, size_t n, passwd** r) { return getpwuid_r(uid, p, b, n, r); });
        if (!pw || pw->pw_name == nullptr) return std::nullopt;
        return std::string(pw->pw_name);
      },
  };
}

bool isOwnId(const UserDb& users, uint32_t uid, const std::string& userName, const std::string& id) {
  if (id.empty()) return false;
  if (id == userName) return true;
  // A name first: "1000" that is the name of uid 1001 is that user's, not uid 1000's.
  if (auto named = users.uidOfName(id)) return *named == uid;
  // Reached only when no user is named id. The match is on exact text: for uid 1000, "1000"
  // matches and "01000" does not.
  return id == std::to_string(uid);
}

}  // namespace zv
