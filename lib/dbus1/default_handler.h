// The handler a connection uses when none is given. Nothing is exported through it yet:
// every path resolves to an object without interfaces, so calls are answered with
// UnknownInterface (or UnknownMethod when the call names no interface).
#pragma once

#include "dbus1/handler.h"

namespace dbus1 {

class defaultHandler : public Handler {
 public:
  std::pair<std::shared_ptr<ServerObject>, bool> LookupObject(const ObjectPath& path) override;
};

// The fixed errors that dispatch answers with.
const Err& ErrMsgInvalidArg();        // org.freedesktop.DBus.Error.InvalidArgs
const Err& ErrMsgUnknownInterface();  // org.freedesktop.DBus.Error.UnknownInterface
const Err& ErrMsgUnknownMethod();     // org.freedesktop.DBus.Error.UnknownMethod

}  // namespace dbus1
