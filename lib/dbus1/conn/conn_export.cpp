// Exporting interfaces on a connection.
#include "conn_impl.h"
#include "dbus1/export/default_handler.h"

namespace dbus1 {

namespace {

// Puts tables of methods on an object path as interfaces, and takes them off again through a
// handle. A table becomes a method map, and plain export, subtree export and removal all end in
// exportMethods, which passes the interface to the default handler.
MethodMap tableMethods(const MethodTable& table) {
  MethodMap out;
  for (const auto& [name, fn] : table)
    if (fn.method()) out[name] = fn.method();
  return out;
}

}  // namespace

Err connImpl::exportMethods(std::optional<MethodMap> methods, const ObjectPath& path, const std::string& iface,
                        bool subtree) {
  if (!path.IsValid()) return Err::plain("dbus: Invalid path name: \"" + path.String() + "\"");
  // Calls from peers can come at any time, so reading must go on even when no call of ours is
  // pending.
  wantMessages();
  auto h = std::dynamic_pointer_cast<defaultHandler>(handler);
  if (!h) return Err::plain("dbus: the connection's handler does not export objects");
  std::shared_ptr<exportedIntf> intf;
  // Without a map intf stays null, which removes the interface; an empty map still exports one,
  // with no methods.
  if (methods) intf = std::make_shared<exportedIntf>(std::move(*methods), subtree);
  return h->exportInterface(path, iface, std::move(intf));
}

Err connImpl::ExportMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) {
  return exportMethods(tableMethods(methods), path, iface, false);
}

Err connImpl::ExportSubtreeMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) {
  return exportMethods(tableMethods(methods), path, iface, true);
}

std::pair<ExportHandle, Err> connImpl::ExportScoped(const MethodTable& methods, const ObjectPath& path,
                                                const InterfaceName& iface) {
  return scoped(ExportMethodTable(methods, path, iface.String()), path, iface);
}

std::pair<ExportHandle, Err> connImpl::scoped(Err err, const ObjectPath& path, const InterfaceName& iface) {
  if (err) return {ExportHandle(), err};
  // Held weakly, so an outstanding handle does not keep the connection alive; once it is gone, the
  // removal does nothing.
  std::weak_ptr<connImpl> weak = self();
  return {ExportHandle([weak, path, iface] {
            if (auto c = weak.lock()) (void)c->exportMethods(std::nullopt, path, iface.String(), false);
          }),
          Err()};
}

}  // namespace dbus1
