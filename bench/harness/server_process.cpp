#include "harness/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

ServerProcess::ServerProcess(const std::string& argv0, const std::string& peer, const std::string& address,
                             const std::string& name) {
  // This program's file (readlink, not /proc/self/exe itself: under valgrind that names the
  // tool).
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) return;
  self[len] = '\0';
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    ::execl(self, argv0.c_str(), "--serve", peer.c_str(), address.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ > 0) {
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    ready_ = ::poll(&p, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1;
  }
  ::close(out[0]);
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  stop();
  ::waitpid(pid_, nullptr, 0);
}

void ServerProcess::stop() {
  if (pid_ <= 0 || stopped_) return;
  ::kill(pid_, SIGTERM);
  stopped_ = true;
}

void serverReady() {
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace bench
