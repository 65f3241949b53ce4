// The private bus and the echo servers, started on first use.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "bus_fixture.h"
#include "roundtrip/common.h"

namespace roundtrip {

namespace {

const char* const kPeers[] = {"ours", "sd-bus", "GDBus"};

// This program again as `--serve PEER ADDRESS NAME`; returns once the server owns its name
// (it writes a line on its standard output then).
pid_t startServer(const std::string& peer, const std::string& address) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  std::string name = serverName(peer);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "zv_bench_roundtrip", "--serve", peer.c_str(), address.c_str(), name.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  pollfd p{out[0], POLLIN, 0};
  char c = 0;
  bool ready = ::poll(&p, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1;
  ::close(out[0]);
  if (!ready) die("the " + peer + " server did not start");
  return pid;
}

struct Env {
  testbus::PrivateBus bus;
  std::vector<pid_t> servers;

  Env() {
    if (!bus.ok()) die("dbus-daemon did not start");
    for (const char* p : kPeers) servers.push_back(startServer(p, bus.address()));
  }
  ~Env() {
    for (pid_t pid : servers) ::kill(pid, SIGTERM);
    for (pid_t pid : servers) ::waitpid(pid, nullptr, 0);
  }
};

std::mutex envLck;
std::unique_ptr<Env> theEnv;

Env& env() {
  std::lock_guard<std::mutex> lk(envLck);
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

}  // namespace

const std::string& echoPayload() {
  static const std::string s = [] {
    std::string p;
    for (int i = 0; i < 64; ++i) p += static_cast<char>('a' + i % 26);
    return p;
  }();
  return s;
}

const std::string& signalPayload() {
  static const std::string s = [] {
    std::string p;
    for (int i = 0; i < 1024; ++i) p += static_cast<char>('A' + i % 26);
    return p;
  }();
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

void stopEnv() {
  std::lock_guard<std::mutex> lk(envLck);
  theEnv.reset();
}

void die(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "zv_bench_roundtrip: %s\n", what.c_str());
  std::_Exit(1);
}

bool Counter::waitFor(uint64_t target) {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return count_.load() >= target; });
}

}  // namespace roundtrip
