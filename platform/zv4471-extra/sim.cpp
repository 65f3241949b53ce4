/*
 * Acts as a fingerprint sensor whose input comes from text commands. execute either queues an
 * event or changes a setting; wait_event hands events to blocked capture calls, and the scan
 * methods turn a finger id into a library result code. One mutex guards the settings, queue,
 * enrollment and match, so commands and captures may come from different threads. Enrollment
 * progress lasts across enroll_scan calls until completion or reset, and refreshed_match needs the
 * match left by the latest identify_scan.
 */
#include "sim.h"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "control_socket.h"
#include "fp_extra.h"

namespace zvsim {
namespace {

// The returned words are views into `line`, so its storage must outlive them. Carriage return
// counts as a separator, which lets lines ending in CR LF parse.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<int64_t> parse_int(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow and text without digits set ec; the end check refuses trailing characters, so "12x"
  // fails instead of giving 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<FailPoint> parse_fail_point(std::string_view name) {
  if (name == "init") return FailPoint::Init;
  if (name == "discover") return FailPoint::Discover;
  if (name == "open") return FailPoint::Open;
  if (name == "sync") return FailPoint::Sync;
  if (name == "update") return FailPoint::Update;
  return std::nullopt;
}

const std::string kBadArgument = "ERROR bad argument";

}  // namespace

Sim& Sim::instance() {
  // Never destroyed: the control thread and late callers may outlive static destruction.
  static Sim* sim = [] {
    Sim* s = new Sim();
    if (const char* path = std::getenv("ZV4471_SIM_SOCKET"); path != nullptr && *path) {
      // The new object is passed in because calling instance() again on this thread, before the
      // static's initializer ends, would be undefined.
      start_control_socket(*s, path);
    }
    return s;
  }();
  return *sim;
}

std::string Sim::execute(std::string_view line) {
  auto words = split_words(line);
  if (words.empty()) return "ERROR empty command";
  std::string_view cmd = words[0];
  std::size_t nargs = words.size() - 1;
  // Held for the whole command, so nothing called below may lock mu_ again; the mutex is not
  // recursive.
  std::lock_guard lock(mu_);

  auto queue = [&](Event ev) {
    events_.push_back(ev);
    // Waiters that find the queue empty again after waking simply go back to sleep.
    cv_.notify_all();
    return std::string("OK");
  };

  if (cmd == "SCAN") {
    if (nargs != 1) return kBadArgument;
    auto v = parse_int(words[1]);
    // Keeps a finger id within 32 bits: 4294967295 is accepted, 4294967296 is refused.
    if (!v || *v < 0 || *v > UINT32_MAX) return kBadArgument;
    return queue({Event::Scan, *v});
  }
  if (cmd == "RETRY") {
    if (nargs != 1) return kBadArgument;
    auto v = parse_int(words[1]);
    if (!v || *v < FP_ENROLL_RETRY || *v > FP_ENROLL_RETRY_REMOVE_FINGER) return kBadArgument;
    return queue({Event::Retry, *v});
  }
  if (cmd == "FAIL") {
    if (nargs != 0) return kBadArgument;
    return queue({Event::Fail, FP_ENROLL_FAIL});
  }
  if (cmd == "ERROR") {
    if (nargs != 1) return kBadArgument;
    auto v = parse_int(words[1]);
    // Only negative values that fit 32 bits pass here; RESULT below takes either sign.
    if (!v || *v >= 0 || *v < INT32_MIN) return kBadArgument;
    return queue({Event::Error, *v});
  }
  if (cmd == "RESULT") {
    if (nargs != 1) return kBadArgument;
    auto v = parse_int(words[1]);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return kBadArgument;
    return queue({Event::Result, *v});
  }
  if (cmd == "SET_ENROLL_STAGES") {
    if (nargs != 1) return kBadArgument;
    auto v = parse_int(words[1]);
    if (!v || *v < 1 || *v > 255) return kBadArgument;
    // Applies to an enrollment already running: with 4 samples accepted and the setting lowered to
    // 3, the next accepted sample completes it.
    stages_ = static_cast<int>(*v);
    return "OK";
  }
  if (cmd == "SET_MODULE") {
    if (nargs != 1) return kBadArgument;
    if (words[1] == "MOH") {
      module_ = MOH;
    } else if (words[1] == "MOC") {
      module_ = MOC;
    } else {
      return kBadArgument;
    }
    return "OK";
  }
  if (cmd == "SET_CHIP_COUNT") {
    if (nargs != 1) return kBadArgument;
    if (words[1] == "auto") {
      fixed_chip_count_.reset();
      return "OK";
    }
    auto v = parse_int(words[1]);
    if (!v || *v < 0 || *v > 255) return kBadArgument;
    fixed_chip_count_ = static_cast<int>(*v);
    return "OK";
  }
  if (cmd == "FAIL_NEXT") {
    if (nargs < 1 || nargs > 2) return kBadArgument;
    auto point = parse_fail_point(words[1]);
    if (!point) return kBadArgument;
    int64_t times = 1;
    if (nargs == 2) {
      auto v = parse_int(words[2]);
      if (!v || *v < 0 || *v > 1000000) return kBadArgument;
      times = *v;
    }
    // Replaces the pending count instead of adding to it, so a count of 0 cancels failures not yet
    // used.
    failures_[static_cast<int>(*point)] = static_cast<int>(times);
    return "OK";
  }
  if (cmd == "CLEAR") {
    if (nargs != 0) return kBadArgument;
    // Drops queued events only; settings, pending failures and enrollment progress stay.
    events_.clear();
    return "OK";
  }
  if (cmd == "STATUS") {
    if (nargs != 0) return kBadArgument;
    return status_locked();
  }
  if (cmd == "NULL_FREES") {
    if (nargs != 0) return kBadArgument;
    return fmt::format("OK {}", null_frees_.load());
  }
  return "ERROR unknown command";
}

// The caller must hold mu_. A fixed chip count takes precedence over the stored prints, as in
// chip_count, and `waiting` is 1 however many calls are blocked.
std::string Sim::status_locked() const {
  int chip = fixed_chip_count_ ? *fixed_chip_count_ : static_cast<int>(std::min<std::size_t>(chip_.size(), 255));
  return fmt::format("OK module={} stages={} queued={} waiting={} chip={}", module_ == MOC ? "MOC" : "MOH",
                     stages_, events_.size(), waiting_ > 0 ? 1 : 0, chip);
}

bool Sim::take_failure(FailPoint point) {
  std::lock_guard lock(mu_);
  // A reference, so the decrement below changes the stored count. After a count of 2, two calls
  // return true and the third returns false.
  int& left = failures_[static_cast<int>(point)];
  if (left <= 0) return false;
  --left;
  return true;
}

int Sim::module_type() {
  std::lock_guard lock(mu_);
  return module_;
}

int Sim::enroll_stages() {
  std::lock_guard lock(mu_);
  return stages_;
}

void Sim::set_initialized(bool on) {
  std::lock_guard lock(mu_);
  initialized_ = on;
}

bool Sim::initialized() {
  std::lock_guard lock(mu_);
  return initialized_;
}

bool Sim::wait_event(Event* out) {
  std::unique_lock lock(mu_);
  // Remembering the round at entry means only an exit raised after this point ends the wait;
  // earlier ones are already included in the number.
  const uint64_t round = exit_round_;
  ++waiting_;
  cv_.wait(lock, [&] { return !events_.empty() || exit_round_ != round; });
  --waiting_;
  // The exit is tested before the queue, so when both have happened the event stays queued for a
  // later capture.
  if (exit_round_ != round) return false;
  *out = events_.front();
  events_.pop_front();
  return true;
}

void Sim::enforce_exit() {
  std::lock_guard lock(mu_);
  if (waiting_ == 0) return;  // nothing blocked: a later capture must not see it
  ++exit_round_;
  cv_.notify_all();
}

// Counts accepted samples of one finger. With 10 stages, nine scans return pass and the tenth
// returns complete. An imported finger or a different finger is turned away before the count
// changes, so progress is kept.
int Sim::enroll_scan(uint32_t finger, fp_print_data** print) {
  std::lock_guard lock(mu_);
  if (imported_.count(finger) != 0) return FP_ENROLL_RETRY_REMOVE_FINGER;
  if (enroll_finger_ && *enroll_finger_ != finger) return FP_ENROLL_RETRY;
  enroll_finger_ = finger;
  if (++accepted_ < stages_) return FP_ENROLL_PASS;
  // Cleared before returning, so the next scan starts a new enrollment and may use another finger.
  enroll_finger_.reset();
  accepted_ = 0;
  if (print != nullptr) *print = new fp_print_data{finger, 0};
  return FP_ENROLL_COMPLETE;
}

void Sim::reset_enrollment() {
  std::lock_guard lock(mu_);
  enroll_finger_.reset();
  accepted_ = 0;
}

int Sim::identify_scan(uint32_t finger, fp_print_data** gallery, std::size_t* match_offset) {
  std::lock_guard lock(mu_);
  // Forgets the previous match first, so a scan that finds nothing cannot leave an old print for
  // refreshed_match.
  last_match_.reset();
  last_match_index_ = -1;
  // A null gallery counts as empty. The first entry with this finger wins, and without a match
  // *match_offset is not written.
  for (std::size_t i = 0; gallery != nullptr && gallery[i] != nullptr; ++i) {
    if (gallery[i]->finger == finger) {
      // Kept as a copy, so refreshed_match does not depend on the gallery staying alive.
      last_match_ = *gallery[i];
      last_match_index_ = static_cast<int>(i);
      if (match_offset != nullptr) *match_offset = i;
      return FP_VERIFY_MATCH;
    }
  }
  return FP_VERIFY_NO_MATCH;
}

void Sim::clear_match() {
  std::lock_guard lock(mu_);
  last_match_.reset();
  last_match_index_ = -1;
}

bool Sim::refreshed_match(fp_print_data* out, int* index) {
  std::lock_guard lock(mu_);
  if (!last_match_) return false;
  *out = *last_match_;
  // Only the copy is raised: a match at generation 4 gives 5 on every call until the match
  // changes. `out` must not be null, while `index` may be.
  ++out->generation;
  if (index != nullptr) *index = last_match_index_;
  return true;
}

void Sim::chip_sync(fp_print_data** prints) {
  std::lock_guard lock(mu_);
  // The list replaces the whole store, so a null or empty list leaves the chip empty.
  chip_.clear();
  for (std::size_t i = 0; prints != nullptr && prints[i] != nullptr; ++i) chip_.push_back(*prints[i]);
}

uint8_t Sim::chip_count() {
  std::lock_guard lock(mu_);
  if (fixed_chip_count_) return static_cast<uint8_t>(*fixed_chip_count_);
  // The cap keeps the cast from wrapping: 300 prints report 255, not 44.
  return static_cast<uint8_t>(std::min<std::size_t>(chip_.size(), 255));
}

void Sim::import_prints(fp_print_data** prints) {
  std::lock_guard lock(mu_);
  // Replaces the earlier import. Only finger ids are kept, and enroll_scan refuses those fingers
  // from then on.
  imported_.clear();
  for (std::size_t i = 0; prints != nullptr && prints[i] != nullptr; ++i) imported_.insert(prints[i]->finger);
}

}  // namespace zvsim
