// The USB probe's result, reused for a short while.
//
// The bus framework asks the device object for its interface name at every property
// access, signal emission and introspection, and the name depends on the USB probe (a
// whole libusb start and bus enumeration: milliseconds). A result is reused while it is
// younger than the reuse time, counted from when its probe started, so that it never
// describes the bus as it was longer ago than that. There is no timer: an idle service
// does not probe.
#pragma once

#include <chrono>
#include <mutex>

namespace zv {

class ProbeCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `probe` answers 0 when the sensor is present; `reuse` 0 probes on every call; `now`
  // reads the clock (tests give their own).
  ProbeCache(int (*probe)(void), std::chrono::milliseconds reuse, Clock::time_point (*now)() = Clock::now);

  // The probe's result: the last one while it is younger than the reuse time, else a new
  // one. Callers that find the result stale while another call probes wait for that
  // probe and take its result.
  int result();

 private:
  int (*const probe_)(void);
  const std::chrono::milliseconds reuse_;
  Clock::time_point (*const now_)();

  std::mutex mu_;  // held while probing
  bool have_ = false;
  Clock::time_point started_{};
  int result_ = 0;
};

}  // namespace zv
