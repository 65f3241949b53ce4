// This library: Object::Call, and Object::Go with Conn::Await, against a method exported
// with Conn::Export; Conn::Emit to a subscription's queue (Conn::Subscribe: interface,
// member and path, any sender, as the GDBus and sd-bus sides match) drained by a thread.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "dbus1/conn/conn.h"
#include "harness/server_process.h"
#include "roundtrip/common.h"

namespace roundtrip {

namespace {

using namespace dbus1;

const std::string kMethod = std::string(kIface) + "." + kEcho;
const std::string kSignalName = std::string(kIface) + "." + kSignal;

ConnPtr connect(const std::string& address) {
  auto [c, err] = Dial(address);
  if (err) die("ours: dial: " + err.message());
  if (Err e = c->Auth()) die("ours: auth: " + e.message());
  if (Err e = c->Hello()) die("ours: hello: " + e.message());
  return c;
}

struct EchoServer {
  std::pair<std::string, Err> Echo(const std::string& s) { return {s, Err()}; }
  static Methods<EchoServer> dbusMethods() { return {{kEcho, &EchoServer::Echo}}; }
};

struct State {
  ConnPtr client = connect(busAddress());      // calls and emits
  ConnPtr subscriber = connect(busAddress());  // receives the signals
  dbus1::Object server = client->Object(serverName("ours"), ObjectPath(kPath));
  ObjectPath path{signalPath("ours")};
  SignalQueue signals{kSignals + 1024};  // room for a whole batch: a full queue drops
  Subscription subscription;
  Counter got;
  std::thread drain;

  State() {
    auto [sub, err] = subscriber->Subscribe(MatchRule{"", path.String(), kIface, kSignal, {}}, signals);
    if (err) die("ours: Subscribe: " + err.message());
    subscription = std::move(sub);
    drain = std::thread([this] {
      while (std::optional<Signal> s = signals.recv())
        got.add(s->Name == kSignalName && s->Body.size() == 1 && s->Body[0].str() == signalPayload());
    });
  }
  ~State() {
    subscription.Cancel();
    signals.close();
    drain.join();
    (void)subscriber->Close();  // the run is over: a failed close changes nothing
    (void)client->Close();  // the run is over: a failed close changes nothing
  }

  std::string echo() {
    std::string out;
    if (Err e = server.Call(kMethod, 0, Args(echoPayload()))->Store(out)) die("ours: Echo: " + e.message());
    return out;
  }

  void pipelined(size_t n) {
    CallQueue done(kInFlight);
    size_t sent = 0;
    for (; sent < n && sent < kInFlight; ++sent) server.Go(kMethod, 0, done, Args(echoPayload()));
    for (size_t got = 0; got < n; ++got) {
      std::shared_ptr<Call> c = client->Await(done);
      std::string out;
      if (Err e = c->Store(out)) die("ours: Echo: " + e.message());
      if (out.size() != echoPayload().size()) die("ours: Echo: wrong reply");
      if (sent < n) {
        server.Go(kMethod, 0, done, Args(echoPayload()));
        ++sent;
      }
    }
  }

  void emit(size_t n) {
    uint64_t target = got.expect(n);
    for (size_t i = 0; i < n; ++i) {
      if (Err e = client->Emit(path, kSignalName, Args(signalPayload()))) die("ours: Emit: " + e.message());
    }
    if (!got.waitFor(target)) die("ours: signals lost");
  }
};

std::unique_ptr<State> theState;

State& state() {
  if (!theState) theState = std::make_unique<State>();
  return *theState;
}

}  // namespace

std::vector<bench::Runner> oursRunners() { return makeRunners("ours", state); }

void closeOurs() { theState.reset(); }

int serveOurs(const std::string& address, const std::string& name) {
  ConnPtr conn = connect(address);
  EchoServer server;
  if (Err e = conn->Export(&server, ObjectPath(kPath), kIface)) die("ours: Export: " + e.message());
  auto [reply, err] = conn->RequestName(name, NameFlagDoNotQueue);
  if (err || reply != RequestNameReplyPrimaryOwner) die("ours: RequestName " + name);
  bench::serverReady();
  for (;;) ::pause();
}

}  // namespace roundtrip
