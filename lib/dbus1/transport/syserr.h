// Errors of the operating system, passed on as they come.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/base/immortal.h"

namespace dbus1 {

// "<op>: <strerror text>", for example "connect: No such file or directory".
class SysError : public ErrorInfo {
 public:
  SysError(std::string op, int errnum) : op_(std::move(op)), errno_(errnum) {}
  std::string message() const override { return op_ + ": " + std::strerror(errno_); }
  int errnum() const { return errno_; }

 private:
  std::string op_;
  int errno_;
};

inline Err sysErr(std::string op, int errnum) { return Err::make<SysError>(std::move(op), errnum); }

// Fewer bytes went out than were given.
inline Err errShortWrite() {
  static const immortal<Err> e(Err::plain("short write"));
  return *e;
}

}  // namespace dbus1
