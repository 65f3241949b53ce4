// Captures the sensor layer's log lines for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zr_log.h"

// Holds the log sink while it lives. A second object takes the sink over, and the end of either
// leaves none set, so use one at a time. The sink keeps a raw pointer to the object, which is why
// it cannot be copied.
class LogCapture {
 public:
  LogCapture() { zr_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { zr_log_set_sink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, since steps on other threads may log meanwhile.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The message part of each line (after the "zantrovia:<func>: [<line>]:" prefix),
  // as "<func>|<message>".
  std::vector<std::string> messages() const;
  // The messages of `func`'s lines (without the "<func>|"), in order.
  std::vector<std::string> messagesOf(const std::string& func) const;
  bool has(const std::string& func, const std::string& message) const;
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static void sink(const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    // zantrovia:<func>: [<4-wide number>]:<message>
    const std::string head = "zantrovia:";
    // "zantrovia:enroll: [ 123]:Null pointer" gives colon 16 and close 23, hence "enroll|Null
    // pointer".
    auto colon = l.find(": [", head.size());
    auto close = l.find("]:", colon == std::string::npos ? 0 : colon);
    if (l.rfind(head, 0) != 0 || colon == std::string::npos || close == std::string::npos) {
      // Kept and marked, not dropped, so that a test comparing all messages fails on a bad line.
      out.push_back("MALFORMED|" + l);
      continue;
    }
    out.push_back(l.substr(head.size(), colon - head.size()) + "|" + l.substr(close + 2));
  }
  return out;
}

inline std::vector<std::string> LogCapture::messagesOf(const std::string& func) const {
  std::vector<std::string> out;
  for (const auto& m : messages()) {
    // The "|" in the prefix keeps "enroll" from also matching a longer name that starts the same.
    if (m.rfind(func + "|", 0) == 0) out.push_back(m.substr(func.size() + 1));
  }
  return out;
}

inline bool LogCapture::has(const std::string& func, const std::string& message) const {
  for (const auto& m : messages()) {
    if (m == func + "|" + message) return true;
  }
  return false;
}
