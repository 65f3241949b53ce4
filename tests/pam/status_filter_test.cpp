// Which VerifyStatus signals the module believes: only the service owner's, after the
// reply to its own Verify, for the claimed id.
#include <gtest/gtest.h>

#include <string>

#include "dbus1/conn/object.h"
#include "status_filter.h"
#include "zv4471/device_bus.h"

namespace zvpam {
namespace {

// The bus stamps signals with the sender's unique name, so this is compared, and the well-known
// name as sender is refused below.
constexpr char kOwner[] = ":1.7";

// The service's reply to Verify had serial 40.
constexpr uint32_t kReply = 40;

// The defaults make a signal that is believed once the reply is in: code 0 and serial 41, one past
// the reply. Each case then changes only the part it is about.
dbus1::Signal status(std::string sender, std::string id, int32_t code = 0, uint32_t serial = kReply + 1,
                     std::string member = "VerifyStatus", std::string path = zv4471::kObjectPath) {
  dbus1::Signal s;
  s.Serial = serial;
  s.Sender = std::move(sender);
  s.Path = dbus1::ObjectPath(path);
  s.Name = std::string(zv4471::kInterfaceName) + "." + member;
  s.Body = dbus1::Args(id, code, std::string());
  return s;
}

TEST(PamStatusFilter, OnlyTheOwnersStatusForTheIdAfterTheReply) {
  struct Case {
    const char* what;
    dbus1::Signal signal;
    bool answered;  // the reply to Verify has come
    bool believed;
  };
  // The serial must be strictly greater than the reply's 40: 39 and 40 are refused, 41 and 1040
  // believed. Code 1, a no-match, is believed like a match, because the filter judges where a
  // status comes from and not what it says.
  const Case cases[] = {
      {"own status after the reply", status(kOwner, "alice"), true, true},
      {"own no-match after the reply", status(kOwner, "alice", 1), true, true},
      {"own status, the reply not taken yet", status(kOwner, "alice"), false, false},
      {"own status sent before the reply (stale)", status(kOwner, "alice", 0, kReply - 1), true, false},
      {"own status with the reply's serial", status(kOwner, "alice", 0, kReply), true, false},
      {"own status long after the reply", status(kOwner, "alice", 0, kReply + 1000), true, true},
      {"another connection (forged)", status(":1.9", "alice"), true, false},
      {"the well-known name as sender", status(zv4471::kBusName, "alice"), true, false},
      {"no sender", status("", "alice"), true, false},
      {"the bus as sender", status("org.freedesktop.DBus", "alice"), true, false},
      {"another id", status(kOwner, "bob"), true, false},
      {"the all-users id", status(kOwner, zv4471::kAllUsersId), true, false},
      {"an EnrollStatus", status(kOwner, "alice", 0, kReply + 1, "EnrollStatus"), true, false},
      {"another path", status(kOwner, "alice", 0, kReply + 1, "VerifyStatus", "/other"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new filter for each case, so no verdict depends on the signals judged before it.
    StatusFilter f(kOwner, "alice");
    f.verifyStarted();
    if (c.answered) f.verifyAnswered(kReply);
    StatusFilter::Verdict v = f.judge(c.signal);
    EXPECT_EQ(v.kind == StatusFilter::Kind::Status, c.believed) << v.why;
    // A refusal must give its reason in why; a believed status leaves it empty.
    EXPECT_EQ(v.why.empty(), c.believed);
  }
}

// Runs two verifications through one filter. With the first reply at 40, serial 42 is believed.
// With the second at 50, serial 45 is refused and 51 believed.
TEST(PamStatusFilter, EachVerifyShutsStatusesOutUntilItsReply) {
  StatusFilter f(kOwner, "alice");
  EXPECT_EQ(f.judge(status(kOwner, "alice")).kind, StatusFilter::Kind::Ignored);  // before any Verify
  f.verifyStarted();
  f.verifyAnswered(kReply);
  StatusFilter::Verdict v = f.judge(status(kOwner, "alice", 1, kReply + 2));
  EXPECT_EQ(v.kind, StatusFilter::Kind::Status);
  EXPECT_EQ(v.code, 1);
  // Starting again has to forget the earlier reply. If 40 were still in force, the status with
  // serial 45 below would pass as an answer to the new try.
  f.verifyStarted();  // the next try after a no-match
  EXPECT_EQ(f.judge(status(kOwner, "alice", 0, kReply + 5)).kind, StatusFilter::Kind::Ignored);
  f.verifyAnswered(kReply + 10);
  // The first verification's late statuses are stale now.
  EXPECT_EQ(f.judge(status(kOwner, "alice", 0, kReply + 5)).kind, StatusFilter::Kind::Ignored);
  EXPECT_EQ(f.judge(status(kOwner, "alice", 0, kReply + 11)).kind, StatusFilter::Kind::Status);
}

}  // namespace
}  // namespace zvpam
