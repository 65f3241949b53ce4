/*
 * Checks received values against their declared types and waits for signals, reporting a type
 * mismatch, a timeout and an ended subscription as separate errors.
 */
#include "dbus1/iface/proxy.h"

#include <fmt/format.h>

namespace dbus1::iface::detail {

Err mismatch(Err storeErr) {
  if (!storeErr) return {};
  return Err::make<TypeMismatchError>(storeErr.message());
}

// Signatures must match exactly, with no number conversion: a variant of "i" for a declared "u" is
// refused before the store.
Err storeVariant(const Type* t, Value& slot, const Variant& v) {
  if (v.signature().String() != t->signature())
    return Err::plain(fmt::format("iface: a value of signature \"{}\" where \"{}\" was declared", v.signature().String(),
                                  t->signature()));
  return storeValue(t, slot, v.value());
}

Err errSubscriptionEnded() { return Err::plain("iface: the subscription has ended"); }

std::pair<Signal, Err> nextSignal(const Subscription& sub, Deadline deadline, const std::string& what) {
  if (!sub) return {Signal{}, errSubscriptionEnded()};
  std::optional<Signal> s;
  SelectResult r = SelectUntil({sub.Signals().Recv(s)}, deadline);
  // A negative index means no case was ready by the deadline.
  if (r.index < 0) return {Signal{}, errTimeout(what)};
  if (!r.ok || !s) return {Signal{}, errSubscriptionEnded()};
  return {std::move(*s), {}};
}

}  // namespace dbus1::iface::detail
