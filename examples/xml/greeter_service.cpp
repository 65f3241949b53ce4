// greeter-xml-service: greeter-service again, its interface generated from greeter.xml by
// dbus1-codegen (dbus1_generate in ../CMakeLists.txt): the generated class greeter::Greeter
// is implemented, greeter::GreeterSignals sends its signal and property changes.
#include <atomic>
#include <cstdio>
#include <optional>

#include "dbus1/conn/connect.h"
#include "dbus1/conn/run.h"
#include "greeter_server.h"

struct GreeterImpl : greeter::Greeter {
  std::pair<std::string, dbus1::Err> Greet(std::string name) override {
    ++count;
    if (dbus1::Err e = signals->CountChanged()) return {"", e};
    return {"Hello, " + name + "!", signals->Greeted(name)};
  }
  std::pair<uint32_t, dbus1::Err> Count() const override { return {count, {}}; }
  std::atomic<uint32_t> count{0};
  std::optional<greeter::GreeterSignals> signals;
};

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-xml-service: %s: %s\n", what, err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  auto [conn, err] = argc > 1 ? dbus1::At(argv[1]) : dbus1::Session();
  if (err) return fail("connecting", err);
  GreeterImpl greeter;  // outlives the server that calls it
  auto [server, serveErr] = dbus1::iface::Server::At(conn, "/com/example/Greeter");
  if (serveErr || (serveErr = server->Add<greeter::GreeterIface>(greeter))) return fail("serving", serveErr);
  greeter.signals.emplace(*server);
  auto [name, nameErr] = conn->OwnName("com.example.Greeter");  // last: whoever sees it finds the object
  if (nameErr) return fail("owning the name", nameErr);
  std::printf("greeter-xml-service: serving com.example.Greeter\n");
  std::fflush(stdout);
  if (dbus1::Err e = dbus1::RunUntilSignal(*conn)) return fail("serving", e);
  return 0;
}
