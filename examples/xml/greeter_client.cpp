// greeter-xml-client: greeter-client again, through the proxy generated from greeter.xml
// (greeter::GreeterProxy): each method, signal and property a function of its own.
#include <chrono>
#include <cstdio>

#include "dbus1/conn/connect.h"
#include "greeter_proxy.h"

int fail(const char* what, const dbus1::Err& err) {
  std::fprintf(stderr, "greeter-xml-client: %s: %s\n", what, err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  auto [conn, err] = argc > 1 ? dbus1::At(argv[1], {.timeout = 5s}) : dbus1::Session();
  if (err) return fail("connecting", err);
  greeter::GreeterProxy greeter(conn, "com.example.Greeter", "/com/example/Greeter");
  // Subscribed before the call, so that the signal it causes cannot be missed; only the
  // signals of the name's owner arrive.
  auto [greeted, subErr] = greeter.SubscribeGreeted();
  if (subErr) return fail("subscribing", subErr);
  auto [greeting, callErr] = greeter.Greet("newcomer", dbus1::DeadlineIn(5s));
  if (callErr) return fail("Greet", callErr);
  std::printf("Greet: %s\n", greeting.c_str());
  auto [count, getErr] = greeter.Count(dbus1::DeadlineIn(5s));
  if (getErr) return fail("reading Count", getErr);
  std::printf("Count: %u\n", count);
  auto [args, sigErr] = greeted.Next(dbus1::DeadlineIn(5s));
  if (sigErr) return fail("waiting for Greeted", sigErr);
  std::printf("Greeted: %s\n", std::get<0>(args).c_str());
  return 0;
}
