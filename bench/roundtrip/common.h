// Round trips and signals through one private dbus-daemon, for each implementation:
// its own client calling its own server, its own emitter sending to its own subscriber.
//
// The daemon and the three echo servers are started on first use (env.cpp): each server
// is this program run again as `--serve PEER ADDRESS NAME`, a process of its own, so the
// peers are symmetric. Emitter and subscriber live in the benchmark process, on two
// connections; the subscriber reads on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace roundtrip {

inline constexpr const char* kPath = "/com/zezovavaro/Bench";
inline constexpr const char* kIface = "com.zezovavaro.Bench";
inline constexpr const char* kEcho = "Echo";         // s -> s
inline constexpr const char* kSignal = "Data";       // s, from kPath/<peer tag>
inline constexpr size_t kInFlight = 64;              // pipelined calls outstanding

// The echo argument (64 bytes) and the signal argument (1 KiB).
const std::string& echoPayload();
const std::string& signalPayload();

// The private bus, with the three servers on it; started on first use.
const std::string& busAddress();
// The bus name of a peer's echo server ("ours", "sd-bus", "GDBus").
std::string serverName(std::string_view peer);
// The path a peer's emitter sends its signals from, so that no subscriber sees another
// peer's signals.
std::string signalPath(std::string_view peer);
// CPU seconds used so far by this process, the peer's server and the bus daemon.
double cpuSeconds(std::string_view peer);
// Ends the servers and the bus (after the clients have closed).
void stopEnv();

// Ends the program with a message: a benchmark that lost a reply cannot go on.
[[noreturn]] void die(const std::string& what);

// Signals received by a subscriber thread, waited for by the emitting runner.
class Counter {
 public:
  // One signal received; `good`: its argument was the payload.
  void add(bool good) {
    if (!good) bad_.fetch_add(1, std::memory_order_relaxed);
    uint64_t c = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (c >= target_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
  }
  // Marks the start of a batch of n; returns the count to wait for.
  uint64_t expect(uint64_t n) {
    uint64_t t = count_.load() + n;
    target_.store(t);
    return t;
  }
  // Waits until `target` signals have come (false after 60 s).
  bool waitFor(uint64_t target);
  uint64_t bad() const { return bad_.load(); }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> target_{UINT64_MAX};
  std::atomic<uint64_t> bad_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

// Case names, in table order, and the runs per batch each case makes.
inline constexpr const char* kCaseSequential = "echo 64 B, sequential";
inline constexpr const char* kCasePipelined = "echo 64 B, 64 in flight";
inline constexpr const char* kCaseSignals = "signal 1 KiB to 1 subscriber";
inline constexpr size_t kSequentialCalls = 10000;
inline constexpr size_t kPipelinedCalls = 10000;
inline constexpr size_t kSignals = 40000;

// The runners of one peer in case order, from its client state (made on first use by
// `state()`), which has echo() -> the reply's text, pipelined(n), emit(n) and a Counter got.
template <class StateFn>
std::vector<bench::Runner> makeRunners(const std::string& peer, StateFn state) {
  return {
      {peer, [state](size_t n) { for (size_t i = 0; i < n; ++i) state().echo(); },
       [state] { return state().echo() == echoPayload(); }},
      {peer, [state](size_t n) { state().pipelined(n); },
       [state] {
         state().pipelined(kInFlight * 2 + 1);
         return true;
       }},
      {peer, [state](size_t n) { state().emit(n); },
       [state] {
         state().emit(3);
         return state().got.bad() == 0;
       }},
  };
}

// Each implementation's runners in case order, its server, and its clean-up.
std::vector<bench::Runner> oursRunners();
std::vector<bench::Runner> sdbusRunners();
std::vector<bench::Runner> gdbusRunners();
int serveOurs(const std::string& address, const std::string& name);
int serveSdbus(const std::string& address, const std::string& name);
int serveGdbus(const std::string& address, const std::string& name);
void closeOurs();
void closeSdbus();
void closeGdbus();

}  // namespace roundtrip
