// Signals and properties declared once with their types, for the typed forms of describe<T>
// and of Service::Emit / EmitPropertyChanged:
//
//   inline constexpr dbusutil::SignalDecl<std::string, int32_t, std::string> EnrollStatus{
//       "EnrollStatus", {"id", "code", "msg"}};
//   inline constexpr dbusutil::PropertyDecl<int32_t> Level{"Level"};
//
//   describe<T>("T").signal(EnrollStatus).property(Level, &T::Level, {Access::ReadWrite})
//   srv->Emit(obj, EnrollStatus, id, 3, "msg");   // another type or count does not compile
//   srv->EmitPropertyChanged(obj, Level, 5);
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/value.h"

namespace dbusutil {

template <class... A>
struct SignalDecl {
  std::string_view name;
  std::array<std::string_view, sizeof...(A)> args;  // the argument names, in order
};

// The value's type, for plain members: the member's type or X of a std::atomic<X>. A
// custom property (Property) reports its own type when the first object is exported.
template <class V>
struct PropertyDecl {
  std::string_view name;
};

enum class Access { Read = 1, Write = 2, ReadWrite = 3 };
enum class EmitRule { False = 0, True = 1, Invalidates = 2 };

// A property's rules in the typed form (the defaults are those of an unannotated field).
struct PropertyRules {
  Access access = Access::Read;
  EmitRule emit = EmitRule::True;
};

// The names of a method's bus arguments and of its results; their counts must be the
// method's (checked when the description is compiled).
template <std::size_t N>
struct InNames {
  std::array<std::string_view, N> names;
};
template <std::size_t N>
struct OutNames {
  std::array<std::string_view, N> names;
};
template <class... S>
  requires(std::convertible_to<S, std::string_view> && ...)
constexpr InNames<sizeof...(S)> in(S... names) {
  return {{std::string_view(names)...}};
}
template <class... S>
  requires(std::convertible_to<S, std::string_view> && ...)
constexpr OutNames<sizeof...(S)> out(S... names) {
  return {{std::string_view(names)...}};
}

namespace detail {

// An argument `X` given for a declared `A`: the same type, or for a type that is not a
// number something that converts to it (a text for a std::string). Numbers never convert:
// a long for an int32_t, an int for a bool are refused.
template <class X, class A>
concept passesAs = std::same_as<std::remove_cvref_t<X>, A> ||
                   (!std::is_arithmetic_v<A> && !std::is_enum_v<A> &&
                    !std::is_arithmetic_v<std::remove_cvref_t<X>> && std::convertible_to<X, A>);

}  // namespace detail

// The values of one emission of `signal`, each of its declared type (for code that sends
// signals through a route of its own; Service::Emit takes the arguments directly).
template <class... A, class... X>
  requires(sizeof...(A) == sizeof...(X) && (detail::passesAs<X, A> && ...))
dbus1::Value::List signalValues(const SignalDecl<A...>&, X&&... args) {
  return dbus1::Value::List{dbus1::toValue(A(std::forward<X>(args)))...};
}

}  // namespace dbusutil
