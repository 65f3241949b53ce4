// The simulated sensor library through its fp_ interface, driven over its control socket
// from the same process, as the sensor layer's tests drive it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fp_extra.h"
#include "sim_client.h"

namespace {

// Set before the library's first use, which is when it starts listening.
const std::string g_socket = [] {
  // The process id keeps test programs that run at the same time off each other's sockets.
  std::string path = "/tmp/zv4471-sim-test-" + std::to_string(::getpid()) + ".sock";
  ::setenv("ZV4471_SIM_SOCKET", path.c_str(), 1);
  return path;
}();

// unique_ptr does not call its deleter for a null pointer, so a capture that gave no print needs
// no special case.
struct PrintFree {
  void operator()(fp_print_data* p) const { fp_print_data_free(p); }
};
using PrintPtr = std::unique_ptr<fp_print_data, PrintFree>;

// A transport failure comes back as text, so a comparison with "OK" fails and shows the cause. The
// text does not begin with "ERROR ", so a dead socket cannot pass for a refused command either.
std::string command(const std::string& line) {
  std::string reply, error;
  if (!zvsim::send_command(g_socket, line, &reply, &error)) return "SEND FAILED: " + error;
  return reply;
}

// The library allocates the buffer and the caller frees it with free(), so the bytes are copied
// out first.
std::vector<unsigned char> bytes_of(fp_print_data* print) {
  unsigned char* buf = nullptr;
  size_t n = fp_print_data_get_data(print, &buf);
  std::vector<unsigned char> out(buf, buf + n);
  std::free(buf);
  return out;
}

// Gives each test an open device and a library in a known state. Tests queue scans over the
// control socket and then make the capture calls that consume them; a capture with nothing queued
// blocks.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fp_get_module_type();  // the library's first use opens the control socket
    // The library's state lasts as long as the process, so whatever an earlier test left is reset
    // here. A count of 0 cancels injected failures not yet used up, which has to happen before the
    // sync and fp_init calls below.
    for (const char* c : {"CLEAR", "SET_MODULE MOH", "SET_ENROLL_STAGES 10", "SET_CHIP_COUNT auto",
                          "FAIL_NEXT init 0", "FAIL_NEXT discover 0", "FAIL_NEXT open 0",
                          "FAIL_NEXT sync 0", "FAIL_NEXT update 0"}) {
      ASSERT_EQ(command(c), "OK") << c;
    }
    // A list holding only the terminator empties the chip store and the imported prints. Otherwise
    // a finger imported by an earlier test would be refused at enrollment.
    fp_print_data* none[] = {nullptr};
    ASSERT_EQ(fp_template_data_sync(none), 0);
    fp_template_data_import(none);
    ASSERT_EQ(fp_init(), 0);
    fp_dscv_dev** devs = fp_discover_devs();
    ASSERT_NE(devs, nullptr);
    ASSERT_NE(devs[0], nullptr);
    EXPECT_EQ(devs[1], nullptr);
    EXPECT_EQ(fp_driver_get_driver_id(fp_dscv_dev_get_driver(devs[0])), 35);
    dev_ = fp_dev_open(devs[0]);
    // The list can go once the device is open; dev_ does not depend on it.
    fp_dscv_devs_free(devs);
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    fp_dev_close(dev_);
    fp_exit();
  }

  // One enrollment capture; *print receives the print on completion.
  int enroll(PrintPtr* print = nullptr) {
    fp_print_data* p = nullptr;
    fp_img* img = nullptr;
    int r = fp_enroll_finger_img(dev_, &p, &img);
    fp_img_free(img);
    // The print belongs to the caller from here on. After anything but a completion p is expected
    // to be null, so *print is then emptied.
    if (print != nullptr) {
      print->reset(p);
    } else {
      fp_print_data_free(p);
    }
    return r;
  }

  // The gallery is taken by value so that the null terminator can be added without changing the
  // caller's list. An empty gallery becomes the terminator alone.
  int identify(std::vector<fp_print_data*> gallery, size_t* index) {
    gallery.push_back(nullptr);
    fp_img* img = nullptr;
    int r = fp_identify_finger_img(dev_, gallery.data(), index, &img);
    fp_img_free(img);
    return r;
  }

  // A complete print of `finger`, enrolled with a stage count of 1.
  PrintPtr enrolled(uint32_t finger) {
    // With one stage a single scan completes the print. The count goes back to SetUp's 10
    // afterwards, so a test wanting another count must set it after calling this. The checks are
    // EXPECTs because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(command("SET_ENROLL_STAGES 1"), "OK");
    EXPECT_EQ(command("SCAN " + std::to_string(finger)), "OK");
    PrintPtr p;
    EXPECT_EQ(enroll(&p), FP_ENROLL_COMPLETE);
    EXPECT_EQ(command("SET_ENROLL_STAGES 10"), "OK");
    return p;
  }

  // Waits until a capture call is blocked in the library.
  void wait_for_blocked_capture() {
    // Polls for at least two seconds before giving up. FAIL returns from this helper only; the
    // calling test goes on.
    for (int i = 0; i < 2000; ++i) {
      if (command("STATUS").find("waiting=1") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no capture call blocked";
  }

  fp_dev* dev_ = nullptr;
};

TEST_F(SimTest, FullEnrollmentGivesPassesThenCompleteWithPrintOfTheFinger) {
  ASSERT_EQ(command("SET_ENROLL_STAGES 3"), "OK");
  EXPECT_EQ(fp_dev_get_nr_enroll_stages(dev_), 3);
  // The scans are queued ahead and each enroll() takes one, so with three stages the results are
  // pass, pass, complete.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(command("SCAN 7"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_PASS);
  EXPECT_EQ(enroll(), FP_ENROLL_PASS);
  PrintPtr print;
  EXPECT_EQ(enroll(&print), FP_ENROLL_COMPLETE);
  ASSERT_NE(print, nullptr);

  // The byte form parses back into the same finger.
  auto bytes = bytes_of(print.get());
  ASSERT_FALSE(bytes.empty());
  PrintPtr back(fp_print_data_from_data(bytes.data(), bytes.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(bytes_of(back.get()), bytes);
  // Starts at a value no match could give here, so the 0 below must have been written by the call.
  size_t index = 99;
  ASSERT_EQ(command("SCAN 7"), "OK");
  EXPECT_EQ(identify({back.get()}, &index), FP_VERIFY_MATCH);
  EXPECT_EQ(index, 0u);
}

TEST_F(SimTest, EnrollmentRetriesFailuresAndErrors) {
  ASSERT_EQ(command("SET_ENROLL_STAGES 2"), "OK");
  // The first finger fixes the print; another finger is a retry and does not count.
  ASSERT_EQ(command("SCAN 4"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_PASS);
  ASSERT_EQ(command("SCAN 5"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_RETRY);
  for (int code : {100, 101, 102, 103}) {
    ASSERT_EQ(command("RETRY " + std::to_string(code)), "OK");
    EXPECT_EQ(enroll(), code);
  }
  ASSERT_EQ(command("ERROR -71"), "OK");
  EXPECT_EQ(enroll(), -71);
  PrintPtr none;
  ASSERT_EQ(command("RESULT 1"), "OK");  // a completion without a print
  EXPECT_EQ(enroll(&none), 1);
  EXPECT_EQ(none, nullptr);
  // An error drops the enrollment in progress: finger 5 now starts a new one.
  ASSERT_EQ(command("SCAN 5"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_PASS);
  // A failure ends the enrollment as well. If finger 5's were still in progress, the first scan of
  // finger 6 would be a retry instead of a pass.
  ASSERT_EQ(command("FAIL"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_FAIL);
  ASSERT_EQ(command("SCAN 6"), "OK");
  ASSERT_EQ(command("SCAN 6"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_PASS);
  PrintPtr print;
  EXPECT_EQ(enroll(&print), FP_ENROLL_COMPLETE);
  EXPECT_NE(print, nullptr);
}

TEST_F(SimTest, FingerAlreadyImportedIsRefused) {
  // The print has to be made before the import; afterwards the capture of finger 3 would itself be
  // refused.
  PrintPtr known = enrolled(3);
  ASSERT_NE(known, nullptr);
  fp_print_data* list[] = {known.get(), nullptr};
  fp_template_data_import(list);
  ASSERT_EQ(command("SCAN 3"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_RETRY_REMOVE_FINGER);
  ASSERT_EQ(command("SCAN 8"), "OK");
  EXPECT_EQ(enroll(), FP_ENROLL_PASS);
}

TEST_F(SimTest, IdentificationOverGalleryAndTemplateRefresh) {
  // b and b2 are separate prints of the same finger, so a scan of 2 could match at index 1 or 2.
  PrintPtr a = enrolled(1), b = enrolled(2), b2 = enrolled(2);
  size_t index = 99;
  ASSERT_EQ(command("SCAN 2"), "OK");
  EXPECT_EQ(identify({a.get(), b.get(), b2.get()}, &index), FP_VERIFY_MATCH);
  EXPECT_EQ(index, 1u);  // the first print of the finger

  fp_print_data* fresh = nullptr;
  int fid = -1;
  // The refresh belongs to the last match. fid is 1, equal to the gallery index of b and not to
  // the finger's number, 2.
  ASSERT_EQ(fp_template_data_update(&fresh, &fid), 0);
  PrintPtr refreshed(fresh);
  ASSERT_NE(refreshed, nullptr);
  EXPECT_EQ(fid, 1);
  EXPECT_NE(bytes_of(refreshed.get()), bytes_of(b.get()));  // generation raised
  ASSERT_EQ(command("SCAN 2"), "OK");
  EXPECT_EQ(identify({refreshed.get()}, &index), FP_VERIFY_MATCH);

  ASSERT_EQ(command("SCAN 9"), "OK");
  EXPECT_EQ(identify({a.get(), b.get()}, &index), FP_VERIFY_NO_MATCH);
  // No refresh without a match.
  EXPECT_EQ(fp_template_data_update(&fresh, &fid), -1);
  EXPECT_EQ(fresh, nullptr);

  ASSERT_EQ(command("SCAN 1"), "OK");
  EXPECT_EQ(identify({}, &index), FP_VERIFY_NO_MATCH);  // empty gallery
  for (int code : {100, 101, 102, 103}) {
    ASSERT_EQ(command("RETRY " + std::to_string(code)), "OK");
    EXPECT_EQ(identify({a.get()}, &index), code);
  }
  ASSERT_EQ(command("ERROR -19"), "OK");
  EXPECT_EQ(identify({a.get()}, &index), -19);
  ASSERT_EQ(command("RESULT 50"), "OK");
  EXPECT_EQ(identify({a.get()}, &index), 50);
}

TEST_F(SimTest, EnforceExitWakesBlockedCapture) {
  // launch::async is needed: a deferred call would not start until get(), and the wait for a
  // blocked capture would time out.
  auto capture = std::async(std::launch::async, [&] { return enroll(); });
  // The wake-up only reaches a call that is already blocked, as the next test shows, so it must
  // not be sent before this returns.
  wait_for_blocked_capture();
  fp_async_enforce_exit(dev_);
  ASSERT_EQ(capture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(capture.get(), 0);

  auto ident = std::async(std::launch::async, [&] {
    size_t index = 0;
    return identify({}, &index);
  });
  wait_for_blocked_capture();
  fp_async_enforce_exit(dev_);
  ASSERT_EQ(ident.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(ident.get(), 0);
}

TEST_F(SimTest, EnforceExitWithoutBlockedCaptureIsNotRemembered) {
  // Sent while nobody waits. Had it been kept, the capture below would end with a negative code
  // instead of blocking and then taking the scan.
  fp_async_enforce_exit(dev_);
  auto capture = std::async(std::launch::async, [&] { return enroll(); });
  wait_for_blocked_capture();
  ASSERT_EQ(command("SCAN 2"), "OK");
  ASSERT_EQ(capture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(capture.get(), FP_ENROLL_PASS);
}

TEST_F(SimTest, ChipStoreAndCount) {
  ASSERT_EQ(command("SET_MODULE MOC"), "OK");
  EXPECT_EQ(fp_get_module_type(), MOC);
  PrintPtr a = enrolled(1), b = enrolled(2), c = enrolled(3);
  fp_print_data* three[] = {a.get(), b.get(), c.get(), nullptr};
  ASSERT_EQ(fp_template_data_sync(three), 0);
  unsigned char count = 0;
  ASSERT_EQ(fp_template_registered_number(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_NE(command("STATUS").find("chip=3"), std::string::npos);

  // A fixed count holds across later syncs until "auto".
  ASSERT_EQ(command("SET_CHIP_COUNT 40"), "OK");
  fp_print_data* one[] = {a.get(), nullptr};
  // A sync replaces the store's contents and does not add to them. The fixed 40 hides that until
  // "auto", when the count reads 1 and not 3 or 4.
  ASSERT_EQ(fp_template_data_sync(one), 0);
  ASSERT_EQ(fp_template_registered_number(&count), 0);
  EXPECT_EQ(count, 40);
  ASSERT_EQ(command("SET_CHIP_COUNT auto"), "OK");
  ASSERT_EQ(fp_template_registered_number(&count), 0);
  EXPECT_EQ(count, 1);

  ASSERT_EQ(command("SET_MODULE MOH"), "OK");
  EXPECT_EQ(fp_get_module_type(), MOH);
}

TEST_F(SimTest, InjectedFailures) {
  // SetUp has already started the library, so it is stopped first. Of the three starts the
  // injected count of 2 fails two, and the third leaves the library running for the rest of the
  // test.
  fp_exit();
  ASSERT_EQ(command("FAIL_NEXT init 2"), "OK");
  EXPECT_LT(fp_init(), 0);
  EXPECT_LT(fp_init(), 0);
  EXPECT_EQ(fp_init(), 0);

  // Without a number the command fails one call, so the second discovery succeeds.
  ASSERT_EQ(command("FAIL_NEXT discover"), "OK");
  EXPECT_EQ(fp_discover_devs(), nullptr);
  fp_dscv_dev** devs = fp_discover_devs();
  ASSERT_NE(devs, nullptr);
  ASSERT_EQ(command("FAIL_NEXT open"), "OK");
  EXPECT_EQ(fp_dev_open(devs[0]), nullptr);
  // A second handle, opened while the fixture's dev_ is still open; it is closed separately.
  fp_dev* second = fp_dev_open(devs[0]);
  EXPECT_NE(second, nullptr);
  fp_dev_close(second);
  fp_dscv_devs_free(devs);

  fp_print_data* none[] = {nullptr};
  ASSERT_EQ(command("FAIL_NEXT sync"), "OK");
  EXPECT_NE(fp_template_data_sync(none), 0);
  EXPECT_EQ(fp_template_data_sync(none), 0);

  PrintPtr a = enrolled(1);
  size_t index = 0;
  ASSERT_EQ(command("SCAN 1"), "OK");
  ASSERT_EQ(identify({a.get()}, &index), FP_VERIFY_MATCH);
  ASSERT_EQ(command("FAIL_NEXT update"), "OK");
  fp_print_data* fresh = nullptr;
  int fid = 0;
  // A failed update does not use up the match: the next call returns the print without another
  // scan.
  EXPECT_NE(fp_template_data_update(&fresh, &fid), 0);
  EXPECT_EQ(fresh, nullptr);
  ASSERT_EQ(fp_template_data_update(&fresh, &fid), 0);
  fp_print_data_free(fresh);
}

TEST_F(SimTest, DiscoveryNeedsTheLibraryStarted) {
  fp_exit();
  EXPECT_EQ(fp_discover_devs(), nullptr);
  // Started again so that TearDown's fp_exit has a running library to stop.
  ASSERT_EQ(fp_init(), 0);
}

TEST_F(SimTest, ForeignBytesDoNotParse) {
  PrintPtr good = enrolled(12);
  auto bytes = bytes_of(good.get());
  // The format has a fixed length of 20 bytes; the cases below try 19 and 21. From "truncated" on,
  // each case spoils a valid print in one way only, so no other defect can account for the
  // refusal.
  ASSERT_EQ(bytes.size(), 20u);
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
  };
  std::vector<Case> cases = {{"empty", {}}, {"text", {'h', 'e', 'l', 'l', 'o'}}};
  auto truncated = bytes;
  truncated.pop_back();
  cases.push_back({"truncated", truncated});
  auto longer = bytes;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer});
  auto finger_changed = bytes;
  // One flipped bit leaves the length and the first byte as they were, so checking those alone
  // would not catch it.
  finger_changed[8] ^= 1;
  cases.push_back({"checksum mismatch", finger_changed});
  auto magic = bytes;
  magic[0] = 'X';
  cases.push_back({"other magic", magic});
  for (auto& c : cases) {
    EXPECT_EQ(fp_print_data_from_data(c.data.data(), c.data.size()), nullptr) << c.name;
  }
  EXPECT_EQ(fp_print_data_from_data(nullptr, 0), nullptr);
  unsigned char* out = nullptr;
  EXPECT_EQ(fp_print_data_get_data(nullptr, &out), 0u);
}

TEST_F(SimTest, ControlSocketProtocol) {
  struct Case {
    const char* line;
    bool ok;
  };
  // The refused values sit just outside the limits: RETRY takes 100 to 103, ERROR only negative
  // codes, and 256 does not fit the unsigned char in which the chip count is returned. Commands
  // are case-sensitive. The last case cancels the three open failures set by the one before it.
  const Case cases[] = {
      {"SCAN", false},          {"SCAN x", false},        {"SCAN -1", false},     {"SCAN 1 2", false},
      {"RETRY 99", false},      {"RETRY 104", false},     {"FAIL now", false},    {"ERROR 0", false},
      {"ERROR 5", false},       {"SET_ENROLL_STAGES 0", false}, {"SET_MODULE XYZ", false},
      {"SET_CHIP_COUNT 256", false}, {"FAIL_NEXT close", false}, {"NOPE", false},   {"", false},
      {"scan 1", false},        {"FAIL_NEXT open 3", true}, {"FAIL_NEXT open 0", true},
  };
  for (const auto& c : cases) {
    std::string reply = command(c.line);
    if (c.ok) {
      EXPECT_EQ(reply, "OK") << c.line;
    } else {
      EXPECT_EQ(reply.rfind("ERROR ", 0), 0u) << c.line << " -> " << reply;
    }
  }
  // Comparing the whole line shows that the refused commands changed nothing: the stage count is
  // still 10 and nothing is queued.
  EXPECT_EQ(command("STATUS"), "OK module=MOH stages=10 queued=0 waiting=0 chip=0");
  ASSERT_EQ(command("SCAN 1"), "OK");
  ASSERT_EQ(command("RETRY 101"), "OK");
  ASSERT_EQ(command("FAIL"), "OK");
  EXPECT_NE(command("STATUS").find("queued=3"), std::string::npos);
  ASSERT_EQ(command("CLEAR"), "OK");
  EXPECT_NE(command("STATUS").find("queued=0"), std::string::npos);
}

TEST_F(SimTest, SimToolSendsOneCommand) {
  // Runs the tool as a separate process against this process's socket, so its effects can be
  // checked here directly. Gives -1 when the tool did not exit normally, which no expected status
  // equals.
  auto run = [](const std::string& args) {
    std::string cmd = std::string(ZV4471_SIM_TOOL) + " --socket " + g_socket + " " + args + " >/dev/null";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("SCAN 5"), 0);
  EXPECT_EQ(run("SET_MODULE MOC"), 0);
  EXPECT_EQ(fp_get_module_type(), MOC);
  // The tool turns the library's refusal into exit status 1. The refused command queues nothing,
  // so the queue below holds only the scan of finger 5.
  EXPECT_EQ(run("RETRY 7"), 1);
  EXPECT_EQ(run("STATUS"), 0);
  EXPECT_NE(command("STATUS").find("queued=1"), std::string::npos);
  // A socket that cannot be reached gives status 1 too, the same as a refused command.
  std::string missing = std::string(ZV4471_SIM_TOOL) + " --socket /nonexistent/sock STATUS 2>/dev/null";
  int status = std::system(missing.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
