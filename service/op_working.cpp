/*
 * Counts started handlers under a lock that Exit has released by the time its send waits.
 */
#include "op_working.h"

#include <mutex>

namespace zv {

bool opWorking::Get() const {
  std::shared_lock lock(locker);
  return working > 0;
}

void opWorking::Set(bool v) {
  std::unique_lock lock(locker);
  if (v) {
    ++working;
  } else if (working > 0) {
    --working;
  }
}

void opWorking::Exit() {
  if (Get()) exit.send(true);
}

}  // namespace zv
