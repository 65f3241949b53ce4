// Enrollment: the EnrollStatus sequence of each outcome, the template file, stops.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "device.h"
#include "err_checks.h"
#include "service_support.h"

namespace zvtest {
namespace {

using EnrollTest = DemoTest;

Signal E(const std::string& id, int code, const std::string& msg) { return {"EnrollStatus", id, code, msg}; }

TEST_F(EnrollTest, TenStagesWithRetriesThenCompletion) {
  claimAs("u1");
  simAll({"SCAN 5", "SCAN 5", "SCAN 5", "RETRY 100", "RETRY 101", "RETRY 102", "RETRY 103", "SCAN 5", "SCAN 5",
          "SCAN 5", "SCAN 5", "SCAN 5", "SCAN 5", "SCAN 5"});
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb"));
  ASSERT_TRUE(sink_.waitFor(14));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{
                             E("u1", 2, prog(10)), E("u1", 2, prog(20)), E("u1", 2, prog(30)),
                             E("u1", 3, sub(1)), E("u1", 3, sub(3)), E("u1", 3, sub(6)), E("u1", 3, sub(4)),
                             E("u1", 2, prog(40)), E("u1", 2, prog(50)), E("u1", 2, prog(60)), E("u1", 2, prog(70)),
                             E("u1", 2, prog(80)), E("u1", 2, prog(90)), E("u1", 0, ""),
                         }));
  EXPECT_EQ(read_file(file("u1", "thumb")), print_bytes(5));
  struct stat st {};
  ASSERT_EQ(stat((store_ + "/u1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(zv_get_enroll_state(), 0);
  EXPECT_TRUE(log_.has("code=2 subcode =3 ret=3"));
  EXPECT_TRUE(log_.has("subcode111=4"));

  // A second enrollment in the same claim counts its progress from its own first sample.
  simAll({"SET_ENROLL_STAGES 2", "SCAN 6", "SCAN 6"});
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "index"));
  ASSERT_TRUE(sink_.waitFor(16));
  ASSERT_TRUE(waitIdle());
  auto all = sink_.all();
  EXPECT_EQ(std::vector<Signal>(all.begin() + 14, all.end()), (std::vector<Signal>{E("u1", 2, prog(50)), E("u1", 0, "")}));
}

TEST_F(EnrollTest, FifteenStagesAndStopDuringAStep) {
  simAll({"SET_ENROLL_STAGES 15"});
  claimAs("u1");
  simAll({"SCAN 3"});
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb"));
  ASSERT_TRUE(sink_.waitFor(1));
  // A step that waits past the handler's one-second tick goes on as before.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  simAll({"SCAN 3"});
  ASSERT_TRUE(sink_.waitFor(2));
  ASSERT_TRUE(waitBlocked());  // the third step waits for a sample
  EXPECT_NO_ERR(demo_->StopEnroll(kCall));
  EXPECT_FALSE(demo_->enrollBusy());  // returned after the handler ended
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{E("u1", 2, prog(6)), E("u1", 2, prog(13)), E("u1", 1, sub(1))}));
  EXPECT_FALSE(g_file_test(file("u1", "thumb").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(log_.has("'Demo::enrollHandler' leave."));
}

TEST_F(EnrollTest, FingerEnrolledAlreadyIsRefusedAndEnrollmentGoesOn) {
  write_file(file("u1", "index"), print_bytes(7));
  simAll({"SET_ENROLL_STAGES 1"});
  claimAs("u1");
  simAll({"SCAN 7", "SCAN 8"});
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb"));
  ASSERT_TRUE(sink_.waitFor(2));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{E("u1", 3, sub(4)), E("u1", 0, "")}));
  EXPECT_EQ(read_file(file("u1", "thumb")), print_bytes(8));
}

// Outcomes that end an enrollment after one step; no template file is left.
TEST_F(EnrollTest, FailingSteps) {
  struct Row {
    const char* event;
    Signal last;
  };
  write_file(store_ + "/blocked", {1});  // a file where a user directory would be
  const Row rows[] = {
      {"FAIL", E("u1", 1, sub(3))},       // the library's failure
      {"ERROR -5", E("u1", 1, sub(1))},   // a library error
      {"RESULT 1", E("u1", 1, sub(1))},   // a completion without a print
      {"RESULT 50", E("u1", 1, sub(1))},  // a result the library does not define
  };
  claimAs("u1");
  size_t n = 0;
  for (const auto& row : rows) {
    simAll({row.event});
    ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb")) << row.event;
    ASSERT_TRUE(sink_.waitFor(++n)) << row.event;
    ASSERT_TRUE(waitIdle()) << row.event;
    EXPECT_EQ(sink_.all().back(), row.last) << row.event;
  }
  EXPECT_EQ(sink_.all().size(), n);
  EXPECT_FALSE(g_file_test(file("u1", "thumb").c_str(), G_FILE_TEST_EXISTS));

  // A completion whose file cannot be saved.
  ASSERT_NO_ERR(demo_->Claim(kCall, "", false));
  claimAs("blocked");
  simAll({"SET_ENROLL_STAGES 1", "SCAN 2"});
  ASSERT_NO_ERR(demo_->Enroll(kCall, "blocked", "thumb"));
  ASSERT_TRUE(sink_.waitFor(++n));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(sink_.all().back(), E("blocked", 1, sub(3)));
}

TEST_F(EnrollTest, FullChipStoreRunsNoStep) {
  simAll({"SET_MODULE MOC", "SET_CHIP_COUNT 10"});
  claimAs("u1");
  simAll({"SCAN 1"});
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "thumb"));
  ASSERT_TRUE(sink_.waitFor(1));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(sink_.all(), (std::vector<Signal>{E("u1", 1, sub(4))}));
  EXPECT_NE(sim("STATUS").find("queued=1"), std::string::npos);  // the sample was never taken
}

// Without a claim there is no enrollment (it used to run for no id and report the chip full).
TEST_F(EnrollTest, UnclaimedDeviceRefusesEnrollment) {
  EXPECT_EQ(demo_->Enroll(kCall, "u1", "thumb").message(), "device not claimed");
  EXPECT_FALSE(demo_->enrollBusy());
  EXPECT_TRUE(sink_.all().empty());
}

TEST_F(EnrollTest, InvalidArgumentsStartNothing) {
  claimAs("u1");
  const std::pair<std::string, std::string> args[] = {
      {"", "thumb"}, {"u1", ""}, {"u1", "."}, {"u1", ".."}, {"u1", "a/b"}, {"u1", std::string("a\0b", 3)},
  };
  for (const auto& [id, finger] : args) {
    EXPECT_EQ(demo_->Enroll(kCall, id, finger).message(), "invalid arguments") << id << "|" << finger;
    EXPECT_FALSE(demo_->enrollBusy());
  }
  EXPECT_TRUE(log_.has("fingerName==0 or id==0"));
  EXPECT_TRUE(sink_.all().empty());
}

TEST_F(EnrollTest, StopWithoutEnrollment) {
  EXPECT_NO_ERR(demo_->StopEnroll(kCall));  // also on an unclaimed device
  EXPECT_TRUE(log_.has("no enroll in process"));
  EXPECT_TRUE(sink_.all().empty());
}

}  // namespace
}  // namespace zvtest
