// setuid-probe: what the library decides about the process it runs in, one "key=value"
// line each, for setuid_env_test.py, which installs it setuid root and runs it as another
// user with a hostile environment. Then it connects to the system bus address it chose
// (for 2 s at most) and says how that went.
#include <sys/auxv.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "dbus1/conn/conn.h"
#include "dbus1/transport/auth.h"
#include "dbus1/transport/privilege.h"

int main() {
  using namespace dbus1;
  std::printf("atsecure=%lu\nruid=%u\neuid=%u\n", ::getauxval(AT_SECURE), ::getuid(), ::geteuid());
  std::printf("privileged=%d\n", RunsPrivileged() ? 1 : 0);
  std::string system = getSystemBusPlatformAddress();
  std::printf("system=%s\n", system.c_str());
  auto [session, serr] = getSessionBusAddress();
  std::printf("session=%s\n", serr ? serr.message().c_str() : session.c_str());
  std::printf("home=%s\n", getHomeDir().c_str());
  std::printf("mechanisms=%zu\n", DefaultAuthList().size());
  std::fflush(stdout);
  auto [conn, err] = ConnectUntil(system, DeadlineIn(std::chrono::seconds(2)));
  std::printf("connect=%s\n", err ? err.message().c_str() : "ok");
  if (conn) (void)conn->CloseAndJoin();
  return 0;
}
