// Exporting interfaces on a connection.
#include "dbus1/conn/conn.h"
#include "dbus1/export/default_handler.h"

namespace dbus1 {

namespace {

MethodMap tableMethods(const MethodTable& table) {
  MethodMap out;
  for (const auto& [name, fn] : table)
    if (fn.method()) out[name] = fn.method();
  return out;
}

}  // namespace

Err Conn::exportMethods(std::optional<MethodMap> methods, const ObjectPath& path, const std::string& iface,
                        bool subtree) {
  if (!path.IsValid()) return Err::plain("dbus: Invalid path name: \"" + path.String() + "\"");
  wantMessages();
  auto h = std::dynamic_pointer_cast<defaultHandler>(handler);
  if (!h) return Err::plain("dbus: the connection's handler does not export objects");
  std::shared_ptr<exportedIntf> intf;
  if (methods) intf = std::make_shared<exportedIntf>(std::move(*methods), subtree);
  return h->exportInterface(path, iface, std::move(intf));
}

Err Conn::ExportMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) {
  return exportMethods(tableMethods(methods), path, iface, false);
}

Err Conn::ExportSubtreeMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) {
  return exportMethods(tableMethods(methods), path, iface, true);
}

std::pair<ExportHandle, Err> Conn::ExportScoped(const MethodTable& methods, const ObjectPath& path,
                                                const InterfaceName& iface) {
  return scoped(ExportMethodTable(methods, path, iface.String()), path, iface);
}

std::pair<ExportHandle, Err> Conn::scoped(Err err, const ObjectPath& path, const InterfaceName& iface) {
  if (err) return {ExportHandle(), err};
  std::weak_ptr<Conn> weak = weak_from_this();
  return {ExportHandle([weak, path, iface] {
            if (auto c = weak.lock()) (void)c->exportMethods(std::nullopt, path, iface.String(), false);
          }),
          Err()};
}

}  // namespace dbus1
