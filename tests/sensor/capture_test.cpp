// The enrollment and identification steps against the simulated library, with template
// files in temporary directories.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "device.h"
#include "log_capture.h"
#include "sensor_support.h"
#include "template_store.h"

namespace {

using zvtest::print_bytes;
using zvtest::read_file;
using zvtest::sim;
using zvtest::TempDir;
using zvtest::write_file;

// Written into the status outputs before each step, so a table row can tell an output that was set
// from one the call left alone.
constexpr int kUntouched = 99;
// 10 + 36 + 1 + 10 characters and the terminator make 58 bytes. As it is a complete string, text()
// can be read even when nothing was written.
const char kPrefill[] = "templates/00000000-0000-0000-0000-000000000000/0000000000";
static_assert(sizeof kPrefill == ZR_UID_BUFFER_SIZE);

void no_sleep(int) {}

// The caller's 58-byte matched-id buffer, prefilled, inside guard bytes.
struct UidBuffer {
  UidBuffer() {
    memset(raw, 0x5a, sizeof raw);
    memcpy(raw + kGuard, kPrefill, sizeof kPrefill);
  }
  char* get() { return raw + kGuard; }
  std::string text() const { return std::string(raw + kGuard); }
  // The bytes after the terminator of `text` still hold the prefill.
  bool rest_kept() const {
    // With "unknow" in the buffer n is 7, so bytes 7 to 57 must still equal the prefill. That
    // catches a call that clears or pads the whole buffer.
    size_t n = strlen(raw + kGuard) + 1;
    return memcmp(raw + kGuard + n, kPrefill + n, sizeof kPrefill - n) == 0;
  }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (raw[i] != 0x5a || raw[kGuard + ZR_UID_BUFFER_SIZE + i] != 0x5a) return false;
    }
    return true;
  }
  static constexpr size_t kGuard = 64;
  char raw[kGuard + ZR_UID_BUFFER_SIZE + kGuard];
};

// Gives each test a freshly claimed sensor. The simulator, zr_context and the enroll flag outlive
// a test, so SetUp resets them instead of relying on the test before.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : {"CLEAR", "SET_MODULE MOH", "SET_ENROLL_STAGES 10", "SET_CHIP_COUNT auto", "FAIL_NEXT init 0",
                          "FAIL_NEXT discover 0", "FAIL_NEXT open 0", "FAIL_NEXT sync 0", "FAIL_NEXT update 0"}) {
      ASSERT_EQ(sim(c), "OK") << c;
    }
    if (zr_context.dev.load() != nullptr) unclaim();
    // The array holds only its null terminator, an empty list, so that prints imported by an
    // earlier test do not make a later scan count as already enrolled.
    fp_print_data* none[] = {nullptr};
    fp_template_data_import(none);
    zv_still_in_enroll_mode.store(0);
    env_ = {store_.c_str(), {"/nonexistent/a", "/nonexistent/b"}, no_sleep, nullptr};
    ASSERT_EQ(zr_claim(&env_), 0);
    // Cleared and counted after the claim, so the log lines and null releases that the tests
    // compare come from their own steps.
    log_.clear();
    null_frees_ = sim("NULL_FREES");
  }
  void TearDown() override {
    // Every step releases only the images and prints the library handed over.
    EXPECT_EQ(sim("NULL_FREES"), null_frees_) << "null handed to a release function";
    if (zr_context.dev.load() != nullptr) unclaim();
  }

  int enroll_step(const std::string& file) {
    code_ = subcode_ = kUntouched;
    return enroll(file.c_str(), &code_, &subcode_);
  }
  int verify_step(const std::string& dir) {
    code_ = subcode_ = kUntouched;
    // A new buffer for each call; otherwise rest_kept() would judge what an earlier step left
    // behind.
    uid_ = UidBuffer();
    return verify(dir.c_str(), uid_.get(), &code_, &subcode_);
  }

  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. The last component matters: verify takes a
  // user's id from what follows "templates" in the path.
  std::string store_ = tmp_ / "templates";
  zr_device_env_t env_{};
  LogCapture log_;
  int code_ = kUntouched, subcode_ = kUntouched;
  UidBuffer uid_;
  std::string null_frees_;
};

// One enrollment runs through the whole table: only the first row passes a stage, so with ten
// stages it never completes. The enroll state therefore stays 1 even after FAIL and the error
// rows. Results without a mapping, 50 and -5, come back as they are, with both outputs unwritten.
TEST_F(CaptureTest, EnrollResultTable) {
  struct Row {
    const char* event;
    int result, code, subcode;
  };
  const Row rows[] = {
      {"SCAN 1", FP_ENROLL_PASS, ENROLL_STATUS_CODE_PASS, 1},
      {"FAIL", FP_ENROLL_FAIL, ENROLL_STATUS_CODE_FAILED, ENROLL_STATUS_CODE_FAILED_MSG_INTERRUPT},
      {"RETRY 100", FP_ENROLL_RETRY, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_SHORT},
      {"RETRY 101", FP_ENROLL_RETRY_TOO_SHORT, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_REPEAT},
      {"RETRY 102", FP_ENROLL_RETRY_CENTER_FINGER, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_NOT_CENTERED},
      {"RETRY 103", FP_ENROLL_RETRY_REMOVE_FINGER, ENROLL_STATUS_CODE_RETRY,
       ENROLL_STATUS_CODE_RETRY_MSG_MOVE_AND_RETRY},
      {"RESULT 50", 50, kUntouched, kUntouched},
      {"ERROR -5", -5, kUntouched, kUntouched},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(sim(row.event), "OK");
    EXPECT_EQ(enroll_step(tmp_ / "unused"), row.result) << row.event;
    EXPECT_EQ(code_, row.code) << row.event;
    EXPECT_EQ(subcode_, row.subcode) << row.event;
    EXPECT_EQ(zv_get_enroll_state(), 1) << row.event;
  }
  EXPECT_FALSE(g_file_test((tmp_ / "unused").c_str(), G_FILE_TEST_EXISTS));
}

// Three stages take four steps here: the retry reports its own codes but does not count, so the
// subcode runs 1, 2, 3 over the scans. The state drops to 0 only with the completing step, which
// also creates the user directory and the file.
TEST_F(CaptureTest, EnrollmentCompletesAndSavesTheTemplate) {
  ASSERT_EQ(sim("SET_ENROLL_STAGES 3"), "OK");
  const std::string file = store_ + "/user-1/right-thumb";
  ASSERT_EQ(sim("SCAN 6"), "OK");
  EXPECT_EQ(enroll_step(file), FP_ENROLL_PASS);
  EXPECT_EQ(subcode_, 1);
  ASSERT_EQ(sim("RETRY 101"), "OK");
  EXPECT_EQ(enroll_step(file), FP_ENROLL_RETRY_TOO_SHORT);
  ASSERT_EQ(sim("SCAN 6"), "OK");
  EXPECT_EQ(enroll_step(file), FP_ENROLL_PASS);
  EXPECT_EQ(subcode_, 2);
  EXPECT_EQ(zv_get_enroll_state(), 1);
  ASSERT_EQ(sim("SCAN 6"), "OK");
  EXPECT_EQ(enroll_step(file), FP_ENROLL_COMPLETE);
  EXPECT_EQ(code_, ENROLL_STATUS_CODE_COMPLETE);
  EXPECT_EQ(subcode_, 3);
  EXPECT_EQ(zv_get_enroll_state(), 0);
  EXPECT_EQ(read_file(file), print_bytes(6));
  EXPECT_EQ(log_.messagesOf("tpls_data_save"), std::vector<std::string>{"saving 'right-thumb'..."});
}

// A completion result without a print is turned into -1. Nothing is saved, and the enroll state
// stays 1, unlike after a completion whose save fails.
TEST_F(CaptureTest, CompletionWithoutPrint) {
  ASSERT_EQ(sim("RESULT 1"), "OK");
  EXPECT_EQ(enroll_step(tmp_ / "f"), -1);
  EXPECT_EQ(zv_get_enroll_state(), 1);
  EXPECT_EQ(log_.messagesOf("enroll"), std::vector<std::string>{"Enroll complete but no print?"});
  EXPECT_FALSE(g_file_test((tmp_ / "f").c_str(), G_FILE_TEST_EXISTS));
}

// One stage makes the first scan the completing one. When its save fails, the caller sees the same
// codes as for FAIL, but the enroll state is already 0.
TEST_F(CaptureTest, CompletionWhoseSaveFailsIsAFailure) {
  ASSERT_EQ(sim("SET_ENROLL_STAGES 1"), "OK");
  write_file(tmp_ / "blocker", {1});  // a file where the user directory should be
  ASSERT_EQ(sim("SCAN 2"), "OK");
  EXPECT_EQ(enroll_step(tmp_ / "blocker/finger"), FP_ENROLL_FAIL);
  EXPECT_EQ(code_, ENROLL_STATUS_CODE_FAILED);
  EXPECT_EQ(subcode_, ENROLL_STATUS_CODE_FAILED_MSG_INTERRUPT);
  EXPECT_EQ(zv_get_enroll_state(), 0);
}

// The finger is refused although the target is another file, "index" instead of "thumb". The
// caller gets the same codes as for RETRY 103.
TEST_F(CaptureTest, ImportedFingerIsRefusedAsAlreadyEnrolled) {
  write_file(store_ + "/u/thumb", print_bytes(8));
  EXPECT_EQ(tpls_data_import((store_ + "/u").c_str()), 0);
  ASSERT_EQ(sim("SCAN 8"), "OK");
  EXPECT_EQ(enroll_step(store_ + "/u/index"), FP_ENROLL_RETRY_REMOVE_FINGER);
  EXPECT_EQ(code_, ENROLL_STATUS_CODE_RETRY);
  EXPECT_EQ(subcode_, ENROLL_STATUS_CODE_RETRY_MSG_MOVE_AND_RETRY);
}

TEST_F(CaptureTest, StoppedStepsReturnNegative) {
  // Polls for up to 2000 rounds of 1 ms until the simulator reports a waiting step, so that the
  // stop meets a step that is blocked and not one yet to start.
  auto wait_blocked = [] {
    for (int i = 0; i < 2000 && sim("STATUS").find("waiting=1") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  int code = kUntouched, subcode = kUntouched;
  // std::launch::async is needed: a deferred call would not start until get(), and no step would
  // be waiting to be stopped.
  auto step = std::async(std::launch::async, [&] { return enroll((tmp_ / "f").c_str(), &code, &subcode); });
  wait_blocked();
  ASSERT_EQ(stop_enroll(), 0);
  ASSERT_EQ(step.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(step.get(), 0);
  EXPECT_EQ(code, kUntouched);
  EXPECT_EQ(zv_get_enroll_state(), 0);
  EXPECT_EQ(zr_context.sample_times.load(), -1);

  UidBuffer uid;
  auto vstep = std::async(std::launch::async, [&] { return verify(store_.c_str(), uid.get(), &code, &subcode); });
  wait_blocked();
  ASSERT_EQ(stop_verify(), 0);
  ASSERT_EQ(vstep.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(vstep.get(), 0);
  EXPECT_EQ(code, kUntouched);
  // A stopped verify still leaves "unknow" in the buffer, whereas one without an open sensor
  // leaves the prefill alone.
  EXPECT_EQ(uid.text(), "unknow");
  EXPECT_TRUE(uid.rest_kept());
}

// The stored print is finger 1, so finger 2 finds no match. The retry subcodes differ from those
// of enrollment: 100 maps to NOT_CENTERED here and to SHORT there, 101 to SHORT here and to REPEAT
// there. Error rows name "unknow" too.
TEST_F(CaptureTest, VerifyResultTable) {
  write_file(store_ + "/u/a", print_bytes(1));
  struct Row {
    const char* event;
    int result, code, subcode;
  };
  const Row rows[] = {
      {"SCAN 2", FP_VERIFY_NO_MATCH, VERIFY_STATUS_CODE_UNMATCH, kUntouched},
      {"RETRY 100", FP_VERIFY_RETRY, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_NOT_CENTERED},
      {"RETRY 101", FP_VERIFY_RETRY_TOO_SHORT, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_SHORT},
      {"RETRY 102", FP_VERIFY_RETRY_CENTER_FINGER, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_NOT_CENTERED},
      {"RETRY 103", FP_VERIFY_RETRY_REMOVE_FINGER, VERIFY_STATUS_CODE_RETRY,
       VERIFY_STATUS_CODE_RETRY_MSG_MOVE_AND_RETRY},
      {"RESULT 50", 50, kUntouched, kUntouched},
      {"ERROR -3", -3, kUntouched, kUntouched},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(sim(row.event), "OK");
    EXPECT_EQ(verify_step(store_ + "/u"), row.result) << row.event;
    EXPECT_EQ(code_, row.code) << row.event;
    EXPECT_EQ(subcode_, row.subcode) << row.event;
    EXPECT_EQ(uid_.text(), "unknow") << row.event;
    EXPECT_TRUE(uid_.rest_kept()) << row.event;
    EXPECT_TRUE(uid_.guards_intact()) << row.event;
  }
  EXPECT_EQ(read_file(store_ + "/u/a"), print_bytes(1));  // nothing refreshed
  EXPECT_EQ(log_.messagesOf("verify").front(), "verify start, please press and lift your finger");
}

// The unreadable first file shifts the numbering: finger 2 is the print at index 1, but index 1 of
// the three file names in order is b-index. The name has to follow the print, and only the matched
// file is rewritten.
TEST_F(CaptureTest, MatchNamesTheFileThePrintCameFromAndRefreshesIt) {
  const std::string dir = store_ + "/alice";
  write_file(dir + "/a-broken", {'?'});
  write_file(dir + "/b-index", print_bytes(1));
  write_file(dir + "/c-thumb", print_bytes(2));
  ASSERT_EQ(sim("SCAN 2"), "OK");  // the second print, read from the third file
  EXPECT_EQ(verify_step(dir), FP_VERIFY_MATCH);
  EXPECT_EQ(code_, VERIFY_STATUS_CODE_MATCH);
  EXPECT_EQ(subcode_, kUntouched);
  EXPECT_EQ(uid_.text(), "alice/c-thumb");
  EXPECT_TRUE(uid_.guards_intact());
  EXPECT_EQ(read_file(dir + "/c-thumb"), print_bytes(2, 1));  // refreshed: generation 1
  EXPECT_EQ(read_file(dir + "/b-index"), print_bytes(1));
}

TEST_F(CaptureTest, AllUsersMatchNamesTheUser) {
  const std::string alice = "2b1c8f0e-6a7d-4e35-9c4b-0d5e7f8a9b10", bob = "f3a4b5c6-d7e8-4f90-8a1b-2c3d4e5f6a7b";
  // 36 is also where the reported text is cut, so with such an id the "/" and the finger name drop
  // out and the id alone remains.
  ASSERT_EQ(alice.size(), 36u);
  write_file(store_ + "/" + alice + "/thumb", print_bytes(1));
  write_file(store_ + "/" + bob + "/thumb", print_bytes(2));
  write_file(store_ + "/" + bob + "/index", print_bytes(3));
  ASSERT_EQ(sim("SCAN 3"), "OK");
  EXPECT_EQ(verify_step(store_), FP_VERIFY_MATCH);
  EXPECT_EQ(uid_.text(), bob);
  EXPECT_TRUE(uid_.guards_intact());

  // A short id gives the id, "/" and the finger name, cut at 36 characters.
  write_file(store_ + "/bob/right-index-finger-with-a-very-long-name", print_bytes(4));
  ASSERT_EQ(sim("SCAN 4"), "OK");
  EXPECT_EQ(verify_step(store_ + "/bob"), FP_VERIFY_MATCH);
  EXPECT_EQ(uid_.text(), "bob/right-index-finger-with-a-very-l");
  EXPECT_EQ(uid_.text().size(), 36u);
  // The text and its terminator take 37 of the 58 bytes; the other 21 must be unchanged.
  EXPECT_TRUE(uid_.rest_kept());
  EXPECT_TRUE(uid_.guards_intact());
}

// Whole characters are kept while they fit in 36 bytes: 1 + 17 x 2 = 35 for the first id and 2 +
// 11 x 3 = 35 for the second. The third id has 37 bytes, and its cut drops just the 'd'.
TEST_F(CaptureTest, AllUsersMatchCutsTheIdAtACharacterBoundary) {
  // Ids over 36 bytes are cut; the cut never splits a character.
  std::string acutes = "a";  // 'a' and twenty two-byte "é": 41 bytes
  for (int i = 0; i < 20; ++i) acutes += "\xc3\xa9";
  const std::string euros = "xy\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                            "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac";  // 2 + 12 x 3 = 38 bytes
  const struct {
    std::string id;
    size_t kept;
  } cases[] = {
      {acutes, 35},                     // byte 36 would be the first of a character's two
      {euros, 35},                      // two of a three-byte character would not fit
      {"b" + acutes.substr(1, 34) + "cd", 36},  // 'b', 17 characters, 'c': ends on a boundary
  };
  int print = 1;
  // Each case has its own finger and its directory is removed afterwards, so a scan can match only
  // the id under test.
  for (const auto& c : cases) {
    write_file(store_ + "/" + c.id + "/thumb", print_bytes(print));
    ASSERT_EQ(sim("SCAN " + std::to_string(print)), "OK");
    EXPECT_EQ(verify_step(store_), FP_VERIFY_MATCH);
    EXPECT_EQ(uid_.text(), c.id.substr(0, c.kept)) << c.id;
    EXPECT_TRUE(uid_.guards_intact());
    std::filesystem::remove_all(store_ + "/" + c.id);
    ++print;
  }
}

// Without a store part in the path there is no id to report, but only the name is lost: the match
// result and code stay the same.
TEST_F(CaptureTest, MatchOutsideAStoreLayoutIsUnknown) {
  TempDir other;  // no "templates" in its path
  write_file(other / "u/f", print_bytes(1));
  ASSERT_EQ(sim("SCAN 1"), "OK");
  EXPECT_EQ(verify_step(other / "u"), FP_VERIFY_MATCH);
  EXPECT_EQ(code_, VERIFY_STATUS_CODE_MATCH);
  EXPECT_EQ(uid_.text(), "unknow");
}

// The same scan would otherwise rewrite the file with generation 1. When the library's update
// fails, the old bytes stay and the result is still a match.
TEST_F(CaptureTest, FailedRefreshKeepsTheMatch) {
  write_file(store_ + "/u/f", print_bytes(1));
  ASSERT_EQ(sim("FAIL_NEXT update"), "OK");
  ASSERT_EQ(sim("SCAN 1"), "OK");
  EXPECT_EQ(verify_step(store_ + "/u"), FP_VERIFY_MATCH);
  EXPECT_EQ(uid_.text(), "u/f");
  EXPECT_EQ(read_file(store_ + "/u/f"), print_bytes(1));
}

struct RefreshCase {
  std::string dir;
};

// Verifies with the user directory mounted read-only: the refresh cannot be saved.
int verify_read_only(void* arg) {
  auto* c = static_cast<RefreshCase*>(arg);
  // The new namespace and private propagation keep these mounts out of the parent. The directory
  // is bound onto itself first because the read-only remount needs a mount point to work on.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(c->dir.c_str(), c->dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, c->dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return 77;
  }
  // Takes the sink over from the fixture's log_, but only in the child's copy of the process; the
  // parent keeps capturing.
  LogCapture log;
  UidBuffer uid;
  int code = kUntouched, subcode = kUntouched;
  // Failures leave as distinct exit codes, since an EXPECT in the child would not be counted in
  // the parent.
  if (verify(c->dir.c_str(), uid.get(), &code, &subcode) != FP_VERIFY_MATCH) return 1;
  if (code != VERIFY_STATUS_CODE_MATCH || uid.text() != "u/f") return 2;
  auto lines = log.messagesOf("tpls_data_update");
  if (lines != std::vector<std::string>{"failed to save template with fid = 0."}) return 3;
  return 0;
}

TEST_F(CaptureTest, RefreshThatCannotBeSavedKeepsOldFileAndMatch) {
  RefreshCase c{store_ + "/u"};
  write_file(c.dir + "/f", print_bytes(1));
  ASSERT_EQ(sim("SCAN 1"), "OK");  // queued before the child copies the simulator
  int status = zvtest::in_child(verify_read_only, &c);
  // The child used up its own copy of the scan. The parent's is still queued and is dropped here,
  // also when the test is then skipped.
  ASSERT_EQ(sim("CLEAR"), "OK");
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(c.dir + "/f"), print_bytes(1));
}

// Both calls fail with -12 before writing any output: the codes keep their sentinel and the buffer
// its prefill, not "unknow". The enroll state is not switched on either.
TEST_F(CaptureTest, StepsWithoutOpenSensor) {
  ASSERT_EQ(unclaim(), 0);
  log_.clear();
  EXPECT_EQ(enroll_step(tmp_ / "f"), -12);
  EXPECT_EQ(code_, kUntouched);
  EXPECT_EQ(zv_get_enroll_state(), 0);
  EXPECT_EQ(verify_step(store_), -12);
  EXPECT_EQ(uid_.text(), kPrefill);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"enroll|Null pointer", "verify|Null pointer"}));
}

}  // namespace
