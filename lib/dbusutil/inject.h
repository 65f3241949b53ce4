// Parameter types that the dispatcher fills at call time instead of taking a body value.
#pragma once

#include <type_traits>

namespace dbusutil {

template <class A>
inline constexpr bool isInjected = false;

}  // namespace dbusutil
