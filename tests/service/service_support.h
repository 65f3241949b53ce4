// Fixture of the device-service tests: a device object over the simulated sensor library,
// a temporary template store, a recording signal sink, a fake USB probe and lid file, a
// sleep that only records, and the service log captured as bare messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demo.h"
#include "sensor_support.h"

namespace zvtest {

struct Signal {
  std::string name, id;
  int code = -1;
  std::string msg;
  bool operator==(const Signal&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Signal& s);

// Records every emitted signal.
class RecordingSink : public zv::SignalSink {
 public:
  dbus1::Err Emit(const std::string& name, dbus1::Value::List values) override;
  std::vector<Signal> all() const;
  // Waits until `n` signals have been recorded (at most 5 s); true when they were.
  bool waitFor(size_t n) const;
  // The emitter of the n-th signal (counted from 1) waits, once it is recorded, until
  // release(): a handler held between two of its steps.
  void holdAt(size_t n);
  void release();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Signal> signals_;
  size_t holdAt_ = 0;
};

// Collects the messages logged through the service's logger.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::vector<std::string> all() const;
  bool has(const std::string& message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the device object (after changing env).
  void recreate();
  // Polls until no handler is running or queued (at most 5 s).
  bool waitIdle();
  // Polls until a capture call is blocked in the library (at most 5 s).
  static bool waitBlocked();
  // Sends simulator commands, each of which must succeed.
  static void simAll(std::initializer_list<std::string> commands);
  void claimAs(const std::string& id);

  std::string root() const { return store_; }
  std::string file(const std::string& id, const std::string& finger) const { return store_ + "/" + id + "/" + finger; }

  TempDir tmp_;
  std::string store_ = tmp_ / "templates";
  std::string lidFile_ = tmp_ / "lid";
  zv::DemoEnv env_;
  RecordingSink sink_;
  LogLines log_;
  std::unique_ptr<zv::Demo> demo_;
};

// An incoming call from the bus connection `sender` (the framework hands the methods the
// call they answer), with ALLOW_INTERACTIVE_AUTHORIZATION when `interactive`.
dbus1::Message callFrom(const std::string& sender, bool interactive = false);
// The bus connection the tests' calls come from, and a call of its.
inline const std::string kCaller = ":1.1";
inline const dbus1::Message kCall = callFrom(kCaller);

// The fake USB probe's result, and how often it ran.
extern std::atomic<int> g_probeResult;
extern std::atomic<int> g_probeCalls;
// The sleeps asked for, in milliseconds.
std::vector<int> sleepsAskedFor();

// `{"subcode":n}` and `{"progress":p}` spelled out, for readable expectations.
inline std::string sub(int n) { return "{\"subcode\":" + std::to_string(n) + "}"; }
inline std::string prog(int n) { return "{\"progress\":" + std::to_string(n) + "}"; }

}  // namespace zvtest
