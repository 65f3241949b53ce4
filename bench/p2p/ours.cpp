// This library: OverSocket (client) and AcceptPeer (server, a method exported with
// Conn::Export), Object::Call with no destination.
#include <unistd.h>

#include <memory>

#include "dbus1/conn/connect.h"
#include "p2p/common.h"

namespace p2p {

namespace {

using namespace dbus1;

struct EchoServer {
  std::pair<std::string, Err> Echo(const std::string& s) { return {s, Err()}; }
  static Methods<EchoServer> dbusMethods() { return {{kEcho, &EchoServer::Echo}}; }
};

int serve(int fd) {
  auto [conn, err] = AcceptPeer(UniqueFD(fd));
  if (err) die("ours: AcceptPeer: " + err.message());
  EchoServer server;
  if (Err e = conn->Export(&server, ObjectPath(kPath), kIface)) die("ours: Export: " + e.message());
  conn->Ended().Wait();
  return 0;
}

Server server;
ConnPtr client;
const std::string kMethod = std::string(kIface) + "." + kEcho;

ConnPtr& theClient() {
  if (!client) {
    auto [c, err] = OverSocket(UniqueFD(server.clientFd), {.hello = false});
    server.clientFd = -1;  // the connection's now
    if (err) die("ours: OverSocket: " + err.message());
    client = c;
  }
  return client;
}

std::string echo() {
  std::string out;
  if (Err e = theClient()->Object("", ObjectPath(kPath)).Call(kMethod, 0, Args(payload()))->Store(out))
    die("ours: Echo: " + e.message());
  return out;
}

}  // namespace

Peer ours() {
  return {[] { server = spawn(serve); },
          {"ours", [](size_t n) { for (size_t i = 0; i < n; ++i) echo(); }, [] { return echo() == payload(); }},
          [] {
            if (client) (void)client->Close();  // the run is over: a failed close changes nothing
            client.reset();
            stop(server);
          }, [] { return server.pid; }};
}

}  // namespace p2p
