/*
 * Exports C++ implementers as objects on one bus connection, owns the bus names they are reached
 * by, and keeps the process running until it quits. An export builds a server object from checked
 * implementers and then calls its Export; later lookups find it by implementer pointer or by path
 * in maps guarded by mu_. Wait blocks until Quit is called, the idle check decides to quit, or the
 * connection ends. All three go through quitOnce, which closes the connection once and fires
 * quit_.
 */
#include "dbusutil/service.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "dbus1/conn/bus_names.h"
#include "dbusutil/implementer_static.h"
#include "debug.h"
#include "implementer_record.h"

namespace dbusutil {

using dbus1::Err;

Service::Service(Key, dbus1::ConnPtr conn) : conn_(std::move(conn)) {}

Service::~Service() = default;

std::pair<std::shared_ptr<Service>, Err> NewSystemService() {
  auto [conn, err] = dbus1::SystemBus();
  if (err) return {nullptr, err};
  return {std::make_shared<Service>(Service::Key{}, std::move(conn)), {}};
}

// The service must be owned by a shared_ptr: ExportScoped and DelayEmitPropertyChanged use
// weak_from_this, which yields an empty pointer for an object that is not.
std::shared_ptr<Service> NewService(dbus1::ConnPtr conn) {
  return std::make_shared<Service>(Service::Key{}, std::move(conn));
}

// ---- names ------------------------------------------------------------------------------

Err Service::RequestName(const std::string& name) {
  // With this flag the bus refuses a taken name at once instead of putting us in its queue. Only
  // the primary owner reply counts as success, so asking again for a name this connection already
  // owns is an error too.
  auto [reply, err] = conn_->RequestName(name, dbus1::NameFlagDoNotQueue);
  if (err) return err;
  if (reply != dbus1::RequestNameReplyPrimaryOwner) return Err::plain(fmt::format("name {} already taken", name));
  return {};
}

// Keeps the error of the call and drops the bus's reply code.
Err Service::ReleaseName(const std::string& name) { return conn_->ReleaseName(name).second; }

// ---- objects ----------------------------------------------------------------------------

std::pair<std::shared_ptr<ServerObject>, Err> Service::NewServerObject(const dbus1::ObjectPath& path,
                                                                      std::vector<Implementer*> implementers) {
  // The checks run before any record is built, and nothing is registered here: the object becomes
  // visible on the bus only through its Export.
  if (!path.IsValid()) return {nullptr, Err::plain("path invalid")};
  if (implementers.empty()) return {nullptr, Err::plain("no implementer")};
  std::vector<std::string> names;
  std::vector<std::shared_ptr<implementer>> records;
  for (Implementer* v : implementers) {
    // A null implementer is not dereferenced here; it goes on to newImplementer with an empty
    // interface name.
    std::string iface = v ? v->GetInterfaceName() : std::string();
    for (const auto& n : names)
      if (n == iface) return {nullptr, Err::plain("interface duplicated")};
    names.push_back(iface);
    auto [rec, err] = newImplementer(v, iface, path);
    // One bad implementer fails the whole object, and the records built so far are dropped with
    // the vector.
    if (err) return {nullptr, err};
    records.push_back(std::move(rec));
  }
  return {std::make_shared<ServerObject>(ServerObject::Key{}, this, path, std::move(records)), {}};
}

Err Service::Export(const dbus1::ObjectPath& path, std::vector<Implementer*> implementers) {
  auto [so, err] = NewServerObject(path, std::move(implementers));
  if (err) return err;
  return so->Export();
}

std::pair<ExportGuard, Err> Service::ExportScoped(const dbus1::ObjectPath& path, std::vector<Implementer*> implementers) {
  auto [so, err] = NewServerObject(path, std::move(implementers));
  if (err) return {ExportGuard(), err};
  if (Err e = so->Export()) return {ExportGuard(), e};
  // The guard gets only a weak reference to the service, so an outstanding guard does not keep the
  // service alive.
  return {ExportGuard(weak_from_this(), std::move(so)), Err()};
}

// Implementers are found by address, not by interface name. The returned shared_ptr keeps the
// object usable after mu_ is released; null means not exported.
std::shared_ptr<ServerObject> Service::GetServerObject(Implementer* v) {
  std::shared_lock lk(mu_);
  auto it = implObjMap_.find(v);
  return it == implObjMap_.end() ? nullptr : it->second;
}

std::shared_ptr<ServerObject> Service::GetServerObjectByPath(const dbus1::ObjectPath& path) {
  std::shared_lock lk(mu_);
  auto it = objMap_.find(path);
  return it == objMap_.end() ? nullptr : it->second;
}

Err Service::StopExport(Implementer* v) {
  // The lookup has released mu_ by the time the object's own StopExport runs, so that call does
  // not run under our lock.
  auto so = GetServerObject(v);
  if (!so) return Err::plain("server object not found");
  return so->StopExport();
}

Err Service::StopExportByPath(const dbus1::ObjectPath& path) {
  auto so = GetServerObjectByPath(path);
  if (!so) return Err::plain("server object not found");
  return so->StopExport();
}

bool Service::IsExported(Implementer* v) { return GetServerObject(v) != nullptr; }

// The static data is kept per interface name, so implementers of one interface at different paths
// share it.
std::shared_ptr<const implementerStatic> Service::getImplementerStatic(const std::string& iface) {
  std::shared_lock lk(mu_);
  auto it = implStaticMap_.find(iface);
  return it == implStaticMap_.end() ? nullptr : it->second;
}

// ---- lifetime ---------------------------------------------------------------------------

void Service::DelayAutoQuit() {
  std::unique_lock lk(mu_);
  hasCall_ = true;
}

void Service::SetAutoQuitHandler(std::chrono::nanoseconds interval, std::function<bool()> canQuit) {
  // Set this before Wait: Wait reads the interval once as it starts, and the task reads canQuit_
  // without a lock. An interval of zero or less means no automatic quit.
  quitCheckInterval_ = interval;
  canQuit_ = std::move(canQuit);
}

void Service::quitOnce() {
  // The connection is closed before quit_ fires, so whoever quit_ wakes finds the closing done. A
  // second caller blocks in call_once until the first has finished.
  std::call_once(quitFlag_, [this] {
    (void)conn_->Close();  // quitting: no one to tell that closing failed
    quit_.Fire();
  });
}

void Service::Quit() { quitOnce(); }

Err Service::Wait() {
  auto start = std::chrono::steady_clock::now();
  std::thread task;
  if (quitCheckInterval_.count() > 0) task = std::thread([this, start] { autoQuitTask(start); });
  // The two values only receive the wake-up; which event came first is decided below by asking
  // quit_.
  std::optional<std::monostate> quit, ended;
  dbus1::Select({quit_.Done().Recv(quit), conn_->Ended().Done().Recv(ended)});
  Err lost;
  if (!quit_.Fired()) {
    // The connection ended under us (a Quit that is closing it reports no reason).
    if (Err why = conn_->EndReason()) lost = Err::plain("lost the bus connection: " + why.message());
    // If a Quit is already under way, this waits for it to finish; otherwise it closes the
    // connection itself and fires quit_, which also stops the task.
    quitOnce();
  }
  quit_.Wait();
  // quit_ has fired, so the task leaves its wait and returns, after a running canQuit if there is
  // one. The join is needed because the task uses this, and destroying a joinable std::thread ends
  // the program.
  if (task.joinable()) task.join();
  return lost;
}

void Service::autoQuitTask(std::chrono::steady_clock::time_point start) {
  auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(quitCheckInterval_);
  auto next = start;
  while (true) {
    // Ticks stay on multiples of the period from start. With a period of 10 s, if canQuit runs
    // from 10 s to 35 s, next goes from 20 s to 40 s and the task waits 5 s.
    next += period;
    auto now = std::chrono::steady_clock::now();
    while (next < now) next += period;  // ticks missed while canQuit ran are dropped
    if (quit_.WaitFor(next - now)) return;
    bool hasCall;
    {
      std::shared_lock lk(mu_);
      hasCall = hasCall_;
    }
    DBUSUTIL_DEBUG(fmt::format("Service.Wait tick hasCall: {}", hasCall));
    // A call since the last tick buys one more full interval. With a period of 10 s and a call at
    // 12 s, the tick at 20 s clears the flag and the one at 30 s may quit.
    if (hasCall) {
      std::unique_lock lk(mu_);
      hasCall_ = false;
      continue;
    }
    // Called without mu_, so canQuit may use the service. No handler means yes; false means it is
    // asked again at the next idle tick.
    if (!canQuit_ || canQuit_()) {
      quitOnce();
      return;
    }
  }
}

// ---- bus daemon -------------------------------------------------------------------------

namespace {

// T must be the C++ type of the method's reply. On error the value is T{}, so check the error
// first: a user ID of 0 would otherwise read as root.
template <class T>
std::pair<T, Err> askBus(dbus1::Conn& conn, const char* method, const std::string& name) {
  T out{};
  auto call = conn.BusObject().Call(method, 0, dbus1::Args(name));
  if (Err e = call->Store(out)) return {T{}, e};
  return {out, {}};
}

}  // namespace

std::pair<uint32_t, Err> Service::GetConnPID(const std::string& name) {
  return askBus<uint32_t>(*conn_, "org.freedesktop.DBus.GetConnectionUnixProcessID", name);
}
std::pair<uint32_t, Err> Service::GetConnUID(const std::string& name) {
  return askBus<uint32_t>(*conn_, "org.freedesktop.DBus.GetConnectionUnixUser", name);
}
std::pair<std::string, Err> Service::GetNameOwner(const std::string& name) {
  return askBus<std::string>(*conn_, "org.freedesktop.DBus.GetNameOwner", name);
}
std::pair<bool, Err> Service::NameHasOwner(const std::string& name) {
  return askBus<bool>(*conn_, "org.freedesktop.DBus.NameHasOwner", name);
}

// Asks the bus on each call, so it fails once the sender has left the bus.
std::pair<uint32_t, Err> PropertyAccess::GetPID() const { return service->GetConnPID(Sender); }
std::pair<uint32_t, Err> PropertyAccess::GetUID() const { return service->GetConnUID(Sender); }

}  // namespace dbusutil
