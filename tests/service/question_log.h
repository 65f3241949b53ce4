// What a test's fake (an Access, an Authority) was asked, in order, from any thread; and
// the bus error name of a refusal ("unnamed" for a plain error, "" for none).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbusutil/errors.h"

namespace zvtest {

class QuestionLog {
 public:
  void add(std::string question) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(question));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

inline std::string errName(const dbus1::Err& e) {
  if (const auto* n = e.as<dbus1::BusError>()) return n->Name;
  return e ? "unnamed" : "";
}

}  // namespace zvtest
