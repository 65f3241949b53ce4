// A private dbus-daemon for tests, started by the fixture and killed at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testbus {

class PrivateBus {
 public:
  struct Options {
    std::vector<std::string> auth{"EXTERNAL"};  // <auth> mechanisms offered
    bool tcp = false;                           // also listen on tcp and nonce-tcp
    bool abstract = false;                      // also listen on an abstract socket
    // <limit> settings by name, e.g. {"max_replies_per_connection", 50000}; the daemon's
    // own defaults apply to the others.
    std::vector<std::pair<std::string, long>> limits;
    // A configuration file of the test's own (a system bus's policy, say) instead of the
    // generated one: the daemon listens on the fixture's socket all the same, in a
    // directory other users may enter.
    std::string config;
  };
  PrivateBus() : PrivateBus(Options{}) {}
  explicit PrivateBus(const Options& o);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return pid_ > 0 && !addrs_.empty(); }
  pid_t pid() const { return pid_; }
  // The listen address that begins with `prefix` ("unix:path=", "unix:abstract=", "tcp:",
  // "nonce-tcp:"), as the daemon printed it.
  std::string address(const std::string& prefix = "unix:path=") const;
  // The daemon's HOME and TMPDIR (its cookie keyrings and nonce files live here).
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::vector<std::string> addrs_;
};

}  // namespace testbus
