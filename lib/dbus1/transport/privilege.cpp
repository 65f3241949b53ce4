/*
 * Returns an environment variable's value only while the process runs without raised privileges,
 * judged by the kernel's AT_SECURE flag and by whether the real and effective ids match.
 */
#include "dbus1/transport/privilege.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

namespace dbus1 {

ProcessIds CurrentProcessIds() {
  ProcessIds ids;
  ids.atSecure = ::getauxval(AT_SECURE) != 0;
  ids.ruid = ::getuid();
  ids.euid = ::geteuid();
  ids.rgid = ::getgid();
  ids.egid = ::getegid();
  return ids;
}

bool IsPrivileged(const ProcessIds& ids) { return ids.atSecure || ids.ruid != ids.euid || ids.rgid != ids.egid; }

bool RunsPrivileged() { return IsPrivileged(CurrentProcessIds()); }

std::optional<std::string> TrustedEnv(const char* name) {
  if (RunsPrivileged()) return std::nullopt;
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace dbus1
