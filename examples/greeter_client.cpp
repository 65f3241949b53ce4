// greeter-client: calls the greeter service (greeter_service.cpp) on the session bus (or on
// the bus whose address is its argument): Greet("newcomer"), then reads the Count
// property, then waits for the Greeted signal its call caused. Prints one line for each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dbus1/conn/connect.h"

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-client: %s: %s\n", what, err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  auto [conn, err] = argc > 1 ? dbus1::At(argv[1], {.timeout = std::chrono::seconds(5)}) : dbus1::Session();
  if (err) return fail("connecting", err);
  dbus1::Object greeter = conn->Object("com.example.Greeter", "/com/example/Greeter");
  // Subscribed before the call, so that the signal it causes cannot be missed; only the
  // name's current owner's Greeted signals from that path reach the queue.
  dbus1::MatchRule rule{"com.example.Greeter", "/com/example/Greeter", "com.example.Greeter", "Greeted", {}};
  auto [greetings, subErr] = conn->Subscribe(rule, dbus1::SignalQueue(16));
  if (subErr) return fail("subscribing", subErr);

  std::string greeting, who;
  if (dbus1::Err e = greeter.Call("com.example.Greeter.Greet", 0, dbus1::Args(std::string("newcomer")))->Store(greeting))
    return fail("Greet", e);
  std::printf("Greet: %s\n", greeting.c_str());
  auto [count, getErr] = greeter.GetProperty("com.example.Greeter.Count");
  if (getErr) return fail("reading Count", getErr);
  std::printf("Count: %u\n", static_cast<unsigned>(count.value().uint64()));

  dbus1::Signal greeted;
  if (greetings.Signals().recvFor(greeted, std::chrono::seconds(5)) != dbus1::ChanStatus::Ok)
    return fail("waiting for Greeted", dbus1::Err::plain("no signal within 5 s"));
  if (dbus1::Err e = dbus1::Store(greeted.Body, who)) return fail("reading Greeted", e);
  std::printf("Greeted: %s\n", who.c_str());
  return 0;
}
