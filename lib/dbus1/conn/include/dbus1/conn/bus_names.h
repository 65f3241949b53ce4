// Values of the bus daemon's name requests.
#pragma once

#include <cstdint>

namespace dbus1 {

enum RequestNameFlags : uint32_t {
  NameFlagAllowReplacement = 1,
  NameFlagReplaceExisting = 2,
  NameFlagDoNotQueue = 4,
};

enum RequestNameReply : uint32_t {
  RequestNameReplyPrimaryOwner = 1,
  RequestNameReplyInQueue = 2,
  RequestNameReplyExists = 3,
  RequestNameReplyAlreadyOwner = 4,
};

enum ReleaseNameReply : uint32_t {
  ReleaseNameReplyReleased = 1,
  ReleaseNameReplyNonExistent = 2,
  ReleaseNameReplyNotOwner = 3,
};

}  // namespace dbus1
