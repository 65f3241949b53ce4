/*
 * Puts the implementers of one path on the bus connection, takes them off again and describes them
 * to introspecting callers. Export adds one method table per implementer, then Introspect and the
 * Properties methods, whose calls go to propGet, propGetAll and propSet with errors mapped by
 * propertyError. The service's objMap_ and implObjMap_ record what is exported; they are shared by
 * all objects of the service and used here under its mu_. StopExport relies on the names Export
 * kept in exported_.
 */
#include "dbusutil/server_object.h"

#include <fmt/format.h>

#include "dbus1/base/immortal.h"
#include "dbus1/introspect/introspect.h"
#include "dbus1/prop/prop.h"
#include "dbusutil/implementer_static.h"
#include "dbusutil/service.h"
#include "implementer_record.h"
#include "props.h"
#include "strv/strv.h"

namespace dbusutil {

using dbus1::Err;

namespace {

const char* const kIntrospectable = "org.freedesktop.DBus.Introspectable";
const char* const kProperties = "org.freedesktop.DBus.Properties";

// Only a description for introspect to list; Export adds no method table for this interface.
const dbus1::introspect::Interface& peerIntrospectData() {
  using dbus1::introspect::Arg;
  using dbus1::introspect::Method;
  static const dbus1::immortal<dbus1::introspect::Interface> data(dbus1::introspect::Interface{
      "org.freedesktop.DBus.Peer",
      {Method{"Ping", {}, {}}, Method{"GetMachineId", {Arg{"machine_uuid", "s", "out"}}, {}}},
      {},
      {},
      {},
  });
  return *data;
}

}  // namespace

ServerObject::ServerObject(Key, Service* service, dbus1::ObjectPath path,
                           std::vector<std::shared_ptr<implementer>> impls)
    : service_(service), path_(std::move(path)), implementers_(std::move(impls)) {}

ServerObject::~ServerObject() = default;

// Asks each implementer for its name on every call, so one whose name has changed is found under
// the new name only.
std::shared_ptr<implementer> ServerObject::findImplementer(const std::string& iface) const {
  for (const auto& impl : implementers_)
    if (impl->core->GetInterfaceName() == iface) return impl;
  return nullptr;
}

// The service's lock is held exclusively to the end, so nothing called from here, including an
// implementer's GetInterfaceName and the bind functions, may take it again.
Err ServerObject::Export() {
  dbus1::Conn& conn = *service_->conn_;
  std::unique_lock lk(service_->mu_);
  if (service_->objMap_.count(path_)) return Err::plain("server object is exported");
  auto self = shared_from_this();
  for (const auto& impl : implementers_) {
    // The map is keyed by address, so one implementer can be exported at only one path at a time.
    if (service_->implObjMap_.count(impl->core)) return Err::plain("implementer is exported");
    dbus1::MethodTable table;
    for (const MethodInfo& m : impl->info->methods) table.emplace(m.name, m.bind(*impl->core));
    std::string iface = impl->core->GetInterfaceName();
    if (Err e = conn.ExportMethodTable(table, path_, iface)) return e;
    service_->implObjMap_[impl->core] = self;
    exported_.emplace_back(impl->core, std::move(iface));
  }

  // The method tables hold the object weakly, so they do not keep it alive. Each call locks the
  // pointer first, which keeps the object in place until that call has finished.
  std::weak_ptr<ServerObject> weak = self;
  dbus1::MethodTable introspectable;
  introspectable.emplace("Introspect", dbus1::MakeMethod([weak]() -> std::pair<std::string, Err> {
                           auto so = weak.lock();
                           if (!so) return {"", Err()};
                           return {so->introspect(), Err()};
                         }));
  if (Err e = conn.ExportMethodTable(introspectable, path_, kIntrospectable)) return e;

  dbus1::MethodTable properties;
  properties.emplace(
      "Get", dbus1::MakeMethod([weak](dbus1::Sender sender, std::string iface,
                             std::string name) -> std::pair<dbus1::Variant, Err> {
        auto so = weak.lock();
        if (!so) return {dbus1::Variant(), dbus1::prop::ErrIfaceNotFound()};
        auto [v, err] = so->propGet(sender, iface, name);
        return {std::move(v), propertyError(err)};
      }));
  properties.emplace(
      "GetAll", dbus1::MakeMethod([weak](dbus1::Sender sender,
                                std::string iface) -> std::pair<std::map<std::string, dbus1::Variant>, Err> {
        auto so = weak.lock();
        if (!so) return {{}, dbus1::prop::ErrIfaceNotFound()};
        auto [v, err] = so->propGetAll(sender, iface);
        return {std::move(v), propertyError(err)};
      }));
  properties.emplace("Set", dbus1::MakeMethod([weak](dbus1::Sender sender, std::string iface, std::string name,
                                            dbus1::Variant value) -> Err {
                       auto so = weak.lock();
                       if (!so) return dbus1::prop::ErrIfaceNotFound();
                       return propertyError(so->propSet(sender, iface, name, value));
                     }));
  if (Err e = conn.ExportMethodTable(properties, path_, kProperties)) return e;

  // Entered only after every table is on the connection, so introspect of a parent path does not
  // list this object before then.
  service_->objMap_[path_] = self;
  return {};
}

// Each entry leaves exported_ only once its interface is off the connection. After an error the
// remaining entries and the path's place in objMap_ are still there, so a later call gets past the
// check and goes on with them.
Err ServerObject::StopExport() {
  dbus1::Conn& conn = *service_->conn_;
  std::unique_lock lk(service_->mu_);
  if (!service_->objMap_.count(path_)) return Err::plain("server object is not exported");
  if (Err e = conn.Export(nullptr, path_, kProperties)) return e;
  if (Err e = conn.Export(nullptr, path_, kIntrospectable)) return e;
  // The names it was exported under: asking again would miss an interface whose name has
  // changed since (the device object's empties when its sensor goes).
  while (!exported_.empty()) {
    auto& [core, iface] = exported_.front();
    if (Err e = conn.Export(nullptr, path_, iface)) return e;
    // core and iface refer into the first element of exported_, so they must be used before that
    // element is erased.
    service_->implObjMap_.erase(core);
    exported_.erase(exported_.begin());
  }
  service_->objMap_.erase(path_);
  return {};
}

std::string ServerObject::introspect() {
  service_->DelayAutoQuit();
  dbus1::introspect::Node node;
  for (const auto& impl : implementers_) {
    // An implementer whose interface has no description (its name changed since) is left out.
    if (auto st = service_->getImplementerStatic(impl->core->GetInterfaceName()))
      node.Interfaces.push_back(st->introspectInterface);
  }
  node.Interfaces.push_back(dbus1::introspect::IntrospectData());
  node.Interfaces.push_back(dbus1::prop::IntrospectData());
  node.Interfaces.push_back(peerIntrospectData());

  strv::Strv children;
  {
    std::shared_lock lk(service_->mu_);
    const std::string& self = path_.String();
    // The closing slash keeps siblings apart: for /a the prefix is /a/, which /ab does not match.
    // The root already ends in a slash, and a second one would match no path.
    std::string prefix = self == "/" ? "/" : self + "/";
    for (const auto& [p, so] : service_->objMap_) {
      const std::string& other = p.String();
      if (other == self || other.compare(0, prefix.size(), prefix) != 0) continue;
      // Takes the first path element below this object. With self /a and other /a/dev/1 the prefix
      // has 3 characters and the next slash is at 6, which gives "dev". Without a further slash
      // the count is huge and substr stops at the end of the string.
      std::string piece = other.substr(prefix.size(), other.find('/', prefix.size()) - prefix.size());
      // Several objects can lie below the same element: /a/dev/1 and /a/dev/2 both give "dev",
      // which is listed once, even if nothing is exported at /a/dev itself.
      if (!piece.empty() && !strv::Contains(children, piece)) children.push_back(piece);
    }
  }
  // Children carry only their names, so a caller introspects each child path for its interfaces.
  for (auto& c : children) node.Children.push_back(dbus1::introspect::Node{std::move(c), {}, {}});
  return dbus1::introspect::NewIntrospectable(node);
}

}  // namespace dbusutil
