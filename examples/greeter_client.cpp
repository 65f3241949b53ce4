// greeter-client: calls the greeter (greeter_decl.h) on the session bus or the bus whose address
// is its argument: Greet("newcomer"), then reads Count, then waits for the Greeted signal
// its call caused. Prints one line for each.
#include <chrono>
#include <cstdio>

#include "dbus1/conn/connect.h"
#include "dbus1/iface/proxy.h"
#include "greeter_decl.h"

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-client: %s: %s\n", what, err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  auto [conn, err] = argc > 1 ? dbus1::At(argv[1], {.timeout = 5s}) : dbus1::Session();
  if (err) return fail("connecting", err);
  dbus1::iface::Proxy<GreeterIface> greeter(conn, "com.example.Greeter", "/com/example/Greeter");
  // Subscribed before the call, so that the signal it causes cannot be missed; only the
  // signals of the name's owner arrive.
  auto [greeted, subErr] = greeter.Subscribe(GreeterIface::Greeted);
  if (subErr) return fail("subscribing", subErr);
  auto [greeting, callErr] = greeter.CallUntil(dbus1::DeadlineIn(5s), GreeterIface::Greet, "newcomer");
  if (callErr) return fail("Greet", callErr);
  std::printf("Greet: %s\n", greeting.c_str());
  auto [count, getErr] = greeter.Get(GreeterIface::Count, dbus1::DeadlineIn(5s));
  if (getErr) return fail("reading Count", getErr);
  std::printf("Count: %u\n", count);
  auto [args, sigErr] = greeted.Next(dbus1::DeadlineIn(5s));
  if (sigErr) return fail("waiting for Greeted", sigErr);
  std::printf("Greeted: %s\n", std::get<0>(args).c_str());
  return 0;
}
