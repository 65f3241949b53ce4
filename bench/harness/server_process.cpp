/*
 * Runs the benchmark program a second time as a child process and measures CPU time. The
 * constructor forks with a pipe as the child's standard output, and the first byte of the line
 * from serverReady() sets ready_. stop() and the destructor share pid_ and stopped_, so SIGTERM
 * goes out once and the destructor reaps the child.
 */
#include "harness/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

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
  // O_CLOEXEC closes both ends at exec; the copy that dup2 puts on descriptor 1 lacks the flag and
  // stays open.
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
    // A child that exits early closes the last write end, so read returns 0 and ready_ stays false
    // without the full wait.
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
  // A pipe makes stdout fully buffered, so without the flush the line would stay in the buffer.
  std::fflush(stdout);
}

double processSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The fields after the command name (which may hold spaces) in parentheses.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because pid and name are cut off. With 100 ticks per second, utime 250
  // and stime 50 give 3.0 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double selfSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench
