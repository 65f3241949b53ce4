// greeter-client: calls the greeter service (greeter_service.cpp) on the session bus (or
// the bus at the address given as its argument): Greet("newcomer"), then reads the Count
// property, then waits for the Greeted signal its call caused. Prints one line for each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dbus1/conn/conn.h"

namespace {

constexpr const char* kName = "com.example.Greeter";

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-client: %s: %s\n", what, err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  if (argc > 1) {
    address = argv[1];
  } else {
    auto [session, err] = dbus1::getSessionBusAddress();
    if (err) return fail("no bus", err);
    address = session;
  }
  // Connecting, authenticating and Hello, within 5 s.
  auto [conn, err] = dbus1::ConnectUntil(address, dbus1::DeadlineIn(std::chrono::seconds(5)));
  if (err) return fail("connecting", err);

  // Subscribe before calling, so that the signal the call causes cannot be missed. Only
  // the greeter's current owner's Greeted signals from its path reach the queue.
  dbus1::Object greeter = conn->Object(kName, "/com/example/Greeter");
  dbus1::MatchRule rule{kName, greeter.Path().String(), kName, "Greeted", {}};
  auto [greetings, subErr] = conn->Subscribe(rule, dbus1::SignalQueue(16));
  if (subErr) return fail("subscribing", subErr);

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
  if (greetings.Signals().recvFor(greeted, std::chrono::seconds(5)) != dbus1::ChanStatus::Ok)
    return fail("waiting for Greeted", dbus1::Err::plain("no signal within 5 s"));
  std::string who;
  if (dbus1::Err e = dbus1::Store(greeted.Body, who)) return fail("reading Greeted", e);
  std::printf("Greeted: %s\n", who.c_str());

  if (dbus1::Err e = conn->Close()) return fail("closing", e);
  return 0;
}
