/*
 * The clock, the sleep and the fatal exit that the client, the servers and the benchmark's main
 * share.
 */
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "burst/common.h"

namespace burst {

uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void die(const std::string& what) {
  // _Exit need not flush stdio, so what was already printed is pushed out first.
  std::fflush(stdout);
  std::fprintf(stderr, "zv_bench_burst: %s\n", what.c_str());
  std::_Exit(1);
}

}  // namespace burst
