// Owned file descriptors: one, and the set that came with a received message.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

namespace dbus1 {

class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  UniqueFD(UniqueFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFD& operator=(UniqueFD&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // A descriptor of its own for the same open file (close-on-exec), or none when `fd`
  // is not open.
  static UniqueFD duplicate(int fd);

 private:
  int fd_ = -1;
};

// The descriptors a received message carries. The message, and every copy of it or of its
// body (a call's reply, a delivered signal), shares the set; the descriptors are closed when
// the last holder goes. Body values name them by number: such a number is valid while a
// holder lives. A destination of type UniqueFD gets a descriptor of its own (a duplicate),
// which outlives the message.
class FDSet {
 public:
  explicit FDSet(std::vector<UniqueFD> fds) : fds_(std::move(fds)) {}
  size_t size() const { return fds_.size(); }
  bool holds(int fd) const {
    for (const UniqueFD& f : fds_)
      if (f.get() == fd) return true;
    return false;
  }

 private:
  std::vector<UniqueFD> fds_;
};
using FDSetPtr = std::shared_ptr<const FDSet>;

// Moves the descriptors `x` owns (a UniqueFD, or a list of them) into `into`, leaving `x`
// owning none; values of other types own none.
template <class T>
void TakeDescriptors(T&, std::vector<UniqueFD>&) {}
inline void TakeDescriptors(UniqueFD& x, std::vector<UniqueFD>& into) {
  if (x) into.push_back(std::move(x));
}
template <class T>
void TakeDescriptors(std::vector<T>& x, std::vector<UniqueFD>& into) {
  for (T& e : x) TakeDescriptors(e, into);
}
// The set holding `fds`; none when there are none.
inline FDSetPtr OwnDescriptors(std::vector<UniqueFD> fds) {
  if (fds.empty()) return nullptr;
  return std::make_shared<const FDSet>(std::move(fds));
}

}  // namespace dbus1
