// What the library counts as a privileged process, and what it then leaves unread.
#include "dbus1/transport/privilege.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "dbus1/transport/auth.h"
#include "dbus1/transport/transport.h"

namespace dbus1 {
namespace {

TEST(Privilege, DecisionTable) {
  struct Case {
    const char* what;
    ProcessIds ids;
    bool privileged;
  };
  const Case cases[] = {
      {"ids all equal, no AT_SECURE", {false, 1000, 1000, 1000, 1000}, false},
      {"root as itself", {false, 0, 0, 0, 0}, false},
      {"AT_SECURE alone (file capabilities, an LSM)", {true, 1000, 1000, 1000, 1000}, true},
      {"setuid: real user differs from effective", {false, 1000, 0, 1000, 1000}, true},
      {"setgid: real group differs from effective", {false, 1000, 1000, 1000, 42}, true},
      {"setuid root run by nobody, as su is", {true, 65534, 0, 65534, 65534}, true},
      {"effective user dropped below real", {false, 0, 1000, 0, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivileged(c.ids), c.privileged) << c.what;
}

// The test itself runs with equal ids and without AT_SECURE: the variables count.
TEST(Privilege, AnOrdinaryProcessReadsItsEnvironment) {
  ASSERT_FALSE(RunsPrivileged()) << "the test must not run setuid";
  ::setenv("ZV_TRUSTED_PROBE", "value", 1);
  EXPECT_EQ(TrustedEnv("ZV_TRUSTED_PROBE").value_or("none"), "value");
  ::setenv("ZV_TRUSTED_PROBE", "", 1);
  EXPECT_FALSE(TrustedEnv("ZV_TRUSTED_PROBE"));  // empty counts as unset
  ::unsetenv("ZV_TRUSTED_PROBE");

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/x", 1);
  auto [session, err] = getSessionBusAddress();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(session, "unix:path=/run/x");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(getSessionBusAddress().second.message(), "dbus: DBUS_SESSION_BUS_ADDRESS is not set");
}

// A process whose effective group differs from its real one (a real setuid program is
// tested in setuid_env_test.py) reads none of the variables that choose what it trusts.
TEST(Privilege, ChangedIdsIgnoreTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change its effective group";
  // In a child, so that the test process keeps its ids.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/fake-bus", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/fake-bus", 1);
    ::setenv("HOME", "/tmp/fake-home", 1);
    if (::setresgid(0, 65534, 0) != 0) ::_exit(10);
    int bad = 0;
    if (!RunsPrivileged()) bad |= 1;
    if (getSystemBusPlatformAddress() != kSystemBusDefaultAddress) bad |= 2;
    if (!getSessionBusAddress().second) bad |= 4;
    if (getHomeDir() == "/tmp/fake-home") bad |= 8;
    if (DefaultAuthList().size() != 1) bad |= 16;  // EXTERNAL only: no keyring read
    auto cookie = AuthCookieSha1("0", "/tmp/fake-home");
    if (std::get<2>(cookie->FirstData()) != AuthError) bad |= 32;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1 privileged, 2 system bus, 4 session bus, 8 HOME, 16 default "
                                       "mechanisms, 32 cookie mechanism";
}

}  // namespace
}  // namespace dbus1
