// The framework's entry point: one per process, over the shared system-bus connection.
// It requests bus names, exports objects (ServerObject), emits signals and property
// changes, asks the bus daemon about other connections, and waits until it quits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/conn/conn.h"
#include "dbus1/sync/oneshot.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/value.h"
#include "dbusutil/decl.h"
#include "dbusutil/export_guard.h"
#include "dbusutil/implementer.h"
#include "dbusutil/property_delay.h"
#include "dbusutil/server_object.h"

namespace dbusutil {

struct implementerStatic;
struct implementer;

class Service : public std::enable_shared_from_this<Service> {
  struct Key {};

 public:
  Service(Key, dbus1::ConnPtr conn);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Over the process's shared system-bus connection; its error unchanged.
  friend std::pair<std::shared_ptr<Service>, dbus1::Err> NewSystemService();
  // Over a connection that is already authenticated and greeted.
  friend std::shared_ptr<Service> NewService(dbus1::ConnPtr conn);

  const dbus1::ConnPtr& Conn() const { return conn_; }

  // Asks for the name without queueing; anything but primary ownership (also a name this
  // connection owns already) fails with "name %s already taken".
  dbus1::Err RequestName(const std::string& name);
  dbus1::Err ReleaseName(const std::string& name);

  // Implementers are used by address: that is their identity, and they must outlive their
  // export. Errors: "path invalid", "no implementer", "interface duplicated",
  // "v is not a struct pointer".
  [[nodiscard]] std::pair<std::shared_ptr<ServerObject>, dbus1::Err> NewServerObject(const dbus1::ObjectPath& path,
                                                                       std::vector<Implementer*> implementers);
  // NewServerObject, then its Export.
  dbus1::Err Export(const dbus1::ObjectPath& path, std::vector<Implementer*> implementers);
  // Export, held by the returned guard: the export stops when the guard goes.
  std::pair<ExportGuard, dbus1::Err> ExportScoped(const dbus1::ObjectPath& path,
                                                  std::vector<Implementer*> implementers);
  std::shared_ptr<ServerObject> GetServerObject(Implementer* v);
  std::shared_ptr<ServerObject> GetServerObjectByPath(const dbus1::ObjectPath& path);
  // "server object not found", or the object's StopExport.
  dbus1::Err StopExport(Implementer* v);
  dbus1::Err StopExportByPath(const dbus1::ObjectPath& path);
  bool IsExported(Implementer* v);

  // Emits the declared signal `signalName` of the exported `v`; each value must have the
  // declared argument's signature. Errors: "v is not exported", "not found signal",
  // "signal args length not equal", "signal arg[%d] type not match", the connection's.
  dbus1::Err Emit(Implementer* v, const std::string& signalName, const dbus1::Value::List& values);
  // The same with each argument by its own type: Emit(v, "EnrollStatus", id, int32_t(1), msg).
  template <class... A>
  dbus1::Err Emit(Implementer* v, const std::string& signalName, const A&... args) {
    return Emit(v, signalName, dbus1::Value::List{dbus1::toValue(args)...});
  }
  // The typed form: the signal as declared (decl.h) with one argument of each declared type
  // (a number of exactly that type; another type or count does not compile).
  template <class... A, class... X>
    requires(sizeof...(A) == sizeof...(X) && (detail::passesAs<X, A> && ...))
  dbus1::Err Emit(Implementer* v, const SignalDecl<A...>& signal, X&&... args) {
    return Emit(v, std::string(signal.name), signalValues(signal, std::forward<X>(args)...));
  }

  // Signals a change the program has already made to a property: at once by its emit rule,
  // or queued while a delay is in force.
  dbus1::Err EmitPropertyChanged(Implementer* v, const std::string& propName, const dbus1::Value& value);
  // The typed form: the property as declared (decl.h), with a value of its type.
  template <class V, class X>
    requires detail::passesAs<X, V>
  dbus1::Err EmitPropertyChanged(Implementer* v, const PropertyDecl<V>& prop, X&& value) {
    return EmitPropertyChanged(v, std::string(prop.name), dbus1::toValue(V(std::forward<X>(value))));
  }
  // Queues EmitPropertyChanged of `v` until the returned delay ends (End, or its call
  // operator, or its destruction); ending it sends one PropertiesChanged with the queued
  // changes. An empty delay when `v` is not exported. Delays on one implementer follow one
  // another: the next waits until this one has ended.
  [[nodiscard]] PropertyDelay DelayEmitPropertyChanged(Implementer* v);
  // One PropertiesChanged with these values and invalidated names, whatever the emit rules.
  dbus1::Err EmitPropertiesChanged(Implementer* v, const std::map<std::string, dbus1::Value>& values,
                                   const std::vector<std::string>& invalidated);
  // The property rules of `v`, one block per property in name order.
  [[nodiscard]] std::pair<std::string, dbus1::Err> DumpProperties(Implementer* v);

  // Counts as activity for the automatic quit.
  void DelayAutoQuit();
  // Before Wait: quit by itself after a period without activity (and when `canQuit`, if
  // given, agrees). An interval of 0 means never.
  void SetAutoQuitHandler(std::chrono::nanoseconds interval, std::function<bool()> canQuit);
  // Blocks until Quit, an automatic quit, or the loss of the bus connection; returns the
  // loss ("lost the bus connection: <the read error>"), else no error.
  dbus1::Err Wait();
  // Closes the connection and ends Wait; only the first call does anything.
  void Quit();

  // Questions to the bus daemon about the connection that owns `name`.
  [[nodiscard]] std::pair<uint32_t, dbus1::Err> GetConnPID(const std::string& name);
  [[nodiscard]] std::pair<uint32_t, dbus1::Err> GetConnUID(const std::string& name);
  [[nodiscard]] std::pair<std::string, dbus1::Err> GetNameOwner(const std::string& name);
  [[nodiscard]] std::pair<bool, dbus1::Err> NameHasOwner(const std::string& name);

  // Framework internals: the static description computed for an interface name, or null.
  std::shared_ptr<const implementerStatic> getImplementerStatic(const std::string& iface);

 private:
  friend class ServerObject;

  [[nodiscard]] std::pair<std::shared_ptr<implementer>, dbus1::Err> newImplementer(Implementer* v, const std::string& iface,
                                                                         const dbus1::ObjectPath& path);
  // The exporting object and `v`'s record in it (by v's interface name now), or an error.
  dbus1::Err findExported(Implementer* v, const char* notExported, std::shared_ptr<ServerObject>& so,
                          std::shared_ptr<implementer>& impl, std::shared_ptr<const implementerStatic>& st);
  void autoQuitTask(std::chrono::steady_clock::time_point start);
  void quitOnce();

  dbus1::ConnPtr conn_;
  std::shared_mutex mu_;
  bool hasCall_ = false;
  dbus1::OneShot quit_;
  std::once_flag quitFlag_;
  std::function<bool()> canQuit_;
  std::chrono::nanoseconds quitCheckInterval_{0};
  std::map<dbus1::ObjectPath, std::shared_ptr<ServerObject>> objMap_;
  std::map<std::string, std::shared_ptr<const implementerStatic>> implStaticMap_;
  std::map<Implementer*, std::shared_ptr<ServerObject>> implObjMap_;
};

[[nodiscard]] std::pair<std::shared_ptr<Service>, dbus1::Err> NewSystemService();
std::shared_ptr<Service> NewService(dbus1::ConnPtr conn);

}  // namespace dbusutil
