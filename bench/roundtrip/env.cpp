// The private bus and the echo servers, started on first use.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "bus_fixture.h"
#include "harness/server_process.h"
#include "roundtrip/common.h"

namespace roundtrip {

namespace {

// Owns the environment the peers share: one private bus plus an echo server process for each name
// listed here, all created when the bus address or a CPU figure is first asked for. The same names
// select the server in main's --serve branch and key the map that CPU accounting searches.
const char* const kPeers[] = {"ours", "sd-bus", "GDBus"};

struct Env {
  testbus::PrivateBus bus;
  // Declared after the bus, so destroyed before it. The transparent comparator lets cpuSeconds
  // search by string_view.
  std::map<std::string, bench::ServerProcess, std::less<>> servers;  // by peer

  Env() {
    if (!bus.ok()) die("dbus-daemon did not start");
    for (const char* p : kPeers) {
      auto [it, _] = servers.try_emplace(p, "zv_bench_roundtrip", p, bus.address(), serverName(p));
      if (!it->second.ok()) die(std::string("the ") + p + " server did not start");
    }
  }
  ~Env() {
    for (auto& [_, server] : servers) server.stop();  // all at once; each is waited for as it goes
  }
};

std::mutex envLck;
std::unique_ptr<Env> theEnv;

Env& env() {
  // The lock covers creation, not later use of the reference, so callers must be finished before
  // stopEnv runs.
  std::lock_guard<std::mutex> lk(envLck);
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

}  // namespace

// n letters from `first` on, over and over.
static std::string letters(size_t n, char first) {
  std::string p;
  // The index wraps at 26: 64 letters from 'a' end in 'l', since 63 % 26 is 11.
  for (size_t i = 0; i < n; ++i) p += static_cast<char>(first + i % 26);
  return p;
}

const std::string& echoPayload() {
  static const std::string s = letters(64, 'a');
  return s;
}

const std::string& signalPayload() {
  static const std::string s = letters(1024, 'A');
  return s;
}

const std::string& busAddress() {
  static const std::string address = env().bus.address();
  return address;
}

std::string serverName(std::string_view peer) {
  if (peer == "ours") return "com.zezovavaro.Bench.Ours";
  if (peer == "sd-bus") return "com.zezovavaro.Bench.SdBus";
  return "com.zezovavaro.Bench.GDBus";
}

std::string signalPath(std::string_view peer) {
  if (peer == "ours") return std::string(kPath) + "/ours";
  if (peer == "sd-bus") return std::string(kPath) + "/sdbus";
  return std::string(kPath) + "/gdbus";
}

double cpuSeconds(std::string_view peer) {
  Env& e = env();
  auto server = e.servers.find(peer);
  double serverSeconds = server != e.servers.end() ? bench::processSeconds(server->second.pid()) : 0;
  return bench::selfSeconds() + bench::processSeconds(e.bus.pid()) + serverSeconds;
}

void stopEnv() {
  // Locks directly instead of calling env(), which would start a bus just to end it.
  std::lock_guard<std::mutex> lk(envLck);
  theEnv.reset();
}

void die(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "zv_bench_roundtrip: %s\n", what.c_str());
  // Skips static destructors, hence the explicit flush of stdout above.
  std::_Exit(1);
}

bool Counter::waitFor(uint64_t target) {
  std::unique_lock<std::mutex> lk(m_);
  // The predicate catches signals counted before the wait began; add() notifies under the same
  // mutex, so the last wakeup cannot slip in between check and sleep.
  return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return count_.load() >= target; });
}

}  // namespace roundtrip
