// The verbs that talk to a bus: call, get, monitor.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "busctl_args.h"
#include "dbus1/conn.h"
#include "dbus1/variant.h"
#include "bus_connect.h"
#include "options.h"
#include "verbs.h"

namespace zvbus {

using dbus1::Err;
using zvtool::Options;

namespace {

// An error as the tool reports it: a bus error by name and text, anything else by text.
int fail(const Err& e) {
  if (const auto* b = e.as<dbus1::Error>())
    std::cerr << b->Name << ": " << e.message() << "\n";
  else
    std::cerr << e.message() << "\n";
  return 1;
}

Err parseTimeout(const Options& o, double& seconds) {
  seconds = 0;
  if (!o.has("timeout") || zvtool::parseSeconds(o.get("timeout"), seconds)) return {};
  return Err::plain("zvbus: invalid timeout: " + o.get("timeout"));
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
  if (o.positional.size() > 3) {
    std::vector<std::string> rest(o.positional.begin() + 4, o.positional.end());
    if (Err e = parseArgs(o.positional[3], rest, body)) return fail(e);
  }
  auto [conn, err] = zvtool::connectBus(o.find("address"));
  if (err) return fail(err);

  dbus1::Context ctx = dbus1::Context::Background();
  dbus1::CancelFunc cancel;
  if (timeout > 0) std::tie(ctx, cancel) = dbus1::WithTimeout(ctx, std::chrono::duration<double>(timeout));
  dbus1::Object obj = conn->Object(o.positional[0], dbus1::ObjectPath(o.positional[1]));
  auto call = obj.CallWithContext(ctx, o.positional[2], 0, std::move(body));
  if (cancel) cancel();
  int status = 0;
  if (call->Err) {
    status = fail(call->Err);
  } else {
    for (const dbus1::Value& v : call->Body) std::cout << dbus1::MakeVariant(v).String() << "\n";
  }
  conn->Close();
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
  conn->Close();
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
      conn->Close();
      return fail(call->Err);
    }
  }
  dbus1::MessageQueue messages(64);
  conn->Eavesdrop(messages);  // from now on every message comes here; nothing else is routed
  std::thread([stop, conn = conn] {
    int sig = 0;
    sigwait(&stop, &sig);
    conn->Close();  // closes the queue, which ends the loop below
  }).detach();

  while (auto m = messages.recv()) {
    if (m->Type != dbus1::TypeSignal) continue;
    std::cout << m->String() << std::endl;
  }
  conn->Close();  // returns once the connection's reading thread is done
  return 0;
}

}  // namespace zvbus
