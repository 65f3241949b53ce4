// sd-bus (libsystemd) between two peers: sd_bus_set_fd on each end of the socketpair, the
// server with sd_bus_set_server and an object vtable; sd_bus_call_method without a
// destination.
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstring>

#include "harness/sdbus_echo.h"
#include "p2p/common.h"

namespace p2p {

namespace {

// Measures sd-bus across a bare socketpair. The start step forks a child that answers calls
// through the vtable, and the first echo builds the client on the parent's end, so later calls
// reuse one connection. Each echo blocks until its reply, and a negative sd-bus result ends the
// process.
void ok(int r, const char* what) {
  if (r < 0) die(std::string("sd-bus: ") + what + ": " + std::strerror(-r));
}

int serve(int fd) {
  sd_bus* b = nullptr;
  sd_id128_t id;
  ok(sd_id128_randomize(&id), "id128_randomize");
  ok(sd_bus_new(&b), "new");
  ok(sd_bus_set_fd(b, fd, fd), "set_fd");
  ok(sd_bus_set_server(b, 1, id), "set_server");
  ok(sd_bus_add_object_vtable(b, nullptr, kPath, kIface, bench::kSdbusEchoVtable, nullptr), "add_object_vtable");
  ok(sd_bus_start(b), "start");
  for (;;) {
    int r = sd_bus_process(b, nullptr);
    if (r < 0) return 0;  // the client went away
    // A positive result means something was processed and more may be queued, so the loop sleeps
    // only after a 0.
    if (r > 0) continue;
    if (sd_bus_wait(b, UINT64_MAX) < 0) return 0;
  }
}

Server server;
sd_bus* client = nullptr;

sd_bus* theClient() {
  if (!client) {
    ok(sd_bus_new(&client), "new");
    ok(sd_bus_set_fd(client, server.clientFd, server.clientFd), "set_fd");
    // Clearing the field keeps stop() from closing a descriptor that sd-bus closes itself.
    server.clientFd = -1;  // the bus's now
    ok(sd_bus_start(client), "start");
  }
  return client;
}

std::string echo() {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(theClient(), nullptr, kPath, kIface, kEcho, &e, &reply, "s", payload().c_str());
  if (r < 0) die(std::string("sd-bus: Echo: ") + (e.message ? e.message : std::strerror(-r)));
  const char* s = nullptr;
  ok(sd_bus_message_read(reply, "s", &s), "read");
  // Copied because s points into the reply, which the unref may free.
  std::string out = s;
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace

Peer sdbus() {
  return {[] { server = spawn(serve); },
          {"sd-bus", [](size_t n) { for (size_t i = 0; i < n; ++i) echo(); }, [] { return echo() == payload(); }},
          [] {
            // Returns null, so a second close skips this step.
            if (client) client = sd_bus_flush_close_unref(client);
            stop(server);
          }, [] { return server.pid; }};
}

}  // namespace p2p
