// Claim and release, the guards, the interface name and the enroll-mode recovery.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "device.h"
#include "err_checks.h"
#include "service_support.h"

namespace zvtest {
namespace {

using ClaimTest = DemoTest;

TEST_F(ClaimTest, ClaimAndReleaseRules) {
  EXPECT_EQ(demo_->Claim(kCall, "u1", false).message(), "device not claimed");
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    EXPECT_EQ(demo_->Claim(kCall, id, true).message(), "invalid arguments") << id;
  }
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_EQ(zr_context.dev.load(), nullptr);

  EXPECT_NO_ERR(demo_->Claim(kCall, "u1", true));
  EXPECT_EQ(demo_->State.load(), 3);
  EXPECT_EQ(demo_->currentID(), "u1");
  EXPECT_NE(zr_context.dev.load(), nullptr);
  EXPECT_TRUE(log_.has("id: u1, claimed: true"));
  EXPECT_TRUE(log_.has("cliamed ret='0' ."));
  EXPECT_TRUE(log_.has("Device state: 3"));

  EXPECT_EQ(demo_->Claim(kCall, "u2", true).message(), "device has been claimed");
  EXPECT_EQ(demo_->State.load(), 3);
  EXPECT_EQ(demo_->currentID(), "u1");

  EXPECT_NO_ERR(demo_->Claim(kCall, "", false));  // the id is not used for a release
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_EQ(demo_->currentID(), "");
  EXPECT_EQ(zr_context.dev.load(), nullptr);
  EXPECT_TRUE(log_.has("Device state: 1"));
}

TEST_F(ClaimTest, FailedOpenIsNoErrorAndChangesNothing) {
  simAll({"FAIL_NEXT open 6"});  // the first attempt and every retry
  EXPECT_NO_ERR(demo_->Claim(kCall, "u1", true));
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_EQ(demo_->currentID(), "");
  EXPECT_TRUE(log_.has("cliamed ret='-1' ."));
  EXPECT_TRUE(log_.has("Device state: 1"));
}

TEST_F(ClaimTest, ConcurrentClaimsOpenTheSensorOnce) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto one = std::async(std::launch::async, [&] { start.wait(); return demo_->Claim(kCall, "a", true); });
  auto two = std::async(std::launch::async, [&] { start.wait(); return demo_->Claim(kCall, "b", true); });
  go.set_value();
  dbus1::Err ra = one.get(), rb = two.get();
  EXPECT_NE(static_cast<bool>(ra), static_cast<bool>(rb)) << ra.message() << " / " << rb.message();
  EXPECT_EQ((ra ? ra : rb).message(), "device has been claimed");
  EXPECT_EQ(demo_->State.load(), 3);
  EXPECT_EQ(demo_->currentID(), ra ? "b" : "a");
}

TEST_F(ClaimTest, AbnormalAndUnclaimedGuards) {
  EXPECT_EQ(demo_->StopVerify(kCall).message(), "device not claimed");
  EXPECT_TRUE(log_.has("can  claim here"));
  demo_->State.store(0);  // bit 0 cleared: nothing else clears it
  EXPECT_EQ(demo_->Claim(kCall, "u1", true).message(), "device abnormal");
  EXPECT_EQ(demo_->Claim(kCall, "u1", false).message(), "device abnormal");
  EXPECT_EQ(demo_->StopVerify(kCall).message(), "device abnormal");
  EXPECT_TRUE(log_.has("here1"));
}

// The fake clock of the interface-name tests.
std::atomic<int64_t> g_nowMs{0};
std::chrono::steady_clock::time_point fakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_nowMs.load()));
}

TEST_F(ClaimTest, InterfaceNameFollowsTheProbe) {
  const std::string name = "com.zezovavaro.fprint.zv4471";
  // Probing on every call: each answer is the probe's of the moment.
  env_.probeReuse = std::chrono::milliseconds(0);
  recreate();
  int before = g_probeCalls.load();
  EXPECT_EQ(demo_->GetInterfaceName(), name);
  g_probeResult.store(-1);
  EXPECT_EQ(demo_->GetInterfaceName(), "");
  g_probeResult.store(0);
  EXPECT_EQ(demo_->GetInterfaceName(), name);
  EXPECT_EQ(g_probeCalls.load() - before, 3);

  // With a reuse time, a sensor that goes or comes is seen once the last probe is that old.
  env_.probeReuse = std::chrono::milliseconds(250);
  env_.now = fakeNow;
  g_nowMs.store(1000);
  recreate();
  before = g_probeCalls.load();
  EXPECT_EQ(demo_->GetInterfaceName(), name);
  g_probeResult.store(-1);  // unplugged
  g_nowMs.store(1249);
  EXPECT_EQ(demo_->GetInterfaceName(), name);
  g_nowMs.store(1250);
  EXPECT_EQ(demo_->GetInterfaceName(), "");
  g_probeResult.store(0);  // back
  g_nowMs.store(1499);
  EXPECT_EQ(demo_->GetInterfaceName(), "");
  g_nowMs.store(1500);
  EXPECT_EQ(demo_->GetInterfaceName(), name);
  EXPECT_EQ(g_probeCalls.load() - before, 3);
}

// An operation's guard stops an enrollment that is running: the lid open and closed.
TEST_F(ClaimTest, ClaimDuringEnrollmentStopsIt) {
  struct Row {
    const char* lid;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"state:      open\n", {"wait 500ms"}},
      {"state:      closed\n", {"lid off!!!!!!", "lid off wait leave"}},
  };
  claimAs("u1");
  size_t signals = 0;
  for (const auto& row : rows) {
    std::ofstream(lidFile_) << row.lid;
    ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb"));
    ASSERT_TRUE(waitBlocked());
    EXPECT_EQ(zv_get_enroll_state(), 1);

    EXPECT_EQ(demo_->Claim(kCall, "u2", true).message(), "device has been claimed");
    ASSERT_TRUE(sink_.waitFor(++signals));
    EXPECT_EQ(sink_.all().back(), (Signal{"EnrollStatus", "u1", 1, sub(1)}));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(zv_get_enroll_state(), 0);
    for (const auto& l : row.lines) EXPECT_TRUE(log_.has(l)) << l;
    EXPECT_TRUE(log_.has("zv_still_in_enroll_mode=1"));
  }
  EXPECT_EQ(sleepsAskedFor(), (std::vector<int>{500, 500}));
  EXPECT_EQ(demo_->State.load(), 3);
}

TEST_F(ClaimTest, ClaimBetweenTwoEnrollmentStepsStopsIt) {
  // The library forgets a stop that finds no capture waiting, so the guard must repeat it
  // until the handler has ended; here the handler is held between its first two steps.
  claimAs("u1");
  sink_.holdAt(1);
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb"));
  simAll({"SCAN 1"});
  ASSERT_TRUE(sink_.waitFor(1));
  auto claim = std::async(std::launch::async, [this] { return demo_->Claim(kCall, "u2", true).message(); });
  for (int i = 0; i < 500 && !log_.has("zv_still_in_enroll_mode=1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its first stop has landed
  sink_.release();
  ASSERT_TRUE(sink_.waitFor(2));
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{{"EnrollStatus", "u1", 2, prog(10)}, {"EnrollStatus", "u1", 1, sub(1)}}));
  EXPECT_EQ(claim.get(), "device has been claimed");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(zv_get_enroll_state(), 0);
  EXPECT_EQ(demo_->State.load(), 3);
}

}  // namespace
}  // namespace zvtest
