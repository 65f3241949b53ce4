// A benchmark's server as a process of its own: the benchmark program run again as
// `--serve PEER ADDRESS NAME`. The server writes one line on its standard output once it
// owns its bus name (serverReady()); the benchmark waits for that line before it goes on.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

class ServerProcess {
 public:
  // Starts `program` (this executable, shown as `argv0`) as `--serve peer address name` and
  // waits up to 20 s for its line; ok() is false when it did not come.
  ServerProcess(const std::string& argv0, const std::string& peer, const std::string& address,
                const std::string& name);
  // Ends the server (SIGTERM, unless stop() did already) and waits for it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM without waiting, so that several servers end side by side.
  void stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool stopped_ = false;
};

// CPU time (user and system) used so far by another process (clock-tick resolution), and
// by this one, in seconds.
double processSeconds(pid_t pid);
double selfSeconds();

// In the server: tells the benchmark that the server is ready.
void serverReady();

}  // namespace bench
