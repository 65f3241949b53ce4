// Round trips between two peers without a bus daemon: this library, sd-bus, and a raw
// Unix-socket ping-pong of the same message bytes.
//
//   zv_bench_p2p [harness options]   (bench/harness/harness.h)
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "harness/server_process.h"
#include "p2p/common.h"

namespace p2p {

const std::string& payload() {
  static const std::string p(64, 'x');
  return p;
}

void die(const std::string& what) {
  std::fprintf(stderr, "zv_bench_p2p: %s\n", what.c_str());
  std::exit(1);
}

Server spawn(const std::function<int(int fd)>& serve) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(sv[1]);
    _exit(serve(sv[0]));
  }
  close(sv[0]);
  return {sv[1], pid};
}

void stop(Server& s) {
  if (s.pid <= 0) return;
  if (s.clientFd >= 0) close(s.clientFd);
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  s = {};
}

}  // namespace p2p

int main(int argc, char** argv) {
  using namespace p2p;
  std::vector<Peer> peers{ours(), sdbus(), raw()};
  for (Peer& p : peers) p.start();  // every fork before the first thread
  // The goal: a round trip costs at most twice the raw ping-pong.
  peers[2].runner.target = 0.5;
  // CPU time of both sides: this process and the peer's server.
  for (Peer& p : peers) p.runner.cpu = [&p] { return bench::selfSeconds() + bench::processSeconds(p.serverPid()); };
  std::vector<bench::Case> cases{
      {kCase, {peers[0].runner, peers[1].runner, peers[2].runner}, "calls/s", true, kCalls, "CPU us/call"},
  };
  int rc = bench::Main(argc, argv, cases);
  for (Peer& p : peers) p.close();
  return rc;
}
