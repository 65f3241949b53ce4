// Round trips between two peers, no bus daemon: each implementation's client calls its own
// echo server over a socketpair, the server being a process of its own (forked before any
// thread starts). The raw case sends the very bytes of the call and the reply over a
// socketpair with plain write and read: the floor that any library's own cost adds to.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace p2p {

inline constexpr const char* kPath = "/com/zezovavaro/Bench";
inline constexpr const char* kIface = "com.zezovavaro.Bench";
inline constexpr const char* kEcho = "Echo";  // s -> s
inline constexpr const char* kCase = "echo 64 B, peer to peer";
inline constexpr size_t kCalls = 10000;

// The echo argument (64 bytes).
const std::string& payload();

// A server process on one end of a socketpair; the client's end.
struct Server {
  int clientFd = -1;
  pid_t pid = -1;
};
// Forks `serve(fd)` (its exit status is the child's) and returns the other end.
Server spawn(const std::function<int(int fd)>& serve);
// Ends the server (closes the client's end, SIGTERM) and waits for it.
void stop(Server& s);

[[noreturn]] void die(const std::string& what);

// Each peer: its server is spawned by start*(), its runner uses it.
struct Peer {
  std::function<void()> start;  // forks the server (before any thread)
  bench::Runner runner;
  std::function<void()> close;  // closes the client and ends the server
  std::function<pid_t()> serverPid;
};
Peer ours();
Peer sdbus();
Peer raw();

}  // namespace p2p
