// Whether the process runs with privileges its caller does not have (a setuid or setgid
// program such as su, a program with file capabilities), and reading the environment
// with that in mind.
//
// Such a process inherits the environment of whoever started it, so a variable that
// chooses what the library trusts (the bus to connect to, the directory of the cookie
// keyrings) would let that caller choose it. Every environment read in the library that
// can change its behaviour goes through TrustedEnv.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace dbus1 {

// What the decision looks at.
struct ProcessIds {
  bool atSecure = false;  // getauxval(AT_SECURE): the kernel started the program privileged
  uid_t ruid = 0, euid = 0;
  gid_t rgid = 0, egid = 0;
};

// The calling process's values, read now.
ProcessIds CurrentProcessIds();

// Privileged: AT_SECURE, or real and effective user differ, or real and effective group
// differ. (glibc's secure_getenv looks at AT_SECURE only; a process that changed its ids
// after it started has no AT_SECURE but runs privileged all the same.)
bool IsPrivileged(const ProcessIds& ids);

// IsPrivileged(CurrentProcessIds()).
bool RunsPrivileged();

// The environment variable `name` (set and not empty), or none; always none in a
// privileged process.
std::optional<std::string> TrustedEnv(const char* name);

}  // namespace dbus1
