// The busy record of one kind of background operation (enrollment or verification).
#pragma once

#include <shared_mutex>

#include "dbus1/sync/chan.h"

namespace zv {

class opWorking {
 public:
  opWorking() = default;
  opWorking(const opWorking&) = delete;
  opWorking& operator=(const opWorking&) = delete;

  // Whether a handler of this kind is started and has not ended.
  bool Get() const;
  // true: one more handler is started; false: one has ended. Handlers of one kind may be
  // queued behind each other, so the record counts them and is busy while any is.
  void Set(bool v);
  // While busy: hands true to the running handler, waiting until it takes it.
  void Exit();

  // Unbuffered: a send waits until the handler takes the value.
  dbus1::Chan<bool> exit{0};

 private:
  mutable std::shared_mutex locker;
  int working = 0;
};

}  // namespace zv
