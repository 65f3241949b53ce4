// The simulated sensor: its settings, the queue of sample events, the enrollment in
// progress, the chip store, and the text commands that drive it.
//
// One instance per process (Sim::instance), made at the library's first use; when
// ZV4471_SIM_SOCKET names a path, the control socket starts listening there then.
// Capture calls block in wait_event until an event is queued or enforce_exit wakes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "print_data.h"

namespace zvsim {

// What the next capture call sees.
struct Event {
  enum Kind { Scan, Retry, Fail, Error, Result } kind = Scan;
  int64_t value = 0;  // finger id, retry code, error value or result
};

// Calls that FAIL_NEXT can make fail.
enum class FailPoint { Init, Discover, Open, Sync, Update };
inline constexpr int kFailPoints = 5;

// Returned by a capture call that enforce_exit woke.
inline constexpr int kInterrupted = -4;
// Returned for null handles and other misuse.
inline constexpr int kInvalid = -22;

inline constexpr int kDefaultStages = 10;

class Sim {
 public:
  static Sim& instance();

  // Runs one command line (without its line break); returns the reply line.
  std::string execute(std::string_view line);

  // Consumes one pending failure of `point`; true when the call must fail.
  bool take_failure(FailPoint point);

  int module_type();
  int enroll_stages();
  void set_initialized(bool on);
  bool initialized();

  // Blocks until an event is queued (true, *out filled) or enforce_exit is called while
  // this call waits (false).
  bool wait_event(Event* out);
  // Wakes the capture calls waiting now; remembered by nobody else.
  void enforce_exit();

  // One enrollment sample: the fp_enroll_result for a scan of `finger`; on completion
  // *print is set to the new print (owned by the caller).
  int enroll_scan(uint32_t finger, fp_print_data** print);
  // Drops the enrollment in progress.
  void reset_enrollment();
  // One identification sample of `finger` against the null-ended gallery.
  int identify_scan(uint32_t finger, fp_print_data** gallery, std::size_t* match_offset);
  // Forgets the last match.
  void clear_match();
  // A refreshed copy of the last matched print (generation + 1); false without a match.
  bool refreshed_match(fp_print_data* out, int* index);

  // A release function was handed null. The maker's library need not accept that; the
  // simulator accepts it and counts it (NULL_FREES).
  void note_null_free() { null_frees_.fetch_add(1); }

  void chip_sync(fp_print_data** prints);
  uint8_t chip_count();
  void import_prints(fp_print_data** prints);

 private:
  Sim() = default;
  std::atomic<int> null_frees_{0};
  std::string status_locked() const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  int waiting_ = 0;         // capture calls blocked now
  uint64_t exit_round_ = 0; // raised by each enforce_exit that found a waiting call

  bool initialized_ = false;
  int module_ = 0;  // MOH
  int stages_ = kDefaultStages;
  int failures_[kFailPoints] = {};
  std::optional<int> fixed_chip_count_;
  std::vector<fp_print_data> chip_;
  std::set<uint32_t> imported_;

  std::optional<uint32_t> enroll_finger_;
  int accepted_ = 0;

  std::optional<fp_print_data> last_match_;
  int last_match_index_ = -1;
};

}  // namespace zvsim
