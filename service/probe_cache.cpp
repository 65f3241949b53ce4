/*
 * Returns the stored probe result or probes again, under one lock.
 */
#include "probe_cache.h"

namespace zv {

ProbeCache::ProbeCache(int (*probe)(void), std::chrono::milliseconds reuse, Clock::time_point (*now)())
    : probe_(probe), reuse_(reuse), now_(now) {}

int ProbeCache::result() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // Strictly younger: with 250 ms, an age of 249 reuses and 250 probes.
  if (have_ && now - started_ < reuse_) return result_;
  result_ = probe_();
  started_ = now;
  have_ = true;
  return result_;
}

}  // namespace zv
