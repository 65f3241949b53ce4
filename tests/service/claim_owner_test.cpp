// The claim belongs to its connection, and the Access decides for whom a caller acts: the
// device object with a fake Access (root and refusals as set, every question recorded).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "access.h"
#include "err_checks.h"
#include "question_log.h"
#include "service_support.h"

namespace zvtest {
namespace {

class FakeAccess : public zv::Access {
 public:
  std::set<std::string> roots;    // callers that are root
  std::set<std::string> refused;  // ids refused to everyone but root
  std::pair<uint32_t, dbus1::Err> Permit(const zv::Caller& caller, const std::string& id, zv::Scope scope) override {
    log_.add(caller.name + " " + id + (scope == zv::Scope::Verify ? " verify" : " enroll") +
             (caller.interactive ? " interactive" : ""));
    if (roots.count(caller.name)) return {0, {}};
    if (refused.count(id)) return {1000, zv::permissionDenied(zv::kActionManage)};
    return {1000, {}};
  }
  bool IsRoot(const zv::Caller& caller) override { return roots.count(caller.name) > 0; }
  std::vector<std::string> asked() { return log_.take(); }

 private:
  QuestionLog log_;
};

const dbus1::Message kOwner = callFrom(":1.7");
const dbus1::Message kOther = callFrom(":1.8");  // another user, or the owner's second connection
const dbus1::Message kRoot = callFrom(":1.0");

class ClaimOwnerTest : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    access_ = std::make_shared<FakeAccess>();
    access_->roots = {":1.0"};
    demo_.reset();
    demo_ = std::make_unique<zv::Demo>(&sink_, env_, nullptr, access_);
  }
  std::shared_ptr<FakeAccess> access_;
};

TEST_F(ClaimOwnerTest, OnlyTheOwnersConnectionUsesTheClaim) {
  simAll({"SET_ENROLL_STAGES 10"});
  ASSERT_NO_ERR(demo_->Claim(kOwner, "u1", true));
  ASSERT_NO_ERR(demo_->Enroll(kOwner, "u1", "thumb"));
  simAll({"SCAN 4"});
  ASSERT_TRUE(sink_.waitFor(1));
  ASSERT_TRUE(waitBlocked());
  access_->asked();

  struct Row {
    const char* what;
    std::function<dbus1::Err()> call;
    std::string text;
  } rows[] = {
      {"enroll", [&] { return demo_->Enroll(kOther, "u1", "index"); }, "the device is claimed by another caller"},
      {"verify", [&] { return demo_->Verify(kOther, "any"); }, "the device is claimed by another caller"},
      {"stop enroll", [&] { return demo_->StopEnroll(kOther); }, "the device is claimed by another caller"},
      {"stop verify", [&] { return demo_->StopVerify(kOther); }, "the device is claimed by another caller"},
      {"release", [&] { return demo_->Claim(kOther, "", false); }, "the device is claimed by another caller"},
      {"claim", [&] { return demo_->Claim(kOther, "u2", true); }, "device has been claimed"},
      {"root's enroll", [&] { return demo_->Enroll(kRoot, "u1", "index"); }, "the device is claimed by another caller"},
      {"root's verify", [&] { return demo_->Verify(kRoot, "any"); }, "the device is claimed by another caller"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    dbus1::Err err = row.call();
    EXPECT_EQ(err.message(), row.text);
    if (row.text != "device has been claimed") {
      EXPECT_EQ(errName(err), zv::kErrNotClaimOwner);
    }
    // The owner's enrollment goes on, untouched (the guard's enrollment recovery would have
    // stopped it), and nobody was asked about polkit.
    EXPECT_TRUE(demo_->enrollBusy());
    EXPECT_EQ(demo_->currentID(), "u1");
  }
  EXPECT_TRUE(access_->asked().empty());
  EXPECT_EQ(sink_.all().size(), 1u);

  // The owner's enrollment is for the claimed id only.
  EXPECT_EQ(demo_->Enroll(kOwner, "u2", "index").message(), "the device is claimed for another id");
  // Root may stop it and release the claim (a stuck client's sensor).
  ASSERT_NO_ERR(demo_->StopEnroll(kRoot));
  EXPECT_FALSE(demo_->enrollBusy());
  ASSERT_NO_ERR(demo_->Claim(kRoot, "", false));
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(file("u1", "thumb")));
}

TEST_F(ClaimOwnerTest, TheAccessIsAskedForTheClaimedIdBeforeAnythingHappens) {
  write_file(file("u1", "index"), print_bytes(3));
  write_file(file("bob", "index"), print_bytes(3));
  access_->refused = {"bob"};
  // Claim: refused, nothing opened.
  EXPECT_EQ(demo_->Claim(callFrom(":1.7", true), "bob", true).message(), "not authorized: com.zezovavaro.fprint.zv4471.manage");
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_EQ(zr_context.dev.load(), nullptr);
  // Stored fingers: refused, the store untouched (and the listing says nothing).
  auto [names, err] = demo_->ListFingers(kOwner, "bob");
  EXPECT_EQ(err.message(), "not authorized: com.zezovavaro.fprint.zv4471.manage");
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(demo_->DeleteFinger(kOwner, "bob", "index"));
  EXPECT_TRUE(demo_->DeleteAllFingers(kOwner, "bob"));
  EXPECT_TRUE(demo_->RenameFinger(kOwner, "bob", "index", "x"));
  EXPECT_TRUE(std::filesystem::exists(file("bob", "index")));
  // Invalid arguments are refused before anyone is asked.
  EXPECT_EQ(demo_->DeleteFinger(kOwner, "a/b", "index").message(), "invalid arguments");
  EXPECT_EQ(std::get<1>(demo_->ListFingers(kOwner, "..")).message(), "invalid arguments");
  EXPECT_EQ(access_->asked(), (std::vector<std::string>{":1.7 bob verify interactive", ":1.7 bob verify", ":1.7 bob enroll",
                                                        ":1.7 bob enroll", ":1.7 bob enroll"}));
}

TEST_F(ClaimOwnerTest, EachOperationAsksForItsScope) {
  write_file(file("u1", "index"), print_bytes(3));
  ASSERT_NO_ERR(demo_->Claim(kOwner, "u1", true));
  ASSERT_NO_ERR(demo_->Verify(callFrom(":1.7", true), "any"));
  ASSERT_NO_ERR(demo_->StopVerify(kOwner));
  ASSERT_NO_ERR(demo_->Enroll(kOwner, "u1", "thumb"));
  ASSERT_NO_ERR(demo_->StopEnroll(kOwner));
  ASSERT_TRUE(waitIdle());
  (void)demo_->ListFingers(kOwner, "u1");
  ASSERT_NO_ERR(demo_->RenameFinger(kOwner, "u1", "index", "ring"));
  ASSERT_NO_ERR(demo_->DeleteFinger(kOwner, "u1", "ring"));
  (void)demo_->DeleteAllFingers(kOwner, "u1");
  ASSERT_NO_ERR(demo_->Claim(kOwner, "", false));
  EXPECT_EQ(access_->asked(), (std::vector<std::string>{":1.7 u1 verify", ":1.7 u1 verify interactive", ":1.7 u1 enroll",
                                                        ":1.7 u1 verify", ":1.7 u1 enroll", ":1.7 u1 enroll", ":1.7 u1 enroll"}));
}

}  // namespace
}  // namespace zvtest
