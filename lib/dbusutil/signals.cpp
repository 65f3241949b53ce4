// Emitting a declared signal of an exported implementer.
#include <fmt/format.h>

#include "dbus1/wire/signature.h"
#include "dbusutil/implementer_static.h"
#include "dbusutil/service.h"
#include "props.h"

namespace dbusutil {

using dbus1::Err;

Err Service::Emit(Implementer* v, const std::string& signalName, const dbus1::Value::List& values) {
  auto so = GetServerObject(v);
  if (!so) return Err::plain("v is not exported");
  std::string iface = v->GetInterfaceName();
  auto st = getImplementerStatic(iface);
  if (!st) return errNoInterface(iface);
  const dbus1::introspect::Signal* sig = nullptr;
  // Looks only at signals declared by the interface, so an undeclared name is refused and never
  // reaches the bus.
  for (const auto& s : st->introspectInterface.Signals) {
    if (s.Name == signalName) {
      sig = &s;
      break;
    }
  }
  if (!sig) return Err::plain("not found signal");
  // Must come before the loop, which uses the same index for values and Args.
  if (values.size() != sig->Args.size()) return Err::plain("signal args length not equal");
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value is compared on its own, so the error can name the argument: for a signal declared
    // with s and u, a string and an int32 fail at arg[1].
    auto [own, err] = dbus1::SignatureOfValues(&values[i], 1);
    const std::string got = err ? std::string() : own.String();  // none: never a match
    if (got != sig->Args[i].Type) return Err::plain(fmt::format("signal arg[{}] type not match", i));
  }
  return conn_->Emit(so->Path(), iface + "." + signalName, values);
}

}  // namespace dbusutil
