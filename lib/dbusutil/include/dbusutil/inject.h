// Parameter types that the dispatcher fills at call time instead of taking a body value.
#pragma once

#include <type_traits>

#include "dbus1/export/export.h"
#include "dbus1/wire/message.h"

namespace dbusutil {

template <class A>
inline constexpr bool isInjected = std::is_same_v<A, dbus1::Sender> || std::is_same_v<A, dbus1::Message>;

}  // namespace dbusutil
