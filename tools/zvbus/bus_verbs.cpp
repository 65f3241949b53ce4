// The verbs that talk to a bus: call, get, monitor.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bus_connect.h"
#include "busctl_args.h"
#include "dbus1/conn/conn.h"
#include "dbus1/wire/variant.h"
#include "options.h"
#include "verbs.h"

namespace zvbus {

using dbus1::Err;
using zvtool::Options;

namespace {

// An error as the tool reports it: a bus error by name and text, a message the library
// would not send as such, anything else by text.
int fail(const Err& e) {
  if (const auto* b = e.as<dbus1::BusError>())
    std::cerr << b->Name << ": " << e.message() << "\n";
  else if (e.as<dbus1::InvalidMessageError>())
    std::cerr << "zvbus: message not sent: " << e.message() << "\n";
  else
    std::cerr << e.message() << "\n";
  return 1;
}

// Like busctl: a call waits this long for its reply unless --timeout says otherwise.
constexpr double kDefaultTimeout = 25;

Err parseTimeout(const Options& o, double& seconds) {
  seconds = kDefaultTimeout;
  if (!o.has("timeout") || zvtool::parseSeconds(o.get("timeout"), seconds)) return {};
  return Err::plain("zvbus: invalid timeout: " + o.get("timeout") + " (a positive number of seconds)");
}

// The deadline passed: the message names the wait and where it came from.
int timedOut(const Options& o, double seconds) {
  if (o.has("timeout")) {
    std::cerr << fmt::format("zvbus: no reply within {} s (--timeout)\n", seconds);
  } else {
    std::cerr << fmt::format("zvbus: no reply within {} s (the default timeout; --timeout SECONDS sets another)\n",
                             seconds);
  }
  return 1;
}

}  // namespace

int verbCall(const std::vector<std::string>& args) {
  Options o;
  if (Err e = zvtool::parseOptions(args, {"address", "timeout"}, {}, o, "zvbus")) return fail(e);
  if (o.positional.size() < 3) {
    std::cerr << "usage: zvbus call [--address A] [--timeout SECONDS] DEST PATH INTERFACE.MEMBER [SIGNATURE [ARG...]]\n";
    return 2;
  }
  double timeout = 0;
  if (Err e = parseTimeout(o, timeout)) return fail(e);
  dbus1::Value::List body;
  std::vector<dbus1::UniqueFD> opened;  // descriptors opened for "h" arguments
  if (o.positional.size() > 3) {
    std::vector<std::string> rest(o.positional.begin() + 4, o.positional.end());
    if (Err e = parseArgs(o.positional[3], rest, body, &opened)) return fail(e);
  }
  if (!dbus1::ObjectPath(o.positional[1]).IsValid()) {
    std::cerr << "zvbus: invalid object path: " << o.positional[1] << "\n";
    return 1;
  }
  auto [conn, err] = zvtool::connectBus(o.find("address"));
  if (err) return fail(err);

  auto [ctx, cancel] = dbus1::WithTimeout(dbus1::Context::Background(), std::chrono::duration<double>(timeout));
  dbus1::Object obj = conn->Object(o.positional[0], dbus1::ObjectPath(o.positional[1]));
  auto call = obj.CallWithContext(ctx, o.positional[2], 0, std::move(body));
  const bool expired = call->Err && ctx.Err().as<dbus1::DeadlineExceededError>();
  cancel();
  int status = 0;
  if (expired) {
    status = timedOut(o, timeout);
  } else if (call->Err) {
    status = fail(call->Err);
  } else {
    for (const dbus1::Value& v : call->Body) std::cout << dbus1::ValueText(v) << "\n";
  }
  (void)conn->Close();  // the result is out; a failed close changes nothing
  return status;
}

int verbGet(const std::vector<std::string>& args) {
  Options o;
  if (Err e = zvtool::parseOptions(args, {"address"}, {}, o, "zvbus")) return fail(e);
  if (o.positional.size() != 3) {
    std::cerr << "usage: zvbus get [--address A] DEST PATH INTERFACE.PROPERTY\n";
    return 2;
  }
  auto [conn, err] = zvtool::connectBus(o.find("address"));
  if (err) return fail(err);
  auto [v, gerr] = conn->Object(o.positional[0], dbus1::ObjectPath(o.positional[1])).GetProperty(o.positional[2]);
  int status = 0;
  if (gerr)
    status = fail(gerr);
  else
    std::cout << v.String() << "\n";
  (void)conn->Close();  // the result is out; a failed close changes nothing
  return status;
}

int verbMonitor(const std::vector<std::string>& args) {
  Options o;
  if (Err e = zvtool::parseOptions(args, {"address"}, {}, o, "zvbus")) return fail(e);
  // SIGINT and SIGTERM are taken by one thread that ends the monitor; every other thread
  // (the connection's included) inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [conn, err] = zvtool::connectBus(o.find("address"));
  if (err) return fail(err);
  std::vector<std::string> rules = o.positional;
  if (rules.empty()) rules.push_back("type='signal'");
  for (const std::string& rule : rules) {
    auto call = conn->BusObject().Call("org.freedesktop.DBus.AddMatch", 0, dbus1::Args(rule));
    if (call->Err) {
      (void)conn->Close();  // the failure to report is AddMatch's
      return fail(call->Err);
    }
  }
  dbus1::MessageQueue messages(64);
  conn->Eavesdrop(messages);  // from now on every message comes here; nothing else is routed
  std::thread([stop, conn = conn] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)conn->Close();  // closes the queue, which ends the loop below
  }).detach();

  while (auto m = messages.recv()) {
    if (m->Type != dbus1::TypeSignal) continue;
    std::cout << m->String() << std::endl;
  }
  (void)conn->Close();  // returns once the connection's reading thread is done
  return 0;
}

}  // namespace zvbus
