// What the module decides before it asks the service: remote origins and refused ids.
#include <gtest/gtest.h>

#include "login_checks.h"
#include "zv4471/device_bus.h"

namespace zvpam {
namespace {

TEST(PamLoginChecks, AnyRemoteHostIsRemote) {
  struct Case {
    const char* rhost;
    bool remote;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"192.0.2.7", true}, Case{"host.example", true},
                        Case{"2001:db8::1", true},
                        // A login over the loopback can come from a session that is itself remote.
                        Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"::1", true}}) {
    SCOPED_TRACE(c.rhost ? c.rhost : "(unset)");
    EXPECT_EQ(isRemoteHost(c.rhost), c.remote);
  }
}

TEST(PamLoginChecks, TheAllUsersIdAndTheEmptyIdAreRefused) {
  EXPECT_TRUE(refusedId(zv4471::kAllUsersId));
  EXPECT_TRUE(refusedId(""));
  for (const char* id : {"alice", "1000", "0", "00000000-0000-0000-0000-00000000000", "root"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(refusedId(id));
  }
}

}  // namespace
}  // namespace zvpam
