#include "auth_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zvctl {

namespace {
constexpr int kRegisterWaitMs = 2000;
}

bool interactiveSession() { return isatty(STDIN_FILENO) == 1 && geteuid() != 0; }

std::unique_ptr<AuthAgent> AuthAgent::start() {
  int notify[2];
  if (pipe2(notify, O_CLOEXEC) != 0) return nullptr;
  const std::string self = std::to_string(getpid());
  const std::string fd = std::to_string(notify[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    close(notify[0]);
    close(notify[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The agent gets the notification descriptor, its signals back, and nothing else.
    fcntl(notify[1], F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execlp("pkttyagent", "pkttyagent", "--process", self.c_str(), "--fallback", "--notify-fd", fd.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(notify[1]);
  // pkttyagent closes the descriptor once it is registered (or when it ends).
  pollfd p{notify[0], POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, kRegisterWaitMs);
  while (rc < 0 && errno == EINTR);
  close(notify[0]);
  // One that could not register (no polkit on this bus) ends right after closing it.
  int status = 0;
  for (int i = 0; i < 10; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return nullptr;  // missing or refused
    usleep(10 * 1000);
  }
  return std::unique_ptr<AuthAgent>(new AuthAgent(pid));
}

AuthAgent::~AuthAgent() {
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zvctl
