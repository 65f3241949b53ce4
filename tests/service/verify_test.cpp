// Verification: the VerifyStatus of each step, one user and all users, stops, and one
// handler at a time on the sensor.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "device.h"
#include "err_checks.h"
#include "service_support.h"
#include "zv4471/device_bus.h"

namespace zvtest {
namespace {

const std::string kAll = zv4471::kAllUsersId;

Signal V(const std::string& id, int code, const std::string& msg) { return {"VerifyStatus", id, code, msg}; }
Signal E(const std::string& id, int code, const std::string& msg) { return {"EnrollStatus", id, code, msg}; }

class VerifyTest : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    write_file(file("u1", "a"), print_bytes(1));
    write_file(file("u2", "b"), print_bytes(2));
  }
  // Starts a verification that runs until its events are used up.
  void verifyWith(std::initializer_list<std::string> events, size_t signalsAfter) {
    simAll(events);
    ASSERT_NO_ERR(demo_->Verify(kCall, "any"));
    ASSERT_TRUE(sink_.waitFor(signalsAfter));
    ASSERT_TRUE(waitIdle());
  }
};

TEST_F(VerifyTest, RetriesThenMatchOrNoMatchForOneUser) {
  claimAs("u1");
  verifyWith({"RETRY 100", "RETRY 101", "RETRY 102", "RETRY 103", "SCAN 1"}, 5);
  verifyWith({"SCAN 2"}, 6);  // another user's finger
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{V("u1", 3, sub(2)), V("u1", 3, sub(1)), V("u1", 3, sub(2)),
                                              V("u1", 3, sub(3)), V("u1", 0, ""), V("u1", 1, "")}));
  EXPECT_EQ(demo_->currentID(), "u1");
  EXPECT_TRUE(log_.has("fingerName: any"));
  EXPECT_TRUE(log_.has("'Demo::verifyHandler' leave."));
}

TEST_F(VerifyTest, AllUsersModeNamesTheMatchedUser) {
  const std::string uuid = "8c1f4a2e-0b7d-4c55-9e3a-2f6d1b0c7e94";
  write_file(file(uuid, "right-index-finger"), print_bytes(3));
  claimAs(kAll);
  verifyWith({"SCAN 3"}, 1);
  EXPECT_EQ(sink_.all().back(), V(uuid, 0, ""));
  EXPECT_EQ(demo_->currentID(), uuid);

  // An id shorter than a UUID names its user as well.
  ASSERT_NO_ERR(demo_->Claim(kCall, "", false));
  claimAs(kAll);
  verifyWith({"SCAN 2"}, 2);
  EXPECT_EQ(sink_.all().back(), V("u2", 0, ""));
  EXPECT_EQ(demo_->currentID(), "u2");
  EXPECT_TRUE(log_.has("match uid: 'u2'"));

  // The claim now stands for u2 alone: u1's finger does not match.
  verifyWith({"SCAN 1"}, 3);
  EXPECT_EQ(sink_.all().back(), V("u2", 1, ""));

  // Claiming the all-users id again; a retry step reports "unknow".
  ASSERT_NO_ERR(demo_->Claim(kCall, "", false));
  claimAs(kAll);
  verifyWith({"RETRY 101", "SCAN 9"}, 5);
  auto all = sink_.all();
  EXPECT_EQ(std::vector<Signal>(all.begin() + 3, all.end()),
            (std::vector<Signal>{V("unknow", 3, sub(1)), V("unknow", 1, "")}));
  EXPECT_EQ(demo_->currentID(), "unknow");
  EXPECT_EQ(demo_->Verify(kCall, "any").message(), "no any finger has enrolled");
}

// All users: one finger anywhere in the store lets a verification start, however many
// users without one come before it.
TEST_F(VerifyTest, AllUsersNeedOneFingerAnywhereInTheStore) {
  env_.storeRoot = tmp_ / "empty/templates";  // the matched id is what follows "templates/"
  recreate();
  for (const char* dir : {"/a", "/b/deeper", "/c"}) std::filesystem::create_directories(env_.storeRoot + dir);
  claimAs(kAll);
  EXPECT_EQ(demo_->Verify(kCall, "any").message(), "no any finger has enrolled");
  write_file(env_.storeRoot + "/zz/thumb", print_bytes(4));
  verifyWith({"SCAN 4"}, 1);
  EXPECT_EQ(sink_.all().back(), V("zz", 0, ""));
}

TEST_F(VerifyTest, StopDuringAStep) {
  claimAs("u1");
  ASSERT_NO_ERR(demo_->Verify(kCall, "any"));
  ASSERT_TRUE(waitBlocked());
  EXPECT_NO_ERR(demo_->StopVerify(kCall));
  EXPECT_FALSE(demo_->verifyBusy());  // returned after the handler ended
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{V("u1", 2, sub(1))}));

  EXPECT_NO_ERR(demo_->StopVerify(kCall));
  EXPECT_TRUE(log_.has("no verify in process"));
}

// A release ends the verification before it closes the sensor: no capture is left
// waiting on a closed device.
TEST_F(VerifyTest, ReleaseDuringAStepEndsTheVerification) {
  claimAs("u1");
  ASSERT_NO_ERR(demo_->Verify(kCall, "any"));
  ASSERT_TRUE(waitBlocked());
  EXPECT_NO_ERR(demo_->Claim(kCall, "", false));
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_FALSE(demo_->verifyBusy());
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{V("u1", 2, sub(1))}));
  EXPECT_EQ(sim("STATUS").find("waiting=1"), std::string::npos);
}

TEST_F(VerifyTest, ErrorsAndUnknownResultsFail) {
  claimAs("u1");
  verifyWith({"ERROR -5"}, 1);
  verifyWith({"RESULT 50"}, 2);
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{V("u1", 2, sub(1)), V("u1", 2, sub(1))}));
}

TEST_F(VerifyTest, RefusedRequestsStartNothing) {
  claimAs("u3");  // no fingers
  EXPECT_EQ(demo_->Verify(kCall, "").message(), "invalid arguments");
  EXPECT_TRUE(log_.has("fingerName==0"));
  EXPECT_EQ(demo_->Verify(kCall, "any").message(), "no any finger has enrolled");
  EXPECT_TRUE(log_.has("'Demo::Verify' no any finger has enrolled."));
  EXPECT_FALSE(demo_->verifyBusy());
  ASSERT_NO_ERR(demo_->Claim(kCall, "", false));
  EXPECT_EQ(demo_->Verify(kCall, "any").message(), "device not claimed");
  EXPECT_TRUE(sink_.all().empty());
}

// An enrollment started during a verification waits for it; the sensor serves one at a time.
TEST_F(VerifyTest, EnrollmentWaitsForARunningVerification) {
  simAll({"SET_ENROLL_STAGES 1"});
  claimAs("u1");
  ASSERT_NO_ERR(demo_->Verify(kCall, "any"));
  ASSERT_TRUE(waitBlocked());
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "new"));
  EXPECT_TRUE(demo_->enrollBusy());
  simAll({"SCAN 1"});  // taken by the verification
  ASSERT_TRUE(sink_.waitFor(1));
  EXPECT_EQ(sink_.all()[0], V("u1", 0, ""));
  ASSERT_TRUE(waitBlocked());  // now the enrollment's step
  simAll({"SCAN 4"});
  ASSERT_TRUE(sink_.waitFor(2));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(sink_.all()[1], E("u1", 0, ""));
  EXPECT_EQ(read_file(file("u1", "new")), print_bytes(4));
}

// StopEnroll for an enrollment queued behind a verification: its stop calls reach the
// verification's capture first and then the enrollment's, so it returns.
TEST_F(VerifyTest, StopEnrollReachesAQueuedEnrollment) {
  claimAs("u1");
  ASSERT_NO_ERR(demo_->Verify(kCall, "any"));
  ASSERT_TRUE(waitBlocked());
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "new"));
  EXPECT_NO_ERR(demo_->StopEnroll(kCall));
  EXPECT_FALSE(demo_->enrollBusy());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{V("u1", 2, sub(1)), E("u1", 1, sub(1))}));
}

}  // namespace
}  // namespace zvtest
