// The greeter generated from XML, served and called in one process over the bus at argv[1].
#include <cstdio>

#include "dbus1/conn/conn.h"
#include "greeter_proxy.h"
#include "greeter_server.h"

namespace {

class Greeter : public greeter::Greeter {
 public:
  std::pair<std::string, dbus1::Err> Greet(std::string name) override { return {"Hello, " + name + "!", {}}; }
  std::pair<uint32_t, dbus1::Err> Count() const override { return {1, {}}; }
};

// A failure is printed here but not returned as an error; main finds it out by testing the
// pointer. The deadline is set anew in each call, so the two connections get five seconds each.
dbus1::ConnPtr connect(const char* address) {
  auto [conn, err] = dbus1::ConnectUntil(address, dbus1::DeadlineIn(std::chrono::seconds(5)));
  if (err) std::fprintf(stderr, "connect: %s\n", err.message().c_str());
  return conn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto serverConn = connect(argv[1]);
  auto clientConn = connect(argv[1]);
  if (!serverConn || !clientConn) return 1;
  // Declared before server, so on each return path the server handle is destroyed first.
  Greeter impl;
  auto [server, err] = dbus1::iface::Server::At(serverConn, "/com/example/Greeter");
  // Each step runs only if the one before left err clear. The name is requested last, so whoever
  // sees it on the bus finds the object already served.
  if (err || (err = server->Add<greeter::GreeterIface>(impl)) || (err = serverConn->RequestName("com.example.Greeter", 0).second)) {
    std::fprintf(stderr, "serve: %s\n", err.message().c_str());
    return 1;
  }
  greeter::GreeterProxy proxy(clientConn, "com.example.Greeter", "/com/example/Greeter");
  auto [greeting, cerr] = proxy.Greet("generated");
  auto [count, gerr] = proxy.Count();
  if (cerr || gerr) return 1;
  std::printf("%s %u\n", greeting.c_str(), count);
  server.reset();
  (void)clientConn->Close();
  (void)serverConn->Close();
  return 0;
}
