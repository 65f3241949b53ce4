/*
 * Runs a dbus-daemon in a fresh temporary directory and keeps its pid, directory and listen
 * addresses for the tests. The constructor writes a configuration or takes the given one, forks,
 * and reads the addresses the child prints on a pipe; the destructor stops the child and then
 * deletes the directory. A step that fails leaves the pid or the address list unset, which is what
 * ok() reports.
 */
#include "bus_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testbus {

PrivateBus::PrivateBus(const Options& o) {
  char tmpl[] = "/tmp/zv-bus-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::string conf = o.config.empty() ? dir_ + "/bus.conf" : o.config;
  std::vector<std::string> args{"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1", "--nosyslog"};
  if (!o.config.empty()) {
    ::chmod(dir_.c_str(), 0755);
    args.push_back("--address=unix:path=" + dir_ + "/bus");
  } else {
    std::ofstream f(conf);
    f << "<busconfig>\n  <type>system</type>\n";
    f << "  <listen>unix:path=" << dir_ << "/bus</listen>\n";
    if (o.abstract) f << "  <listen>unix:abstract=" << dir_ << "/abstract</listen>\n";
    if (o.tcp) {
      f << "  <listen>tcp:host=127.0.0.1,port=0</listen>\n";
      f << "  <listen>nonce-tcp:host=127.0.0.1,port=0</listen>\n";
    }
    for (const auto& a : o.auth) f << "  <auth>" << a << "</auth>\n";
    for (const auto& [name, value] : o.limits) f << "  <limit name=\"" << name << "\">" << value << "</limit>\n";
    f << "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    ::dup2(out[1], 1);
    int log = ::open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) ::dup2(log, 2);  // its complaints (fd limits and such) stay out of the test output
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change from here to the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("dbus-daemon", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // A failed fork stores -1 here, so ok() is false and the destructor signals no process.
  pid_ = pid;
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Each wait lasts at most ten seconds. A child that exits without printing closes the pipe, and
  // the read of 0 bytes ends the loop.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
    char buf[1024];
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  line = line.substr(0, line.find('\n'));
  size_t start = 0;
  while (start < line.size()) {
    // For the last address semi is npos and the length is too large, which substr cuts to the end:
    // "a;b" gives "a", then "b".
    size_t semi = line.find(';', start);
    addrs_.push_back(line.substr(start, semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
}

PrivateBus::~PrivateBus() {
  // The child is reaped before its directory goes, so it no longer writes there during the
  // removal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string PrivateBus::address(const std::string& prefix) const {
  for (const auto& a : addrs_)
    if (a.rfind(prefix, 0) == 0) return a;
  return {};
}

}  // namespace testbus
