// The properties interface of a ServerObject ("Get", "GetAll", "Set"), property callbacks,
// and the change steps.
#include "props.h"

#include <fmt/format.h>

#include "dbus1/prop/prop.h"
#include "dbus1/wire/bus_error.h"
#include "dbus1/wire/quote.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/store.h"
#include "dbus1/wire/variant.h"
#include "dbusutil/implementer_static.h"
#include "dbusutil/server_object.h"
#include "dbusutil/service.h"

namespace dbusutil {

using dbus1::Err;
using dbus1::Value;
using dbus1::Variant;

Err propertyError(const Err& err) { return dbus1::BusErrorOf(err, dbus1::kErrorFailed); }

Err failed(const std::string& text) { return dbus1::NewBusError(std::string(dbus1::kErrorFailed), text); }

Err errNoInterface(const std::string& iface) {
  return Err::plain(fmt::format("no description of interface {}", dbus1::quote(iface)));
}

// Without a valueMu the read takes no lock. With one, GetValue runs while it is held shared, so a
// custom property must not lock the same mutex again.
std::pair<Value, Err> readProp(implementer& impl, fieldProp& fp) {
  std::shared_lock<std::shared_mutex> lk;
  if (fp.valueMu) lk = std::shared_lock(*fp.valueMu);
  if (fp.property) {
    auto [v, e] = fp.property->GetValue();
    if (e) return {Value(), e};
    return {std::move(v), {}};
  }
  return {fp.member->get(*impl.core), {}};
}

namespace {

// The value's own signature, or "" when it has none.
std::string signatureOf(const Value& v) {
  auto [sig, err] = dbus1::SignatureOfValues(&v, 1);
  return err ? std::string() : sig.String();
}

// Runs f while cbMu is held, so f should only copy or store callbacks. The bus methods copy a
// callback out here and call it afterwards, which lets a callback register others on the same
// property without deadlock.
template <class F>
void withCallbacks(fieldProp& fp, F f) {
  std::lock_guard lk(fp.cbMu);
  f(fp);
}

}  // namespace

// ---- change steps -----------------------------------------------------------------------

Err emitPropertiesChanged(Service& service, const dbus1::ObjectPath& path, const std::string& iface,
                          const std::map<std::string, Variant>& changed, const std::vector<std::string>& invalidated) {
  return service.Conn()->Emit(path, "org.freedesktop.DBus.Properties.PropertiesChanged",
                    {dbus1::toValue(iface), dbus1::toValue(changed), dbus1::toValue(invalidated)});
}

// An emit value outside the three rules sends nothing and counts as success, like emitFalse.
Err emitByRule(Service& service, const dbus1::ObjectPath& path, const std::string& iface, emitType emit,
               const std::string& name, const Value& value) {
  switch (emit) {
    case emitTrue: {
      auto [v, err] = dbus1::MakeVariant(value);
      if (err) return err;
      return emitPropertiesChanged(service, path, iface, {{name, v}}, {});
    }
    case emitInvalidates:
      return emitPropertiesChanged(service, path, iface, {}, {name});
    case emitFalse:
      break;
  }
  return {};
}

// Must be called without the property's valueMu held, because a changed callback may read the
// property again. An unknown name is ignored. The interface name is asked for once, so the
// callbacks and the signal carry the same one even if it changes in between.
void propertyChanged(Service& service, implementer& impl, const std::string& name, const Value& value) {
  auto it = impl.props.find(name);
  if (it == impl.props.end()) return;
  std::string iface = impl.core->GetInterfaceName();
  std::vector<PropertyChangedCallback> cbs;
  // The list is copied, so the callbacks run unlocked and in the order they were connected. One
  // that is connected during the run first sees the next change.
  withCallbacks(*it->second, [&](fieldProp& fp) { cbs = fp.changedCbs; });
  PropertyChanged change{{impl.path, iface, name}, value};
  for (const auto& cb : cbs) cb(change);

  auto st = service.getImplementerStatic(iface);
  if (!st) return;
  auto sp = st->props.find(name);
  if (sp == st->props.end()) return;
  (void)emitByRule(service, impl.path, iface, sp->second.emit, name, value);
}

// ---- the bus methods --------------------------------------------------------------------

std::pair<Variant, Err> ServerObject::propGet(const std::string& sender, const std::string& iface,
                                              const std::string& name) {
  service_->DelayAutoQuit();
  auto impl = findImplementer(iface);
  auto st = impl ? service_->getImplementerStatic(iface) : nullptr;
  if (!impl || !st) return {Variant(), dbus1::prop::ErrIfaceNotFound()};
  auto it = impl->props.find(name);
  auto sp = st->props.find(name);
  if (it == impl->props.end() || sp == st->props.end()) return {Variant(), dbus1::prop::ErrPropNotFound()};
  const fieldPropStatic& rule = sp->second;
  // The access values are tested as bits: a read-write property passes both this test and the one
  // for accessWrite in propSet.
  if (!(rule.access & accessRead)) return {Variant(), failed("property can not be read")};

  PropertyReadCallback cb;
  withCallbacks(*it->second, [&](fieldProp& fp) { cb = fp.readCb; });
  // Runs before the value is read and without valueMu, so the callback can bring the property up
  // to date first. Its error becomes the answer and the value is not read.
  if (cb) {
    PropertyRead r;
    r.Info = {path_, iface, name};
    r.Sender = sender;
    r.service = service_;
    if (Err e = cb(r)) return {Variant(), e};
  }
  auto [value, err] = readProp(*impl, *it->second);
  if (err) return {Variant(), err};
  // A value of another type would go out under a signature it does not match.
  if (signatureOf(value) != rule.signature) return {Variant(), failed("property value signature not equal")};
  // The signature needs no further check, as the comparison above has just shown that it is the
  // value's own.
  return {Variant(dbus1::Signature::Unchecked(rule.signature), std::move(value)), {}};
}

// Follows the steps of propGet for each property, but leaves out one that cannot be read, whose
// callback or read fails, or whose value has the wrong signature. One bad property thus does not
// cost the caller the others; only an unknown interface is an error.
std::pair<std::map<std::string, Variant>, Err> ServerObject::propGetAll(const std::string& sender,
                                                                        const std::string& iface) {
  service_->DelayAutoQuit();
  auto impl = findImplementer(iface);
  auto st = impl ? service_->getImplementerStatic(iface) : nullptr;
  if (!impl || !st) return {{}, dbus1::prop::ErrIfaceNotFound()};
  std::map<std::string, Variant> out;
  for (auto& [name, fp] : impl->props) {
    auto sp = st->props.find(name);
    if (sp == st->props.end() || !(sp->second.access & accessRead)) continue;
    PropertyReadCallback cb;
    withCallbacks(*fp, [&](fieldProp& f) { cb = f.readCb; });
    if (cb) {
      PropertyRead r;
      r.Info = {path_, iface, name};
      r.Sender = sender;
      r.service = service_;
      if (cb(r)) continue;
    }
    auto [value, err] = readProp(*impl, *fp);
    if (err || signatureOf(value) != sp->second.signature) continue;
    out.emplace(name, Variant(dbus1::Signature::Unchecked(sp->second.signature), std::move(value)));
  }
  return {std::move(out), {}};
}

// Checks access and signature first, then asks the write callback, then stores, and announces the
// change last. A failure at any of these steps returns before the announcement.
Err ServerObject::propSet(const std::string& sender, const std::string& iface, const std::string& name,
                          const Variant& variant) {
  service_->DelayAutoQuit();
  auto impl = findImplementer(iface);
  auto st = impl ? service_->getImplementerStatic(iface) : nullptr;
  if (!impl || !st) return dbus1::prop::ErrIfaceNotFound();
  auto it = impl->props.find(name);
  auto sp = st->props.find(name);
  if (it == impl->props.end() || sp == st->props.end()) return dbus1::prop::ErrPropNotFound();
  const fieldPropStatic& rule = sp->second;
  fieldProp& fp = *it->second;
  if (!(rule.access & accessWrite)) return failed("property can not be written");
  if (variant.signature().String() != rule.signature) return dbus1::prop::ErrInvalidArg();

  Value newValue = variant.value();
  // A value that contains a struct is rebuilt as the declared type, so the write callback and the
  // property get that type and not the form in which it arrived.
  if (rule.hasStruct) {
    Value slot = Value::zero(rule.rType);
    if (Err e = dbus1::storeValue(rule.rType, slot, newValue)) return failed(e.message());
    newValue = std::move(slot);
  }

  PropertyWriteCallback cb;
  withCallbacks(fp, [&](fieldProp& f) { cb = f.writeCb; });
  // The callback sees the new value while the property still holds the old one, and an error from
  // it refuses the write.
  if (cb) {
    PropertyWrite w;
    w.Info = {path_, iface, name};
    w.Sender = sender;
    w.service = service_;
    w.Value = newValue;
    if (Err e = cb(w)) return e;
  }

  // The block ends the exclusive lock before propertyChanged runs. Reading, comparing and writing
  // a member under one lock keeps another Set from slipping in between.
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> lk;
    if (fp.valueMu) lk = std::unique_lock(*fp.valueMu);
    if (fp.property) {
      // A custom property decides for itself whether it changed; its answer alone determines
      // whether callbacks and signal follow.
      auto [c, e] = fp.property->SetValue(newValue);
      if (e) return e;
      changed = c;
    } else {
      Value current = fp.member->get(*impl->core);
      Value converted = newValue;
      if (newValue.type() != current.type()) {
        // Only a value of the member's signature converts (a type differing by name).
        converted = Value::zero(current.type());
        // The order of the tests matters: storeValue runs only for a non-empty value whose
        // signature equals the member's, and an error from it also ends in the failure below.
        if (newValue.empty() || signatureOf(newValue) != signatureOf(current) ||
            dbus1::storeValue(current.type(), converted, newValue))
          return failed("type not convertible");
      }
      // Setting the value already held succeeds without a write, a callback or a signal: Set to 5
      // on a member holding 5 stops here with changed still false.
      if (!(converted == current)) {
        fp.member->set(*impl->core, converted);
        changed = true;
      }
    }
  }
  if (changed) propertyChanged(*service_, *impl, name, newValue);
  return {};
}

// ---- callbacks --------------------------------------------------------------------------

namespace {

// The function f runs under the property's cbMu, so replacing a callback cannot collide with a bus
// method copying it.
Err withProp(const std::shared_ptr<implementer>& impl, const std::string& name,
             const std::function<void(fieldProp&)>& f) {
  if (!impl) return Err::plain("not exported");
  auto it = impl->props.find(name);
  if (it == impl->props.end()) return Err::plain("property not found");
  withCallbacks(*it->second, f);
  return {};
}

}  // namespace

// Here and in the two setters below, v serves only for the interface name it answers now; the
// record is found by that name, not by the address of v. A null v gives "not exported".
Err ServerObject::SetReadCallback(Implementer* v, const std::string& propName, PropertyReadCallback cb) {
  return withProp(v ? findImplementer(v->GetInterfaceName()) : nullptr, propName,
                  [&](fieldProp& fp) { fp.readCb = std::move(cb); });
}

Err ServerObject::SetWriteCallback(Implementer* v, const std::string& propName, PropertyWriteCallback cb) {
  return withProp(v ? findImplementer(v->GetInterfaceName()) : nullptr, propName,
                  [&](fieldProp& fp) { fp.writeCb = std::move(cb); });
}

// The callback must be callable, since propertyChanged calls each one without testing it, unlike
// the read and write callbacks.
Err ServerObject::ConnectChanged(Implementer* v, const std::string& propName, PropertyChangedCallback cb) {
  return withProp(v ? findImplementer(v->GetInterfaceName()) : nullptr, propName,
                  [&](fieldProp& fp) { fp.changedCbs.push_back(std::move(cb)); });
}

}  // namespace dbusutil
