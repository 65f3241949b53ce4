// Opening and closing the sensor, the queries and stops, and the lid state, against the
// simulated library driven over its control socket.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device.h"
#include "lid_state.h"
#include "log_capture.h"
#include "sensor_support.h"
#include "template_store.h"

namespace {

using zvtest::print_bytes;
using zvtest::sim;
using zvtest::TempDir;
using zvtest::write_file;

// Puts the simulator back to its defaults and closes a sensor left open.
void reset_sensor() {
  for (const char* c : {"CLEAR", "SET_MODULE MOH", "SET_ENROLL_STAGES 10", "SET_CHIP_COUNT auto", "FAIL_NEXT init 0",
                        "FAIL_NEXT discover 0", "FAIL_NEXT open 0", "FAIL_NEXT sync 0", "FAIL_NEXT update 0"}) {
    ASSERT_EQ(sim(c), "OK") << c;
  }
  if (zr_context.dev.load() != nullptr) unclaim();
  // An empty list, just the terminator, goes to both calls, so that no template from an earlier
  // test stays on the chip or among the imported prints.
  fp_print_data* none[] = {nullptr};
  fp_template_data_sync(none);
  fp_template_data_import(none);
  zv_still_in_enroll_mode.store(0);
}

// Globals, because the sleep callback gets only the milliseconds and no pointer to the fixture.
// SetUp clears them.
std::vector<int> g_sleeps;
std::vector<std::string> g_sleep_commands;  // sent to the simulator during each wait

// Returns without waiting and sends at most one queued command, so a test can change the simulator
// between two claim attempts.
void record_sleep(int ms) {
  g_sleeps.push_back(ms);
  if (!g_sleep_commands.empty()) {
    EXPECT_EQ(sim(g_sleep_commands.front()), "OK");
    g_sleep_commands.erase(g_sleep_commands.begin());
  }
}

// Unlike the capture tests, SetUp leaves the sensor closed, so a test can first arrange the module
// type, failures, store or lid files and then claim.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sensor();
    g_sleeps.clear();
    g_sleep_commands.clear();
    out_ = tmpfile();
    lid_paths_[0] = lid_a_.c_str();
    lid_paths_[1] = lid_b_.c_str();
    env_ = {store_.c_str(), {lid_paths_[0], lid_paths_[1]}, record_sleep, out_};
    log_.clear();
  }
  void TearDown() override {
    if (zr_context.dev.load() != nullptr) unclaim();
    fclose(out_);
  }

  // Reads the stream from its start, so it returns everything printed since SetUp and not just the
  // new part.
  std::string out_text() {
    fflush(out_);
    rewind(out_);
    std::string s;
    for (int c; (c = fgetc(out_)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }

  TempDir tmp_;
  std::string store_ = tmp_ / "templates";
  std::string lid_a_ = tmp_ / "lid-acpi", lid_b_ = tmp_ / "lid-thinkpad";
  const char* lid_paths_[2];
  zr_device_env_t env_{};
  FILE* out_ = nullptr;
  LogCapture log_;
};

// A MOH module's count is 0 although the simulator would report 9. The start value 55 shows that
// the 0 was really written.
TEST_F(DeviceTest, ClaimMohOpensWithoutSync) {
  ASSERT_EQ(sim("SET_ENROLL_STAGES 7"), "OK");
  ASSERT_EQ(sim("SET_CHIP_COUNT 9"), "OK");  // what the chip would say if asked
  ASSERT_EQ(zr_claim(&env_), 0);
  EXPECT_NE(zr_context.dev.load(), nullptr);
  EXPECT_EQ(zr_context.module_type.load(), MOH);
  EXPECT_EQ(zr_context.sample_times.load(), 0);
  EXPECT_EQ(get_nr_enroll_stages(), 7);
  uint8_t count = 55;
  EXPECT_EQ(get_tpls_registered_number(&count), 0);
  EXPECT_EQ(count, 0);  // the library is not asked for a MOH module
  EXPECT_EQ(out_text(), "");

  EXPECT_EQ(unclaim(), 0);
  EXPECT_EQ(zr_context.dev.load(), nullptr);
  EXPECT_EQ(fp_discover_devs(), nullptr);  // library use has ended
  log_.clear();
  EXPECT_EQ(unclaim(), -12);
  EXPECT_EQ(log_.messagesOf("unclaim"), std::vector<std::string>{"Null pointer"});
}

// Four files give three templates on the chip: both users' directories are read, and junk is left
// out because it is no print. Once the simulator is told 12, the count follows the chip and not
// the files.
TEST_F(DeviceTest, ClaimMocSyncsTheChipWithTheWholeStore) {
  write_file(store_ + "/u1/a", print_bytes(1));
  write_file(store_ + "/u1/b", print_bytes(2));
  write_file(store_ + "/u2/a", print_bytes(3));
  write_file(store_ + "/u2/junk", {'x'});
  ASSERT_EQ(sim("SET_MODULE MOC"), "OK");
  ASSERT_EQ(zr_claim(&env_), 0);
  EXPECT_EQ(zr_context.module_type.load(), MOC);
  EXPECT_STREQ(zr_context.store_path, store_.c_str());
  EXPECT_NE(sim("STATUS").find("chip=3"), std::string::npos);
  uint8_t count = 0;
  EXPECT_EQ(get_tpls_registered_number(&count), 0);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(sim("SET_CHIP_COUNT 12"), "OK");
  EXPECT_EQ(get_tpls_registered_number(&count), 0);
  EXPECT_EQ(count, 12);
}

// Two failures and then a success mean two waits of 1000 ms. The line is the same for each retry
// and ends without a newline, so the output is the text twice in a row.
TEST_F(DeviceTest, FailedSyncIsRetriedWithTheRetryLine) {
  ASSERT_EQ(sim("SET_MODULE MOC"), "OK");
  ASSERT_EQ(sim("FAIL_NEXT sync 2"), "OK");
  ASSERT_EQ(zr_claim(&env_), 0);
  EXPECT_EQ(out_text(), "retry claied=5retry claied=5");
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000, 1000}));
  EXPECT_EQ(log_.messagesOf("claim"),
            (std::vector<std::string>{"failed to sync with mcu templates.", "failed to sync with mcu templates."}));
  EXPECT_NE(zr_context.dev.load(), nullptr);
}

// Five retries follow the first attempt, so discovery fails six times with five waits between.
TEST_F(DeviceTest, ClaimGivesUpAfterFiveRetries) {
  ASSERT_EQ(sim("FAIL_NEXT discover 100"), "OK");
  EXPECT_EQ(zr_claim(&env_), -1);
  EXPECT_EQ(zr_context.dev.load(), nullptr);
  EXPECT_EQ(g_sleeps.size(), 5u);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "retry claied=5";
  EXPECT_EQ(out_text(), expected);
  auto lines = log_.messagesOf("claim");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "could not discover devices"), 6);
  EXPECT_EQ(lines.back(), "could not open the sensor after 5 retries");
  // Of the 100 requested failures 94 remain. They are dropped so that the null below comes from
  // the library being shut down and not from a simulated failure.
  ASSERT_EQ(sim("FAIL_NEXT discover 0"), "OK");
  EXPECT_EQ(fp_discover_devs(), nullptr);  // library use has ended
}

// A failed init on the first attempt ends the claim at once, with no retry line.
TEST_F(DeviceTest, InitFailures) {
  ASSERT_EQ(sim("FAIL_NEXT init"), "OK");
  EXPECT_EQ(zr_claim(&env_), -1);
  EXPECT_EQ(out_text(), "");
  EXPECT_EQ(log_.messagesOf("claim"), std::vector<std::string>{"failed to initialize libfprint"});

  // The restart after a failed open fails.
  log_.clear();
  ASSERT_EQ(sim("FAIL_NEXT open"), "OK");
  // Sent during the wait after the failed open. Queued before the claim, it would hit the first
  // init, and the restart would never be reached.
  g_sleep_commands = {"FAIL_NEXT init"};
  EXPECT_EQ(zr_claim(&env_), -1);
  EXPECT_EQ(out_text(), "retry claied=5");
  EXPECT_EQ(log_.messagesOf("claim"), (std::vector<std::string>{"could not open device (driver Zantrovia ZV4471 (simulated))",
                                                             "failed to initialize libfprint"}));
  EXPECT_EQ(zr_context.dev.load(), nullptr);
}

// A closed lid is only logged; the claim goes on.
TEST_F(DeviceTest, ClaimWithLidClosedOpensNormally) {
  write_file(lid_a_, {'s', 't', 'a', 't', 'e', ':', ' ', 'c', 'l', 'o', 's', 'e', 'd', '\n'});
  ASSERT_EQ(zr_claim(&env_), 0);
  EXPECT_EQ(log_.messagesOf("claim"), std::vector<std::string>{"lid is closed1"});
  EXPECT_NE(zr_context.dev.load(), nullptr);
}

// A "0" outweighs "closed", a line that says neither leaves the decision to the next, and -1 means
// that no line decided. When both files exist the first is used, even if the second says
// otherwise.
TEST_F(DeviceTest, LidState) {
  struct Case {
    const char* name;
    const char* first;   // null: no such file
    const char* second;  // null: no such file
    int state;
  };
  const Case cases[] = {
      {"acpi open", "state:      open\n", nullptr, 0},
      {"acpi closed", "state:      closed\n", nullptr, 1},
      {"thinkpad 1", nullptr, "1\n", 1},
      {"thinkpad 0", nullptr, "0\n", 0},
      {"zero and closed counts as open", "closed 0\n", nullptr, 0},
      {"first file wins", "closed\n", "0\n", 1},
      {"later line decides", "state: unknown\nclosed\n", nullptr, 1},
      {"no line decides", "state: unknown\n", nullptr, -1},
      {"empty", "", nullptr, -1},
      {"neither file", nullptr, nullptr, -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    // Null leaves the file missing, while "" creates an empty one, which is a case of its own.
    if (c.first) write_file(a, std::vector<unsigned char>(c.first, c.first + strlen(c.first)));
    if (c.second) write_file(b, std::vector<unsigned char>(c.second, c.second + strlen(c.second)));
    const char* paths[2] = {a.c_str(), b.c_str()};
    EXPECT_EQ(zr_get_lid_state(paths), c.state) << c.name;
  }
  // A line longer than 127 characters is read in pieces.
  TempDir dir;
  std::string a = dir / "a";
  // The 207 characters come in as 127 x's and then 73 x's with "closed" and the newline, so the
  // word lies whole in the second piece.
  std::string line = std::string(200, 'x') + "closed\n";
  write_file(a, std::vector<unsigned char>(line.begin(), line.end()));
  const char* paths[2] = {a.c_str(), a.c_str()};
  EXPECT_EQ(zr_get_lid_state(paths), 1);
}

TEST_F(DeviceTest, OperationsWithoutOpenSensor) {
  EXPECT_EQ(stop_enroll(), -12);
  EXPECT_EQ(stop_verify(), -12);
  EXPECT_EQ(get_nr_enroll_stages(), -12);
  uint8_t count = 77;
  EXPECT_EQ(get_tpls_registered_number(&count), -12);
  // A failed query leaves the caller's count as it was.
  EXPECT_EQ(count, 77);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"stop_enroll|Null pointer", "stop_verify|Null pointer",
                                                       "get_nr_enroll_stages|Null pointer",
                                                       "get_tpls_registered_number|Null pointer"}));
}

// The state and sample count are set by hand, so no enrollment is running. stop_enroll still
// returns 0 and resets them to 0 and -1; stop_verify also succeeds with nothing to stop.
TEST_F(DeviceTest, StopEnrollClearsEnrollState) {
  ASSERT_EQ(zr_claim(&env_), 0);
  zv_still_in_enroll_mode.store(1);
  zr_context.sample_times.store(4);
  EXPECT_EQ(zv_get_enroll_state(), 1);
  EXPECT_EQ(stop_enroll(), 0);
  EXPECT_EQ(zv_get_enroll_state(), 0);
  EXPECT_EQ(zr_context.sample_times.load(), -1);
  EXPECT_EQ(stop_verify(), 0);
}

// The public claim() reads the fixed store root; run it where that root is a private
// tmpfs, so the real /var/lib is never touched.
int claim_with_fixed_root(void*) {
  // Private propagation keeps the tmpfs inside this child, and it goes away with the child's
  // namespace. 77 asks the parent to skip.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
    return 77;
  }
  auto bytes = print_bytes(4);
  write_file(std::string(ZR_TEMPLATE_ROOT) + "/someone/finger", bytes);
  write_file(std::string(ZR_TEMPLATE_ROOT) + "/other/finger", print_bytes(5));
  // Each check has its own exit code, so the status seen by the parent tells which one failed.
  if (claim() != 0) return 1;
  uint8_t count = 0;
  if (get_tpls_registered_number(&count) != 0 || count != 2) return 2;
  if (std::string(zr_context.store_path) != "/var/lib/com.zezovavaro.fprint.zv4471/templates") return 3;
  return unclaim() == 0 ? 0 : 4;
}

TEST_F(DeviceTest, ClaimUsesTheFixedStoreRoot) {
  ASSERT_EQ(sim("SET_MODULE MOC"), "OK");  // the child inherits the simulator's state
  int status = zvtest::in_child(claim_with_fixed_root, nullptr);
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
