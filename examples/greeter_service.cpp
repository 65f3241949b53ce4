// greeter-service: a small D-Bus service on the session bus (or the bus at the address given
// as its argument). It owns the name com.example.Greeter and exports one object,
// /com/example/Greeter, with the interface com.example.Greeter:
//
//   method   Greet(s name) -> (s greeting)   answers "Hello, <name>!" and emits Greeted
//   property Count (u, read-only)            how many greetings were made
//   signal   Greeted(s name)
//
// It runs until SIGINT or SIGTERM, or until the bus goes away.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

#include "dbus1/conn/conn.h"
#include "dbusutil/describe.h"
#include "dbusutil/service.h"

namespace {

constexpr const char* kName = "com.example.Greeter";

class Greeter : public dbusutil::Implementer {
 public:
  explicit Greeter(dbusutil::Service& service) : service_(&service) {}

  std::string GetInterfaceName() override { return kName; }
  const dbusutil::TypeInfo* GetTypeInfo() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::describe<Greeter>("Greeter")
            .method("Greet", &Greeter::Greet)
            .methods({{"Greet", R"(in:"name" out:"greeting")"}})
            .signal("Greeted", {dbusutil::arg<std::string>("name")})
            .member("service_", &Greeter::service_)
            .field("Count", &Greeter::Count)  // public: a read-only property
            .build();
    return &info;
  }

  // An exported method: its bus arguments in, its reply values and an error out.
  std::pair<std::string, dbus1::Err> Greet(std::string name) {
    uint32_t count = ++Count;
    if (dbus1::Err err = service_->EmitPropertyChanged(this, "Count", dbus1::toValue(count))) return {"", err};
    if (dbus1::Err err = service_->Emit(this, "Greeted", name)) return {"", err};
    return {"Hello, " + name + "!", {}};
  }

 private:
  dbusutil::Service* service_;

 public:
  std::atomic<uint32_t> Count{0};
};

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-service: %s: %s\n", what, err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return fail("no bus", dbus1::Err::plain("DBUS_SESSION_BUS_ADDRESS is not set"));

  // SIGINT and SIGTERM are taken by one thread (below): blocked here, before the
  // connection starts threads of its own, they stay blocked in every other thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Connect, authenticate, say Hello: then the connection has its unique name.
  auto [conn, err] = dbus1::Dial(address);
  if (err) return fail("connecting", err);
  if (dbus1::Err e = conn->Auth()) return fail("authenticating", e);
  if (dbus1::Err e = conn->Hello()) return fail("Hello", e);

  std::shared_ptr<dbusutil::Service> service = dbusutil::NewService(conn);
  Greeter greeter(*service);
  if (dbus1::Err e = service->Export("/com/example/Greeter", {&greeter})) return fail("exporting", e);
  // The name last: a client that sees it finds the object there.
  if (dbus1::Err e = service->RequestName(kName)) return fail("requesting the name", e);
  std::printf("greeter-service: serving %s\n", kName);
  std::fflush(stdout);

  std::thread([service, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    service->Quit();
  }).detach();
  if (dbus1::Err e = service->Wait()) return fail("serving", e);
  return 0;
}
