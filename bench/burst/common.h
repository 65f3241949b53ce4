// How long method calls wait before their handler starts when many arrive at once.
//
// One private dbus-daemon, three servers on it, each this program run again as
// `--serve PEER ADDRESS NAME`, a process of its own:
//   "ours"                    Work exported with Conn::Export; the library picks the thread;
//   "ours, thread per call"   the same connection type, eavesdropping on everything it
//                             receives, a new std::thread per call replying with sendReply;
//   "GDBus"                   a registered object whose handler runs the work in a GTask
//                             thread (g_task_run_in_thread) and replies from there.
// One client of our library (client.cpp) sends a whole burst with Object::Go and collects
// the replies; only the server side differs.
//
// The method: Work(t sent_ns, u sleep_ms) -> t started_ns. The handler takes started_ns
// when it starts and then sleeps (not computes) for sleep_ms. All times are
// CLOCK_MONOTONIC nanoseconds, one clock for every process on the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace burst {

inline constexpr const char* kPath = "/com/zezovavaro/Burst";
inline constexpr const char* kIface = "com.zezovavaro.Burst";
inline constexpr const char* kWork = "Work";  // (t sent_ns, u sleep_ms) -> t started_ns

// CLOCK_MONOTONIC now, in nanoseconds.
uint64_t nowNs();
// Sleeps for `ms` milliseconds (std::this_thread::sleep_for).
void sleepMs(uint32_t ms);

// Ends the program with a message: a burst that lost a reply cannot be measured.
[[noreturn]] void die(const std::string& what);

// The servers, by their --serve name, in table order, with the name the tables show.
struct Server {
  const char* peer;   // --serve PEER
  const char* shown;  // in the tables
  const char* busName;
};
inline constexpr Server kServers[] = {
    {"ours", "ours", "com.zezovavaro.Burst.Ours"},
    {"thread-per-call", "ours, thread per call", "com.zezovavaro.Burst.ThreadPerCall"},
    {"GDBus", "GDBus", "com.zezovavaro.Burst.GDBus"},
};

// Each server's main: connects to `address`, exports Work, owns `name`, tells the
// benchmark it is ready and serves until SIGTERM.
int serveOurs(const std::string& address, const std::string& name);
int serveThreadPerCall(const std::string& address, const std::string& name);
int serveGdbus(const std::string& address, const std::string& name);

// One call of a burst, as the client saw it.
struct Sample {
  uint32_t sleepMs = 0;
  uint64_t sentNs = 0;     // taken just before the call was sent
  uint64_t startedNs = 0;  // the server's handler started
  uint64_t repliedNs = 0;  // the client took the reply from its completion queue
};

// The client: one connection of our library to the bus.
class Client {
 public:
  explicit Client(const std::string& address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one Work call per entry of `sleeps` (in that order, all at once) to the server
  // owning `busName`, and collects every reply; the samples come in sending order.
  std::vector<Sample> burst(const std::string& busName, const std::vector<uint32_t>& sleeps);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace burst
