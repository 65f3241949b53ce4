// greeter-client: calls the greeter service (greeter_service.cpp) on the session bus (or
// the bus at the address given as its argument): Greet("newcomer"), then reads the Count
// property, then waits for the Greeted signal its call caused. Prints one line for each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbus1/conn/conn.h"

namespace {

constexpr const char* kName = "com.example.Greeter";

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-client: %s: %s\n", what, err.message().c_str());
  return 1;
}

// Waits up to `limit` for the signal `name` ("interface.member") from `path`.
bool waitForSignal(const dbus1::SignalQueue& signals, const dbus1::ObjectPath& path, const std::string& name,
                   std::chrono::seconds limit, dbus1::Signal& out) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (signals.recvFor(out, until - now) != dbus1::ChanStatus::Ok) return false;
    if (out.Path == path && out.Name == name) return true;  // not the bus's own signals
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return fail("no bus", dbus1::Err::plain("DBUS_SESSION_BUS_ADDRESS is not set"));

  auto [conn, err] = dbus1::Dial(address);
  if (err) return fail("connecting", err);
  if (dbus1::Err e = conn->Auth()) return fail("authenticating", e);
  if (dbus1::Err e = conn->Hello()) return fail("Hello", e);

  // Subscribe before calling, so that the signal the call causes cannot be missed.
  dbus1::SignalQueue signals(16);
  conn->Signal(signals);
  if (dbus1::Err e = conn->BusObject().AddMatchSignal(kName, "Greeted", {dbus1::WithMatchOption("sender", kName)})->Err)
    return fail("AddMatch", e);

  dbus1::Object greeter = conn->Object(kName, "/com/example/Greeter");
  std::string greeting;
  auto call = greeter.Call("com.example.Greeter.Greet", 0, dbus1::Args(std::string("newcomer")));
  if (dbus1::Err e = call->Store(greeting)) return fail("Greet", e);
  std::printf("Greet: %s\n", greeting.c_str());

  auto [count, getErr] = greeter.GetProperty("com.example.Greeter.Count");
  if (getErr) return fail("reading Count", getErr);
  uint32_t n = 0;
  if (dbus1::Err e = dbus1::Store(dbus1::Value::List{count.value()}, n)) return fail("reading Count", e);
  std::printf("Count: %u\n", n);

  dbus1::Signal greeted;
  if (!waitForSignal(signals, greeter.Path(), "com.example.Greeter.Greeted", std::chrono::seconds(5), greeted))
    return fail("waiting for Greeted", dbus1::Err::plain("no signal within 5 s"));
  std::string who;
  if (dbus1::Err e = dbus1::Store(greeted.Body, who)) return fail("reading Greeted", e);
  std::printf("Greeted: %s\n", who.c_str());

  if (dbus1::Err e = conn->Close()) return fail("closing", e);
  return 0;
}
