/*
 * Runs a zv::Demo against a simulated sensor and records what comes out of it. SetUp resets the
 * process-wide simulator and library state, fills env_ with fakes for the probe and the sleeps,
 * and builds the object last. Signals then reach RecordingSink and log messages reach LogLines,
 * possibly from other threads, so both guard their lists with a mutex and hand out copies. Tests
 * steer the sensor with simulator commands and wait for a signal count, an idle device or a
 * blocked capture before they check results.
 */
#include "service_support.h"

#include <thread>

#include "dbus1/wire/bridge.h"
#include "device.h"
#include "err_checks.h"
#include "fp_extra.h"
#include "logger.h"

namespace zvtest {

// An empty sender leaves the header unset rather than setting it to an empty text.
dbus1::Message callFrom(const std::string& sender, bool interactive) {
  dbus1::Message m;
  m.Type = dbus1::TypeMethodCall;
  if (!sender.empty()) m.Headers.setText(dbus1::FieldSender, sender);
  if (interactive) m.Flags |= dbus1::FlagAllowInteractiveAuthorization;
  return m;
}

std::atomic<int> g_probeResult{0};
// SetUp resets the result but not this count, so compare it before and after a call.
std::atomic<int> g_probeCalls{0};

namespace {

std::mutex g_sleepMu;
std::vector<int> g_sleeps;

int fakeProbe() {
  g_probeCalls.fetch_add(1);
  return g_probeResult.load();
}

// Returns at once, so the waits requested through this hook cost no test time.
void recordSleep(int ms) {
  std::lock_guard lock(g_sleepMu);
  g_sleeps.push_back(ms);
}

template <class Pred>
bool pollFor(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more check after the last sleep; the limit is 5000 sleeps of at least 1 ms, so about five
  // seconds or more.
  return pred();
}

}  // namespace

std::vector<int> sleepsAskedFor() {
  std::lock_guard lock(g_sleepMu);
  return g_sleeps;
}

std::ostream& operator<<(std::ostream& os, const Signal& s) {
  return os << s.name << "(" << s.id << ", " << s.code << ", " << s.msg << ")";
}

// A signal with the wrong number of values fails the test but is still recorded by name, so waits
// on the count do not hang.
dbus1::Err RecordingSink::Emit(const std::string& name, dbus1::Value::List values) {
  Signal s;
  s.name = name;
  EXPECT_EQ(values.size(), 3u) << name;
  if (values.size() == 3) {
    EXPECT_EQ(values[0].type(), dbus1::typeOf<std::string>());
    EXPECT_EQ(values[1].type(), dbus1::typeOf<int32_t>());
    EXPECT_EQ(values[2].type(), dbus1::typeOf<std::string>());
    dbus1::fromValue(values[0], s.id);
    int32_t code = 0;
    dbus1::fromValue(values[1], code);
    s.code = code;
    dbus1::fromValue(values[2], s.msg);
  }
  std::unique_lock lock(mu_);
  signals_.push_back(s);
  cv_.notify_all();
  // The signal is stored and announced before its emitter is held, so waitFor(n) succeeds
  // meanwhile. Waiting gives up the mutex, and a hold of 0 never matches because the list is not
  // empty here.
  if (signals_.size() == holdAt_) cv_.wait(lock, [&] { return holdAt_ == 0; });
  return {};
}

// Set this before signal n arrives; a count already passed holds nothing.
void RecordingSink::holdAt(size_t n) {
  std::lock_guard lock(mu_);
  holdAt_ = n;
}

void RecordingSink::release() {
  std::lock_guard lock(mu_);
  holdAt_ = 0;
  cv_.notify_all();
}

std::vector<Signal> RecordingSink::all() const {
  std::lock_guard lock(mu_);
  return signals_;
}

bool RecordingSink::waitFor(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return signals_.size() >= n; });
}

struct LogLines::State {
  std::mutex mu;
  std::vector<std::string> lines;
};

// The callback shares ownership of the state, so it stays valid even if a call outlasts this
// object.
LogLines::LogLines() : state_(std::make_shared<State>()) {
  zv::log.setOutputs({zv::LogOutput{zv::Level::Debug, false, [s = state_](std::string_view line) {
                                      std::lock_guard lock(s->mu);
                                      s->lines.emplace_back(line.substr(0, line.size() - 1));  // without "\n"
                                    }}});
}

LogLines::~LogLines() { zv::log.setOutputs({}); }

std::vector<std::string> LogLines::all() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogLines::has(const std::string& message) const {
  for (const auto& l : all()) {
    if (l == message) return true;
  }
  return false;
}

// A failed ASSERT leaves this function but not the test that called it.
void DemoTest::simAll(std::initializer_list<std::string> commands) {
  for (const auto& c : commands) ASSERT_EQ(sim(c), "OK") << c;
}

void DemoTest::SetUp() {
  simAll({"CLEAR", "SET_MODULE MOH", "SET_ENROLL_STAGES 10", "SET_CHIP_COUNT auto", "FAIL_NEXT init 0",
          "FAIL_NEXT discover 0", "FAIL_NEXT open 0", "FAIL_NEXT sync 0", "FAIL_NEXT update 0"});
  if (zr_context.dev.load() != nullptr) unclaim();
  fp_print_data* none[] = {nullptr};
  fp_template_data_import(none);
  zv_still_in_enroll_mode.store(0);
  g_probeResult.store(0);
  {
    std::lock_guard lock(g_sleepMu);
    g_sleeps.clear();
  }

  env_.storeRoot = store_;
  env_.os = "";
  env_.probe = fakeProbe;
  // Just the pointer is stored, so lidFile_ must stay unchanged while the device object uses it.
  env_.device.lid_paths[0] = lidFile_.c_str();
  env_.device.lid_paths[1] = "/nonexistent/lid_state";
  env_.device.sleep_ms = recordSleep;
  env_.device.out = stdout;
  env_.stopPoll = std::chrono::milliseconds(2);
  recreate();
}

void DemoTest::TearDown() {
  demo_.reset();
  if (zr_context.dev.load() != nullptr) unclaim();
}

void DemoTest::recreate() {
  // The old object goes first; assignment alone would build the new one while the old still
  // exists.
  demo_.reset();
  demo_ = std::make_unique<zv::Demo>(&sink_, env_);
}

bool DemoTest::waitIdle() {
  return pollFor([&] { return !demo_->enrollBusy() && !demo_->verifyBusy(); });
}

bool DemoTest::waitBlocked() {
  return pollFor([] { return sim("STATUS").find("waiting=1") != std::string::npos; });
}

void DemoTest::claimAs(const std::string& id) {
  ASSERT_NO_ERR(demo_->Claim(kCall, id, true));
  ASSERT_EQ(demo_->State.load(), 3);
  ASSERT_EQ(demo_->currentID(), id);
}

}  // namespace zvtest
