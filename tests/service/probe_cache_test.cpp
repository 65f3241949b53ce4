// The probe result's reuse: how long a result answers, and one probe for callers that
// ask at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "probe_cache.h"

namespace {

using zv::ProbeCache;
using Ms = std::chrono::milliseconds;

std::atomic<int64_t> g_now{0};
std::atomic<int> g_result{0};
std::atomic<int> g_calls{0};

ProbeCache::Clock::time_point now() { return ProbeCache::Clock::time_point(Ms(g_now.load())); }
int probe() {
  g_calls.fetch_add(1);
  return g_result.load();
}

struct Step {
  int64_t at;     // the clock, ms
  int sensor;     // what a probe would answer now
  int expected;   // the result
  bool probes;    // whether this call probes
};

TEST(ProbeCache, ReusesAResultForTheReuseTimeFromItsProbe) {
  struct Case {
    int reuseMs;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Reuse 0: every call probes.
      {0, {{0, 0, 0, true}, {0, -1, -1, true}, {0, 0, 0, true}}},
      {250,
       {{100, 0, 0, true},     // the first call probes
        {100, -1, 0, false},   // unplugged, but the result is fresh
        {349, -1, 0, false},   // 249 ms old
        {350, -1, -1, true},   // 250 ms: probed again
        {351, 0, -1, false},   // replugged: seen when that result is old enough
        {600, 0, 0, true},
        {5000, -7, -7, true}}},  // any later call probes once
  };
  for (const auto& c : cases) {
    ProbeCache cache(probe, Ms(c.reuseMs), now);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      g_now.store(s.at);
      g_result.store(s.sensor);
      const int before = g_calls.load();
      EXPECT_EQ(cache.result(), s.expected) << "reuse " << c.reuseMs << " step " << i;
      EXPECT_EQ(g_calls.load() - before, s.probes ? 1 : 0) << "reuse " << c.reuseMs << " step " << i;
    }
  }
}

// Callers that ask while a probe runs take its result: one probe, however many ask.
std::atomic<bool> g_release{false};
std::atomic<int> g_slowCalls{0};
int slowProbe() {
  g_slowCalls.fetch_add(1);
  while (!g_release.load()) std::this_thread::yield();
  return 0;
}

TEST(ProbeCache, CallersAskingAtOnceShareOneProbe) {
  g_now.store(0);
  ProbeCache cache(slowProbe, Ms(250), now);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cache.result() == 0) answered.fetch_add(1);
    });
  }
  while (g_slowCalls.load() == 0) std::this_thread::yield();
  g_release.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(g_slowCalls.load(), 1);
}

}  // namespace
