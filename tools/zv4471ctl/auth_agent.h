// Asking the user for a password when polkit wants one.
//
// A user acting on a terminal lets the service's polkit check ask for a password: the
// calls carry ALLOW_INTERACTIVE_AUTHORIZATION. The desktop's authentication agent asks,
// and where there is none (a console, ssh), pkttyagent (Debian package polkitd) started
// for this process asks on the terminal. Root is never asked: the service does not send it
// to polkit.
#pragma once

#include <sys/types.h>

#include <memory>

namespace zvctl {

// Whether calls may wait for a password: standard input is a terminal and the user is
// not root.
bool interactiveSession();

// pkttyagent, registered for this process as a fallback agent (a session's own agent is
// kept), for as long as the object lives.
class AuthAgent {
 public:
  // Started and registered (waited for up to 2 s), or null when pkttyagent is missing or
  // fails. Call it before any thread starts.
  static std::unique_ptr<AuthAgent> start();
  // Ends the agent and waits for it.
  ~AuthAgent();
  AuthAgent(const AuthAgent&) = delete;
  AuthAgent& operator=(const AuthAgent&) = delete;

 private:
  explicit AuthAgent(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace zvctl
