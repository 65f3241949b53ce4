// Values of the bus daemon's name requests.
#pragma once

#include <cstdint>
#include <string>

#include "dbus1/base/err.h"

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

// Conn::OwnName could not hold the name: another connection owns it (and the request was
// not to be queued), or this connection owns it already (`byUs`: a second handle would give
// back the first one's name). Tested with err.as<NameTakenError>().
class NameTakenError : public ErrorInfo {
 public:
  NameTakenError(std::string name, bool byUs) : name(std::move(name)), byUs(byUs) {}
  std::string message() const override {
    return "dbus: name " + name + (byUs ? " is owned by this connection already" : " is owned by another connection");
  }
  std::string name;
  bool byUs;
};

}  // namespace dbus1
