/*
 * Answers the standard Properties and Introspectable calls for the interfaces added at one path.
 * The exported handlers lock a weak pointer to a shared State, whose map of interfaces is guarded
 * by a mutex. Get and Set look the property up there, copy it out and run the implementation's
 * accessors with the lock released. Adding or removing an interface changes both the connection's
 * exports and that map. A successful Set and an explicit Changed meet in announce, which turns the
 * property's rule into a PropertiesChanged signal or into nothing.
 */
#include "dbus1/iface/server.h"

#include <fmt/format.h>

#include "dbus1/prop/prop.h"
#include "dbus1/wire/variant.h"

namespace dbus1::iface {

// What the exported standard methods reach, held weakly by them.
struct Server::State {
  // Weak, so a handler still holding the state does not keep the connection alive; announce
  // answers ErrClosed once it is gone.
  std::weak_ptr<Conn> conn;
  ObjectPath path;
  mutable std::shared_mutex mu;
  std::map<std::string, Bound> interfaces;  // guarded by mu

  // The property, or the error to answer.
  std::pair<Prop, Err> find(const std::string& iface, const std::string& name) const {
    std::shared_lock lk(mu);
    auto it = interfaces.find(iface);
    if (it == interfaces.end()) return {{}, prop::ErrIfaceNotFound()};
    auto p = it->second.props.find(name);
    if (p == it->second.props.end()) return {{}, prop::ErrPropNotFound()};
    // Returned by copy: the accessors then run without mu, so an implementation may call back into
    // the server, and a concurrent Remove cannot invalidate the entry in use.
    return {p->second, {}};
  }

  std::pair<Variant, Err> get(const std::string& iface, const std::string& name) const {
    auto [p, err] = find(iface, name);
    if (err) return {Variant(), err};
    if (!p.get) return {Variant(), Err::plain(fmt::format("property {} can not be read", name))};
    auto [value, gerr] = p.get();
    if (gerr) return {Variant(), gerr};
    return {Variant(Signature::Unchecked(p.type->signature()), std::move(value)), {}};
  }

  std::pair<std::map<std::string, Variant>, Err> getAll(const std::string& iface) const {
    // Copied under the lock and read after it, for the same reason as in find. Write-only
    // properties are left out, while one failing getter fails the whole answer.
    std::vector<std::pair<std::string, Prop>> props;
    {
      std::shared_lock lk(mu);
      auto it = interfaces.find(iface);
      if (it == interfaces.end()) return {{}, prop::ErrIfaceNotFound()};
      props.assign(it->second.props.begin(), it->second.props.end());
    }
    std::map<std::string, Variant> out;
    for (auto& [name, p] : props) {
      if (!p.get) continue;
      auto [value, err] = p.get();
      if (err) return {{}, err};
      out.emplace(name, Variant(Signature::Unchecked(p.type->signature()), std::move(value)));
    }
    return {std::move(out), {}};
  }

  Err set(const std::string& iface, const std::string& name, const Variant& v) {
    auto [p, err] = find(iface, name);
    if (err) return err;
    if (!p.set) return Err::plain(fmt::format("property {} can not be written", name));
    // The signature is checked before anything is stored, so the setter only ever sees a value of
    // the declared type, which its fromValue relies on.
    if (v.signature().String() != p.type->signature()) return prop::ErrInvalidArg();
    Value slot = Value::zero(p.type);
    if (Err e = storeValue(p.type, slot, v.value())) return prop::ErrInvalidArg();
    // The setter's error ends the Set here, so a refused value is never announced.
    if (Err e = p.set(slot)) return e;
    return announce(iface, name, p);
  }

  // PropertiesChanged by the property's rule.
  Err announce(const std::string& iface, const std::string& name, const Prop& p) const {
    std::map<std::string, Variant> changed;
    std::vector<std::string> invalidated;
    switch (p.emits) {
      case Emits::True: {
        // A write-only property has no value to send, so nothing is announced and the call still
        // succeeds.
        if (!p.get) return {};
        // Read back through the getter instead of reusing the value just set: if a setter clamps
        // 150 to 100, the signal carries 100.
        auto [value, err] = p.get();
        if (err) return err;
        changed.emplace(name, Variant(Signature::Unchecked(p.type->signature()), std::move(value)));
        break;
      }
      case Emits::Invalidates:
        invalidated.push_back(name);
        break;
      case Emits::Const:
      case Emits::False:
        return {};
    }
    auto c = conn.lock();
    if (!c) return ErrClosed();
    return c->Emit(path, "org.freedesktop.DBus.Properties.PropertiesChanged", ::dbus1::Args(iface, changed, invalidated));
  }

  std::string introspect() const {
    introspect::Node node;
    std::shared_lock lk(mu);
    // Interfaces come out in name order, as the map keeps them, not in the order they were added.
    for (const auto& [name, b] : interfaces) node.Interfaces.push_back(b.data);
    node.Interfaces.push_back(prop::IntrospectData());
    return introspect::NewIntrospectable(node);
  }
};

namespace {

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";

// The connection holds these handlers, so they capture the state weakly and do not prolong its
// life. Each call locks it for its own duration; one arriving after the server is destroyed gets
// the error from gone.
MethodTable standardProperties(const std::weak_ptr<Server::State>& weak) {
  auto gone = [] { return Err::plain("the object is no longer served"); };
  return {
      {"Get", MakeMethod([weak, gone](std::string iface, std::string name) -> std::pair<Variant, Err> {
         auto st = weak.lock();
         if (!st) return {Variant(), gone()};
         return st->get(iface, name);
       })},
      {"GetAll", MakeMethod([weak, gone](std::string iface) -> std::pair<std::map<std::string, Variant>, Err> {
         auto st = weak.lock();
         if (!st) return {{}, gone()};
         return st->getAll(iface);
       })},
      {"Set", MakeMethod([weak, gone](std::string iface, std::string name, Variant v) -> Err {
         auto st = weak.lock();
         if (!st) return gone();
         return st->set(iface, name, v);
       })},
  };
}

}  // namespace

std::pair<std::unique_ptr<Server>, Err> Server::At(ConnPtr conn, ObjectPath path) {
  if (!conn) return {nullptr, Err::plain("iface: no connection")};
  if (!path.IsValid()) return {nullptr, Err::plain(fmt::format("iface: invalid object path \"{}\"", path.String()))};
  auto state = std::make_shared<State>();
  state->conn = conn;
  state->path = path;
  std::weak_ptr<State> weak = state;
  if (Err e = conn->ExportMethodTable(standardProperties(weak), path, kProperties)) return {nullptr, e};
  MethodTable introspectable{{"Introspect", MakeMethod([weak]() -> std::pair<std::string, Err> {
                                auto st = weak.lock();
                                if (!st) return {std::string(), Err::plain("the object is no longer served")};
                                return {st->introspect(), Err()};
                              })}};
  // Either both standard interfaces are exported or neither is, since no Server exists yet whose
  // destructor would withdraw the first.
  if (Err e = conn->ExportMethodTable(introspectable, path, kIntrospectable)) {
    (void)conn->Export(nullptr, path, kProperties);  // undoing: the export's own error is the one to report
    return {nullptr, e};
  }
  return {std::unique_ptr<Server>(new Server(std::move(conn), std::move(path), std::move(state))), Err()};
}

// The names are copied out under the lock so that the exports can be withdrawn without holding it.
// Exporting a null object under an interface name is how one is withdrawn.
Server::~Server() {
  std::vector<std::string> names;
  {
    std::unique_lock lk(state_->mu);
    for (const auto& [name, b] : state_->interfaces) names.push_back(name);
    state_->interfaces.clear();
  }
  // Teardown: an export that cannot be removed (the connection is closed) is gone anyway.
  for (const auto& n : names) (void)conn_->Export(nullptr, path_, n);
  (void)conn_->Export(nullptr, path_, kProperties);
  (void)conn_->Export(nullptr, path_, kIntrospectable);
}

Err Server::add(Bound bound) {
  std::string name = bound.data.Name;
  // Exported first, so a failed export leaves the map as it was, including an earlier interface of
  // the same name.
  if (Err e = conn_->ExportMethodTable(bound.methods, path_, name)) return e;
  std::unique_lock lk(state_->mu);
  state_->interfaces.insert_or_assign(name, std::move(bound));
  return {};
}

Err Server::remove(const std::string& iface) {
  {
    // Forgotten by Properties and Introspect first, then withdrawn from the connection; the lock
    // is not held during the export call. An unknown name erases nothing.
    std::unique_lock lk(state_->mu);
    state_->interfaces.erase(iface);
  }
  return conn_->Export(nullptr, path_, iface);
}

Err Server::emit(const std::string& name, const Value::List& values) { return conn_->Emit(path_, name, values); }

// Fails with prop::ErrIfaceNotFound if the property's interface has not been added here, or has
// been removed.
Err Server::changed(const std::string& iface, const std::string& prop) {
  auto [p, err] = state_->find(iface, prop);
  if (err) return err;
  return state_->announce(iface, prop, p);
}

std::string Server::Introspect() const { return state_->introspect(); }

}  // namespace dbus1::iface
