// The device service's fixed error values, the path-component rule for ids and finger
// names, and the texts of failing file operations.
#pragma once

#include <string>
#include <string_view>

#include "dbus1/base/err.h"

namespace zv {

// Never destroyed: a handler may still fail a call with one while the process exits.
extern const dbus1::Err& errTypeArgs;       // "invalid arguments"
extern const dbus1::Err& errTypeAbnormal;   // "device abnormal"
extern const dbus1::Err& errTypeClaimed;    // "device has been claimed"
extern const dbus1::Err& errTypeUnClaimed;  // "device not claimed"
// Enroll or Verify when the process has no thread left for the handler.
extern const dbus1::Err& errNoThread;       // "no thread for the operation"

// True when `name` can stand as one component of a file path: not empty, no "/", no NUL
// byte (a C path would end there), and neither "." nor "..".
bool isPathComponent(std::string_view name);

// "<op> <path>: <system description in lower case>", e.g.
// "open /var/lib/x: no such file or directory".
dbus1::Err pathError(std::string_view op, const std::string& path, int errnum);
// "<op> <from> <to>: <description>", for operations on two paths (rename).
dbus1::Err linkError(std::string_view op, const std::string& from, const std::string& to, int errnum);

}  // namespace zv
