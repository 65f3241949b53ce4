// sd-bus (libsystemd): sd_bus_call_method and sd_bus_call_method_async against a method of
// an object vtable; sd_bus_emit_signal to a match callback run by a thread's process loop.
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "harness/sdbus_echo.h"
#include "harness/server_process.h"
#include "roundtrip/common.h"

namespace roundtrip {

namespace {

// sd-bus reports failure as a negative errno, hence `-r` for strerror. Zero and positive results
// pass, so callers can still use the value, as the process loops do.
void ok(int r, const char* what) {
  if (r < 0) die(std::string("sd-bus: ") + what + ": " + std::strerror(-r));
}

// Address and bus-client mode must be set before the start; the mode makes sd-bus say Hello to the
// daemon. The caller owns the returned reference.
sd_bus* connect(const std::string& address) {
  sd_bus* b = nullptr;
  ok(sd_bus_new(&b), "new");
  ok(sd_bus_set_address(b, address.c_str()), "set_address");
  ok(sd_bus_set_bus_client(b, 1), "set_bus_client");
  ok(sd_bus_start(b), "start");
  return b;
}

// Runs the bus's queue until `done` says so.
template <class F>
void processUntil(sd_bus* b, F done) {
  while (!done()) {
    int r = sd_bus_process(b, nullptr);
    ok(r, "process");
    // Progress was made, perhaps by the very callback `done` was waiting for, so ask again before
    // a wait that has no timeout.
    if (r > 0) continue;
    ok(sd_bus_wait(b, UINT64_MAX), "wait");
  }
}

// Reads the echoed text of a reply; false for an error reply or another text length.
bool readEcho(sd_bus_message* m, const char** out) {
  if (sd_bus_message_is_method_error(m, nullptr)) return false;
  // `*out` points into the message and is valid only while `m` is referenced.
  return sd_bus_message_read(m, "s", out) >= 0 && std::strlen(*out) == echoPayload().size();
}

struct State {
  sd_bus* client = connect(busAddress());      // calls and emits (this thread only)
  // A connection must not be used by two threads at once, so each side has its own.
  sd_bus* subscriber = connect(busAddress());  // the drain thread's after set-up
  std::string name = serverName("sd-bus");
  std::string path = signalPath("sd-bus");
  Counter got;
  std::atomic<bool> stop{false};
  std::thread drain;

  // Pipelined calls in progress.
  size_t sent = 0, answered = 0, total = 0;

  State() {
    // Blocks until the daemon has installed the match, so no later emit can precede it. With no
    // slot requested, the match lives as long as the connection.
    ok(sd_bus_match_signal(subscriber, nullptr, nullptr, path.c_str(), kIface, kSignal, onSignal, this), "match");
    drain = std::thread([this] {
      while (!stop.load()) {
        int r = sd_bus_process(subscriber, nullptr);
        ok(r, "process");
        if (r > 0) continue;
        ok(sd_bus_wait(subscriber, 100000), "wait");  // 100 ms: looks at `stop` again
      }
    });
  }
  ~State() {
    // The thread must be joined before its connection is closed; an idle one notices `stop` within
    // about 100 ms.
    stop = true;
    drain.join();
    sd_bus_flush_close_unref(subscriber);
    sd_bus_flush_close_unref(client);
  }

  static int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* st = static_cast<State*>(data);
    const char* s = nullptr;
    bool good = sd_bus_message_read(m, "s", &s) >= 0 && s == signalPayload();
    st->got.add(good);
    return 0;
  }

  std::string echo() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client, name.c_str(), kPath, kIface, kEcho, &e, &reply, "s", echoPayload().c_str());
    if (r < 0) die(std::string("sd-bus: Echo: ") + (e.message ? e.message : std::strerror(-r)));
    const char* s = nullptr;
    if (!readEcho(reply, &s)) die("sd-bus: Echo: wrong reply");
    // Copied before the unref frees the text.
    std::string out = s;
    sd_bus_message_unref(reply);
    return out;
  }

  static int onReply(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* st = static_cast<State*>(data);
    const char* s = nullptr;
    if (!readEcho(m, &s)) die("sd-bus: Echo: wrong reply");
    ++st->answered;
    // Each reply starts the next call, keeping the window full. If kInFlight were 4 and total 10,
    // four calls go out first, replies 1 to 6 send one each, and 7 to 10 only count.
    if (st->sent < st->total) st->send();
    return 0;
  }

  void send() {
    ok(sd_bus_call_method_async(client, nullptr, name.c_str(), kPath, kIface, kEcho, onReply, this, "s",
                                echoPayload().c_str()),
       "call_method_async");
    ++sent;
  }

  void pipelined(size_t n) {
    // Plain counters suffice: onReply runs inside processUntil, on this same thread.
    sent = answered = 0;
    total = n;
    while (sent < n && sent < kInFlight) send();
    processUntil(client, [&] { return answered == total; });
  }

  void emit(size_t n) {
    // Taken before the first emit, since the drain thread may count signals while the loop still
    // runs.
    uint64_t target = got.expect(n);
    for (size_t i = 0; i < n; ++i)
      ok(sd_bus_emit_signal(client, path.c_str(), kIface, kSignal, "s", signalPayload().c_str()), "emit_signal");
    // Nothing processes `client` during the wait below, so queued signals must be written out now.
    ok(sd_bus_flush(client), "flush");
    if (!got.waitFor(target)) die("sd-bus: signals lost");
  }
};

std::unique_ptr<State> theState;

State& state() {
  // Built on first use, and again if used after closeSdbus.
  if (!theState) theState = std::make_unique<State>();
  return *theState;
}

}  // namespace

std::vector<bench::Runner> sdbusRunners() { return makeRunners("sd-bus", state); }

void closeSdbus() { theState.reset(); }

int serveSdbus(const std::string& address, const std::string& name) {
  sd_bus* b = connect(address);
  // The object is added before the name is requested, so whoever sees the name finds it.
  ok(sd_bus_add_object_vtable(b, nullptr, kPath, kIface, bench::kSdbusEchoVtable, nullptr), "add_object_vtable");
  ok(sd_bus_request_name(b, name.c_str(), 0), "request_name");
  bench::serverReady();
  processUntil(b, [] { return false; });
  return 0;
}

}  // namespace roundtrip
