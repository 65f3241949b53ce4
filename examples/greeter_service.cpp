// greeter-service: owns com.example.Greeter on the session bus (or on the bus whose address
// is its argument) and exports /com/example/Greeter with the interface com.example.Greeter:
//   method Greet(s name) -> (s greeting); property Count (u, read-only); signal Greeted(s name)
// It runs until SIGINT or SIGTERM, or until the bus goes away.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dbus1/conn/connect.h"
#include "dbus1/conn/run.h"
#include "dbusutil/describe.h"
#include "dbusutil/service.h"

const dbusutil::SignalDecl<std::string> kGreeted{"Greeted", {"name"}};

struct Greeter : dbusutil::Exported<Greeter> {
  explicit Greeter(dbusutil::Service& s) : service(&s) {}
  std::string GetInterfaceName() override { return "com.example.Greeter"; }
  static dbusutil::TypeInfoOf<Greeter> Describe() {
    return dbusutil::describe<Greeter>("Greeter")
        .method("Greet", &Greeter::Greet, dbusutil::in("name"), dbusutil::out("greeting"))
        .member("service").field("Count", &Greeter::Count).signal(kGreeted).build();
  }
  std::pair<std::string, dbus1::Err> Greet(std::string name) {
    if (dbus1::Err e = service->EmitPropertyChanged(this, "Count", dbus1::toValue(uint32_t(++Count)))) return {"", e};
    return {"Hello, " + name + "!", service->Emit(this, kGreeted, name)};
  }
  dbusutil::Service* service;
  std::atomic<uint32_t> Count{0};  // public: a read-only property
};

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-service: %s: %s\n", what, err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  auto [conn, err] = argc > 1 ? dbus1::At(argv[1]) : dbus1::Session();
  if (err) return fail("connecting", err);
  auto service = dbusutil::NewService(conn);
  Greeter greeter(*service);
  auto [exported, exportErr] = service->ExportScoped("/com/example/Greeter", {&greeter});
  if (exportErr) return fail("exporting", exportErr);
  auto [name, nameErr] = conn->OwnName("com.example.Greeter");  // last: whoever sees it finds the object
  if (nameErr) return fail("owning the name", nameErr);
  std::printf("greeter-service: serving com.example.Greeter\n");
  std::fflush(stdout);
  if (dbus1::Err e = dbus1::RunUntilSignal(*conn)) return fail("serving", e);
  return 0;
}
