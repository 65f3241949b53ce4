/*
 * Keeps the table of exported objects and answers lookups from it, building a temporary object for
 * a path that has none. Exports change the table under the handler's lock, and an object's
 * interfaces under that object's own lock. Where both are held, the handler's is taken first, and
 * new code must keep that order. Lookups hand out shared pointers, so what they return outlives a
 * later removal from the table.
 */
#include "dbus1/export/default_handler.h"

#include <mutex>
#include <set>

#include "dbus1/base/immortal.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/bus_error.h"
#include "dbus1/wire/headers.h"

namespace dbus1 {

namespace {

Err busError(const char* name, const char* text) { return NewBusError(name, text); }

}  // namespace

std::pair<std::shared_ptr<Method>, bool> exportedIntf::LookupMethod(const std::string& name) {
  auto it = methods.find(name);
  if (it == methods.end()) return {nullptr, false};
  return {it->second, true};
}

std::pair<std::shared_ptr<Interface>, bool> exportedObj::LookupInterface(const std::string& name) {
  // With no interface name the object stands in as the interface, so the call goes on to
  // LookupMethod below.
  if (name.empty()) return {shared_from_this(), true};
  std::shared_lock<std::shared_mutex> lk(mu);
  auto it = interfaces.find(name);
  if (it == interfaces.end()) return {nullptr, false};
  return {it->second, true};
}

std::pair<std::shared_ptr<Method>, bool> exportedObj::LookupMethod(const std::string& name) {
  std::shared_lock<std::shared_mutex> lk(mu);
  // The map is ordered by interface name, so when two interfaces have the method, the one whose
  // name sorts first wins.
  for (const auto& [_, intf] : interfaces) {
    auto found = intf->LookupMethod(name);
    if (found.second) return found;
  }
  return {nullptr, false};
}

defaultHandler::defaultHandler() {
  // One method serves all paths, so it reads the path from the call's own header. It captures
  // `this`, which must outlive the method; the handler cannot be copied, so the pointer cannot end
  // up in a copy.
  auto introspect = MakeMethod([this](Message call) -> std::tuple<std::string, Err> {
    return {introspectChildren(headerPath(call, FieldPath)), Err()};
  });
  defaultIntf["org.freedesktop.DBus.Introspectable"] =
      std::make_shared<exportedIntf>(MethodMap{{"Introspect", introspect}}, true);
}

std::pair<std::shared_ptr<ServerObject>, bool> defaultHandler::LookupObject(const ObjectPath& path) {
  std::shared_lock<std::shared_mutex> lk(mu);
  if (auto it = objects.find(path); it != objects.end()) return {it->second, true};

  // A transient object: what the nearest exported path above shares with its subtree,
  // then the default interfaces. The root path is never searched.
  auto obj = std::make_shared<exportedObj>();
  // For "/a/b/c" this tries "/a/b", then "/a", and stops when the prefix is empty. The nearest
  // exported object ends the search even if it shares nothing with its subtree.
  std::string prefix = path.String();
  for (;;) {
    size_t cut = prefix.rfind('/');
    if (cut == std::string::npos) break;
    prefix.resize(cut);
    if (prefix.empty()) break;
    auto it = objects.find(ObjectPath(prefix));
    if (it == objects.end()) continue;
    std::shared_lock<std::shared_mutex> olk(it->second->mu);
    for (const auto& [name, intf] : it->second->interfaces)
      if (intf->includeSubtree) obj->interfaces[name] = intf;
    break;
  }
  // emplace leaves existing names alone, so a subtree interface takes precedence over a default
  // one of the same name. The new object needs no lock, as no other thread can see it yet.
  for (const auto& [name, intf] : defaultIntf) obj->interfaces.emplace(name, intf);
  return {obj, true};
}

Err defaultHandler::exportInterface(const ObjectPath& path, const std::string& name,
                                    std::shared_ptr<exportedIntf> intf) {
  if (!path.IsValid()) return Err::plain("dbus: Invalid path name: \"" + path.String() + "\"");
  std::unique_lock<std::shared_mutex> lk(mu);
  auto it = objects.find(path);
  if (!intf) {
    if (it == objects.end()) return {};
    // The inner block releases the object's lock before the erase, which may destroy the object
    // and its mutex with it.
    bool empty;
    {
      std::unique_lock<std::shared_mutex> olk(it->second->mu);
      it->second->interfaces.erase(name);
      empty = it->second->interfaces.empty();
    }
    if (empty) objects.erase(it);
    return {};
  }
  if (it == objects.end()) it = objects.emplace(path, std::make_shared<exportedObj>()).first;
  std::unique_lock<std::shared_mutex> olk(it->second->mu);
  // Replaces the pointer rather than the interface behind it, so a call that already looked up the
  // old one can finish with it.
  it->second->interfaces[name] = std::move(intf);
  return {};
}

std::string defaultHandler::introspectChildren(const ObjectPath& path) {
  // The trailing slash keeps "/a/bc" from counting as a child of "/a/b". The root already ends in
  // one.
  std::string prefix = path.String() == "/" ? "/" : path.String() + "/";
  std::set<std::string> children;
  {
    std::shared_lock<std::shared_mutex> lk(mu);
    for (const auto& [p, _] : objects) {
      const std::string& s = p.String();
      if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) continue;
      size_t end = s.find('/', prefix.size());
      // Takes just the next segment: below "/a", both "/a/b/c" and "/a/b/d" give "b", which the
      // set holds once.
      children.insert(s.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size()));
    }
  }
  std::string out = "<node>";
  for (const std::string& c : children) out += "\n\t<node name=\"" + c + "\"/>";
  out += "\n</node>";
  return out;
}

const Err& ErrMsgInvalidArg() {
  static const immortal<Err> e(busError("org.freedesktop.DBus.Error.InvalidArgs", "Invalid type / number of args"));
  return *e;
}
const Err& ErrMsgLimitsExceeded() {
  static const immortal<Err> e(busError("org.freedesktop.DBus.Error.LimitsExceeded", "No thread for the call"));
  return *e;
}
const Err& ErrMsgDescriptorsLost() {
  static const immortal<Err> e(busError("org.freedesktop.DBus.Error.LimitsExceeded",
                                        "The message's file descriptors did not fit: too many open files"));
  return *e;
}
const Err& ErrMsgUnknownInterface() {
  static const immortal<Err> e(
      busError("org.freedesktop.DBus.Error.UnknownInterface", "Object does not implement the interface"));
  return *e;
}
const Err& ErrMsgUnknownMethod() {
  static const immortal<Err> e(busError("org.freedesktop.DBus.Error.UnknownMethod", "Unknown / invalid method"));
  return *e;
}

}  // namespace dbus1
