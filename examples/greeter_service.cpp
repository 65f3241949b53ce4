// greeter-service: serves greeter_decl.h's interface at /com/example/Greeter under the name
// com.example.Greeter, on the session bus or the bus whose address is its argument, until
// SIGINT or SIGTERM (or until the bus goes away).
#include <atomic>
#include <cstdio>

#include "dbus1/conn/connect.h"
#include "dbus1/conn/run.h"
#include "dbus1/iface/server.h"
#include "greeter_decl.h"

struct GreeterImpl : Greeter {
  std::pair<std::string, dbus1::Err> Greet(std::string name) override {
    ++count;
    if (dbus1::Err e = server->Changed(GreeterIface::Count)) return {"", e};
    return {"Hello, " + name + "!", server->Emit(GreeterIface::Greeted, name)};
  }
  uint32_t Count() const override { return count; }
  std::atomic<uint32_t> count{0};
  dbus1::iface::Server* server = nullptr;
};

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-service: %s: %s\n", what, err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  auto [conn, err] = argc > 1 ? dbus1::At(argv[1]) : dbus1::Session();
  if (err) return fail("connecting", err);
  GreeterImpl greeter;  // outlives the server that calls it
  auto [server, serveErr] = dbus1::iface::Server::At(conn, "/com/example/Greeter");
  if (serveErr || (serveErr = server->Add<GreeterIface>(greeter))) return fail("serving", serveErr);
  greeter.server = server.get();
  auto [name, nameErr] = conn->OwnName("com.example.Greeter");  // last: whoever sees it finds the object
  if (nameErr) return fail("owning the name", nameErr);
  std::printf("greeter-service: serving com.example.Greeter\n");
  std::fflush(stdout);
  if (dbus1::Err e = dbus1::RunUntilSignal(*conn)) return fail("serving", e);
  return 0;
}
