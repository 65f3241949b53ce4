// Property changes signalled by the program: EmitPropertyChanged, delayed emission,
// EmitPropertiesChanged, and DumpProperties.
#include <fmt/format.h>

#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "dbusutil/implementer_static.h"
#include "dbusutil/service.h"
#include "props.h"

namespace dbusutil {

using dbus1::Err;
using dbus1::Value;
using dbus1::Variant;

// Finds the three things a property change needs: the object for its path, the implementer's
// record for its queue, and the interface's static data for signatures and rules. The outputs may
// be partly set on error, so use them only on success.
Err Service::findExported(Implementer* v, const char* notExported, std::shared_ptr<ServerObject>& so,
                          std::shared_ptr<implementer>& impl, std::shared_ptr<const implementerStatic>& st) {
  so = GetServerObject(v);
  if (!so) return Err::plain(notExported);
  std::string iface = v->GetInterfaceName();
  impl = so->findImplementer(iface);
  st = getImplementerStatic(iface);
  if (!impl || !st) return errNoInterface(iface);
  return {};
}

namespace {

// The checks of a program-made change: a property of the interface, with its signature.
Err checkChange(const implementerStatic& st, const std::string& name, const Value& value, Variant* out) {
  auto sp = st.props.find(name);
  if (sp == st.props.end()) return Err::plain("property not found");
  // A value that cannot be given a signature gets the same error as one of the wrong type. No
  // conversion is tried: an int32 value (i) is refused for a property declared as uint32 (u).
  auto [v, err] = dbus1::MakeVariant(value);
  if (err) return Err::plain("property signature not equal");
  if (v.signature().String() != sp->second.signature) return Err::plain("property signature not equal");
  // out is written only on success, and is null when the caller wants just the check.
  if (out) *out = std::move(v);
  return {};
}

}  // namespace

Err Service::EmitPropertyChanged(Implementer* v, const std::string& propName, const Value& value) {
  std::shared_ptr<ServerObject> so;
  std::shared_ptr<implementer> impl;
  std::shared_ptr<const implementerStatic> st;
  if (Err e = findExported(v, "v is not exported", so, impl, st)) return e;
  // Checked before queueing too, so a wrong value is reported to the caller that made it and not
  // when the delay ends.
  if (Err e = checkChange(*st, propName, value, nullptr)) return e;
  propChanges& pc = impl->changes;
  // Held through the emission below, so changes of one implementer go out one after another and a
  // delay cannot begin halfway through one.
  std::lock_guard lk(pc.mu);
  if (pc.delayMode) {
    // The queue has one entry for each property, holding its latest value: setting Count to 1 and
    // then to 2 during a delay announces only 2.
    for (auto& item : pc.items) {
      if (item.name == propName) {
        item.value = value;
        return {};
      }
    }
    pc.items.push_back({propName, value});
    return {};
  }
  return emitByRule(*this, so->Path(), st->introspectInterface.Name, st->props.at(propName).emit, propName, value);
}

PropertyDelay Service::DelayEmitPropertyChanged(Implementer* v) {
  std::shared_ptr<ServerObject> so;
  std::shared_ptr<implementer> impl;
  std::shared_ptr<const implementerStatic> st;
  // The error is not passed on: the caller gets an empty PropertyDelay and no delay has begun.
  if (findExported(v, "v is not exported", so, impl, st)) return {};
  // Held until the returned function runs, so delays of one implementer take turns. A thread that
  // starts a second delay before ending its first waits on itself. The mutex mu must not be held
  // while waiting here, because the function that ends the earlier delay locks it before releasing
  // modeMu.
  impl->changes.modeMu.acquire();
  {
    std::lock_guard lk(impl->changes.mu);
    impl->changes.delayMode = true;
  }
  // The stop function works once; a second call finds nothing to do.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A delay may end after its service is gone: its queue is dropped then.
  return PropertyDelay([weak = weak_from_this(), so, impl, st, done]() -> Err {
    if (done->exchange(true)) return {};
    propChanges& pc = impl->changes;
    Err result;
    {
      // Held while the signal is sent, so a change made meanwhile waits and goes out after the
      // queued ones.
      std::lock_guard lk(pc.mu);
      std::map<std::string, Variant> changed;
      std::vector<std::string> invalidated;
      for (const auto& item : pc.items) {
        auto sp = st->props.find(item.name);
        if (sp == st->props.end()) continue;
        // Properties with any other change rule are left out of the signal. For the invalidates
        // rule only the name is sent, and the receiver has to read the new value itself.
        if (sp->second.emit == emitTrue) {
          // A value without a signature was refused when it was recorded (checkChange).
          auto [var, err] = dbus1::MakeVariant(item.value);
          if (!err) changed[item.name] = std::move(var);
        } else if (sp->second.emit == emitInvalidates) {
          invalidated.push_back(item.name);
        }
      }
      // The strong reference keeps the service alive while the signal is sent.
      auto self = weak.lock();
      if (!self) result = Err::plain("service is gone");
      else if (!changed.empty() || !invalidated.empty())
        result = emitPropertiesChanged(*self, so->Path(), st->introspectInterface.Name, changed, invalidated);
      // The queue is emptied even when sending failed, so these changes are not retried. Leaving
      // delay mode under the same lock makes the next change go out at once.
      pc.items.clear();
      pc.delayMode = false;
    }
    // Released last, so the next waiting delay starts with an empty queue.
    pc.modeMu.release();
    return result;
  });
}

// Sends at once, even during a delay, and does not consult the change rules of the properties: the
// caller decides which go out with a value and which only by name.
Err Service::EmitPropertiesChanged(Implementer* v, const std::map<std::string, Value>& values,
                                   const std::vector<std::string>& invalidated) {
  std::shared_ptr<ServerObject> so;
  std::shared_ptr<implementer> impl;
  std::shared_ptr<const implementerStatic> st;
  if (Err e = findExported(v, "v is not exported", so, impl, st)) return e;
  std::map<std::string, Variant> changed;
  // All or nothing: one refused property returns before anything is sent. The entry made by
  // changed[name] is then discarded with the map.
  for (const auto& [name, value] : values)
    if (Err e = checkChange(*st, name, value, &changed[name])) return e;
  for (const auto& name : invalidated) {
    if (values.count(name)) return Err::plain("property appears in both propValMap and invalidateProps");
    if (!st->props.count(name)) return Err::plain("property not found");
  }
  // Reached with both collections empty as well, unlike the end of a delay, which sends nothing
  // when there is nothing to report.
  return emitPropertiesChanged(*this, so->Path(), st->introspectInterface.Name, changed, invalidated);
}

std::pair<std::string, Err> Service::DumpProperties(Implementer* v) {
  std::shared_ptr<ServerObject> so;
  std::shared_ptr<implementer> impl;
  std::shared_ptr<const implementerStatic> st;
  if (Err e = findExported(v, "not exported", so, impl, st)) return {"", e};
  std::string out;
  // Property values are not read, so no value lock is taken. The address printed for valueMu shows
  // which properties share a mutex.
  for (const auto& [name, fp] : impl->props) {
    auto sp = st->props.find(name);
    if (sp == st->props.end()) continue;
    out += fmt::format("property name: {}\nvalueMu: {}\nsignature: {}\naccess: {}\nemit: {}\n\n", name,
                       fmt::ptr(fp->valueMu), sp->second.signature, accessTypeString(sp->second.access),
                       emitTypeString(sp->second.emit));
  }
  return {out, {}};
}

}  // namespace dbusutil
