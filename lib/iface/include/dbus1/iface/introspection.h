// The introspection data of a declaration: what the server's Introspect answers for it.
//
//   dbus1::introspect::Interface data = dbus1::iface::InterfaceData<GreeterIface>();
//
// Methods, signals and properties in the order of D::Members; each argument with its name
// and the signature of its C++ type; a property's change rule as the annotation
// org.freedesktop.DBus.Property.EmitsChangedSignal when it is not "true".
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "dbus1/iface/decl.h"
#include "dbus1/introspect/introspect.h"

namespace dbus1::iface {

// "true", "invalidates", "const", "false".
const char* EmitsText(Emits e);
// "read", "write", "readwrite".
const char* AccessText(Access a);

namespace detail {

template <class T>
std::string signatureOf() {
  return typeOf<std::remove_cvref_t<T>>()->signature();
}

template <class D, class F, class... I, class... O>
void describe(introspect::Interface& out, const MethodDecl<D, F, TypeList<I...>, TypeList<O...>>& m) {
  introspect::Method im{std::string(m.name), {}, {}};
  std::size_t i = 0;
  ((im.Args.push_back({std::string(m.in[i++]), signatureOf<I>(), "in"})), ...);
  i = 0;
  ((im.Args.push_back({std::string(m.out[i++]), signatureOf<O>(), "out"})), ...);
  out.Methods.push_back(std::move(im));
}
template <class D, class... A>
void describe(introspect::Interface& out, const SignalDecl<D, A...>& s) {
  introspect::Signal is{std::string(s.name), {}, {}};
  std::size_t i = 0;
  ((is.Args.push_back({std::string(s.args[i++]), signatureOf<A>(), ""})), ...);
  out.Signals.push_back(std::move(is));
}
template <class D, class V, Emits E, class G, class S>
void describe(introspect::Interface& out, const PropertyDecl<D, V, E, G, S>& p) {
  introspect::Property ip{std::string(p.name), signatureOf<V>(), AccessText(p.access), {}};
  if (E != Emits::True) ip.Annotations.push_back({"org.freedesktop.DBus.Property.EmitsChangedSignal", EmitsText(E)});
  out.Properties.push_back(std::move(ip));
}
inline void describe(introspect::Interface&, const ErrorDecl&) {}

}  // namespace detail

template <Declaration D>
introspect::Interface InterfaceData() {
  introspect::Interface out;
  out.Name = std::string(D::Name);
  std::apply([&](const auto&... m) { (detail::describe(out, m), ...); }, D::Members);
  return out;
}

}  // namespace dbus1::iface
