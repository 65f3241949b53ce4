// Who called: the caller's unique bus name and whether it lets the call wait for a person
// to authenticate; and which user ids are a user's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dbus1/wire/message.h"

namespace zv {

struct Caller {
  std::string name;          // unique bus name; empty on a connection without a bus
  bool interactive = false;  // the call carried ALLOW_INTERACTIVE_AUTHORIZATION
};

// The caller of an incoming method call.
Caller callerOf(const dbus1::Message& call);

// The system's user database, as the rules below ask it.
struct UserDb {
  std::function<std::optional<uint32_t>(const std::string& name)> uidOfName;
  std::function<std::optional<std::string>(uint32_t uid)> nameOfUid;
  // getpwnam_r / getpwuid_r.
  static UserDb system();
};

// Whether `id` names the user `uid` called `userName`: its name, or its uid in decimal.
// An id that is a user's name is that user, also when it is all digits and equals another
// user's uid: the store keeps fingers under the id as given, and a name is what the login
// stack passes.
bool isOwnId(const UserDb& users, uint32_t uid, const std::string& userName, const std::string& id);

}  // namespace zv
