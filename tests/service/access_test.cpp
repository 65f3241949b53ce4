// Who may act for which id: the rules of PolkitAccess over a fake bus (uids of unique
// names), a fake polkit (records what it is asked, answers as set) and a fake user database
// with an all-digit user name that is another user's uid.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "err_checks.h"
#include "question_log.h"
#include "zv4471/device_bus.h"

namespace zvtest {
namespace {

// root 0, alice 1000, mallory 1001, a user named "1000" with uid 1002; uid 4242 has no user.
zv::UserDb fakeUsers() {
  static const std::map<std::string, uint32_t> byName = {{"root", 0}, {"alice", 1000}, {"mallory", 1001}, {"1000", 1002}};
  return zv::UserDb{
      [](const std::string& n) -> std::optional<uint32_t> {
        auto it = byName.find(n);
        if (it == byName.end()) return std::nullopt;
        return it->second;
      },
      [](uint32_t uid) -> std::optional<std::string> {
        for (const auto& [n, u] : byName)
          if (u == uid) return n;
        return std::nullopt;
      },
  };
}

class FakeUids : public zv::CallerUids {
 public:
  std::pair<uint32_t, dbus1::Err> UidOf(const std::string& name) override {
    if (name == ":1.root") return {0, {}};
    if (name == ":1.alice") return {1000, {}};
    if (name == ":1.mallory") return {1001, {}};
    if (name == ":1.digits") return {1002, {}};
    if (name == ":1.nouser") return {4242, {}};
    return {0, dbus1::Err::plain("org.freedesktop.DBus.Error.NameHasNoOwner")};  // ":1.gone"
  }
};

class FakeAuthority : public zv::Authority {
 public:
  dbus1::Err answer;  // what every check gives
  dbus1::Err Check(const zv::Caller& caller, std::string_view action) override {
    log_.add(caller.name + " " + std::string(action));
    return answer;
  }
  std::vector<std::string> asked() { return log_.all(); }

 private:
  QuestionLog log_;
};

const std::string kAll = zv4471::kAllUsersId;
constexpr const char* kVerify = zv::kActionVerify;
constexpr const char* kEnroll = zv::kActionEnroll;
constexpr const char* kManage = zv::kActionManage;
constexpr const char* kNone = "";  // polkit not asked

struct Row {
  const char* caller;
  std::string id;
  const char* verifyAction;  // the action asked for Scope::Verify (kNone: not asked)
  const char* enrollAction;
  const char* refusal;  // the refusal's text without asking polkit, or "" when allowed/asked
};

TEST(PolkitAccess, WhoIsAskedForWhatForWhom) {
  const Row rows[] = {
      // root: anyone, never polkit
      {":1.root", "alice", kNone, kNone, ""},
      {":1.root", "1000", kNone, kNone, ""},
      {":1.root", kAll, kNone, kNone, ""},
      {":1.root", "nobody-known", kNone, kNone, ""},
      // alice (uid 1000): own name; own uid only while no user is named so
      {":1.alice", "alice", kVerify, kEnroll, ""},
      {":1.alice", "mallory", kManage, kManage, ""},
      {":1.alice", "1001", kManage, kManage, ""},
      {":1.alice", "1000", kManage, kManage, ""},  // the NAME of uid 1002 wins over alice's uid
      {":1.alice", "nobody-known", kManage, kManage, ""},
      {":1.alice", kAll, kNone, kNone, "not authorized: the all-users id is for root only"},
      // mallory (uid 1001): own uid
      {":1.mallory", "1001", kVerify, kEnroll, ""},
      {":1.mallory", "alice", kManage, kManage, ""},
      {":1.mallory", "01001", kManage, kManage, ""},  // not the decimal form
      {":1.mallory", kAll, kNone, kNone, "not authorized: the all-users id is for root only"},
      // the user named "1000" (uid 1002): its name and its uid
      {":1.digits", "1000", kVerify, kEnroll, ""},
      {":1.digits", "1002", kVerify, kEnroll, ""},
      // a uid without a user, a name the bus does not know
      {":1.nouser", "4242", kNone, kNone, "not authorized: the caller's user is unknown"},
      {":1.gone", "alice", kNone, kNone, "not authorized: the caller's user is unknown"},
  };
  for (const Row& row : rows) {
    for (auto [scope, action] : {std::pair{zv::Scope::Verify, row.verifyAction}, std::pair{zv::Scope::Enroll, row.enrollAction}}) {
      SCOPED_TRACE(std::string(row.caller) + " for " + row.id + (scope == zv::Scope::Verify ? " (verify)" : " (enroll)"));
      auto authority = std::make_shared<FakeAuthority>();
      zv::PolkitAccess access(std::make_shared<FakeUids>(), authority, fakeUsers());
      auto [uid, err] = access.Permit(zv::Caller{row.caller, false}, row.id, scope);
      if (*row.refusal) {
        EXPECT_EQ(err.message(), row.refusal);
        EXPECT_EQ(errName(err), zv::kErrPermissionDenied);
      } else {
        EXPECT_NO_ERR(err);
      }
      const std::vector<std::string> expected =
          *action ? std::vector<std::string>{std::string(row.caller) + " " + action} : std::vector<std::string>{};
      EXPECT_EQ(authority->asked(), expected);
    }
  }
}

TEST(PolkitAccess, PolkitsRefusalIsTheCallersAnswerAndRootIsTold) {
  auto authority = std::make_shared<FakeAuthority>();
  authority->answer = zv::permissionDenied(kManage);
  zv::PolkitAccess access(std::make_shared<FakeUids>(), authority, fakeUsers());
  // The same refusal for another user with and without fingers, known or not: the store
  // plays no part.
  for (const char* other : {"alice", "nobody-known", "1000"}) {
    auto [uid, err] = access.Permit(zv::Caller{":1.mallory", false}, other, zv::Scope::Verify);
    EXPECT_EQ(uid, 1001u);
    EXPECT_EQ(err.message(), "not authorized: com.zezovavaro.fprint.zv4471.manage") << other;
  }
  EXPECT_TRUE(access.IsRoot(zv::Caller{":1.root", false}));
  EXPECT_FALSE(access.IsRoot(zv::Caller{":1.alice", false}));
  EXPECT_FALSE(access.IsRoot(zv::Caller{":1.gone", false}));
}

TEST(OwnId, NamesAndDecimalUids) {
  const zv::UserDb users = fakeUsers();
  struct Case {
    uint32_t uid;
    const char* name;
    const char* id;
    bool own;
  } cases[] = {
      {1000, "alice", "alice", true},  {1000, "alice", "1000", false},  // "1000" is uid 1002's name
      {1001, "mallory", "1001", true}, {1001, "mallory", "+1001", false}, {1001, "mallory", "1001 ", false},
      {1001, "mallory", "", false},    {1002, "1000", "1000", true},      {1002, "1000", "1002", true},
  };
  for (const Case& c : cases) EXPECT_EQ(zv::isOwnId(users, c.uid, c.name, c.id), c.own) << c.name << " / " << c.id;
}

}  // namespace
}  // namespace zvtest
