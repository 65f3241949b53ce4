// The device object's two status signals, declared once with their argument types: the
// bus description (ifc.cpp) declares them and the handlers emit them by these.
#pragma once

#include <cstdint>
#include <string>

#include "dbusutil/decl.h"

namespace zv {

// The user id, the status code and its message.
using StatusSignal = dbusutil::SignalDecl<std::string, int32_t, std::string>;
inline constexpr StatusSignal EnrollStatus{"EnrollStatus", {"id", "code", "msg"}};
inline constexpr StatusSignal VerifyStatus{"VerifyStatus", {"id", "code", "msg"}};

}  // namespace zv
