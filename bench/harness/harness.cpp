/*
 * Command-line front of the benchmarks: it checks, times, counts or lists the cases handed to
 * Main(). A case holds runners told apart by peer, and the first of them is the reference for the
 * ratios. Timing checks the selected runners, settles a batch size for each, then takes one rate
 * per runner and round; medians go to stdout as tab-separated lines, failures and usage to stderr.
 * Counting sends a single runner through zv_bench_measured, the function callgrind is to watch.
 */
#include "harness/harness.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

// The region callgrind counts: everything the runner does in these n runs.
extern "C" __attribute__((noinline)) void zv_bench_measured(const bench::Runner* r, size_t n) {
  r->run(n);
  // Standing after the call, the barrier keeps the compiler from making it a tail jump, so this
  // function's frame lasts for the whole run.
  asm volatile("" ::: "memory");
}

namespace bench {

namespace {

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The thread clock sees only the calling thread: work that a runner leaves to other threads, or
// time it spends blocked, shows up only with wall set.
clockid_t clockOf(const Case& c) { return c.wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs per second of n runs.
double rate(const Runner& r, size_t n, clockid_t clock) {
  double t0 = seconds(clock);
  r.run(n);
  double t = seconds(clock) - t0;
  // A batch too short for the clock to see gives 0 instead of a division by zero.
  return t > 0 ? static_cast<double>(n) / t : 0;
}

// A batch size that takes about `ms` milliseconds.
size_t calibrate(const Runner& r, double ms, clockid_t clock) {
  size_t n = 1;
  for (;;) {
    double t0 = seconds(clock);
    r.run(n);
    double t = seconds(clock) - t0;
    // A quarter of the target is enough to estimate the cost of one run. With ms = 10 and 1 us per
    // run, n doubles up to 4096 (4.096 ms, past 2.5 ms) and the batch becomes about 10,000. The
    // cap on n ends the loop for runs that take next to no time.
    if (t * 1000 >= ms / 4 || n >= (size_t{1} << 30)) {
      double per = t / static_cast<double>(n);
      // A run longer than the whole target still gets a batch of 1; the lower bound on per keeps
      // the division finite.
      return std::max<size_t>(1, static_cast<size_t>(ms / 1000 / std::max(per, 1e-12)));
    }
    n *= 2;
  }
}

// Goes on after a failure, so that one pass names all the failing runners.
bool checkAll(const std::vector<Case>& cases, std::string_view only) {
  bool ok = true;
  for (const Case& c : cases) {
    if (!only.empty() && c.name != only) continue;
    for (const Runner& r : c.runners) {
      if (!r.check()) {
        fmt::print(stderr, "check failed: {} {}\n", c.name, r.peer);
        ok = false;
      }
    }
  }
  return ok;
}

int timeAll(const std::vector<Case>& cases, int rounds, double batchMs, std::string_view only) {
  for (const Case& c : cases) {
    if (!only.empty() && c.name != only) continue;
    const size_t k = c.runners.size();
    std::vector<size_t> batch(k);
    const clockid_t clock = clockOf(c);
    for (size_t i = 0; i < k; ++i) batch[i] = c.batch ? c.batch : calibrate(c.runners[i], batchMs, clock);
    const bool withCpu = !c.cpuMetric.empty();
    std::vector<std::vector<double>> rates(k), cpus(k);
    for (int round = 0; round < rounds; ++round) {
      for (size_t j = 0; j < k; ++j) {
        // Each round starts one runner further: with k = 3, round 1 goes 1, 2, 0. No runner always
        // has the same place in the order.
        size_t i = (j + static_cast<size_t>(round)) % k;
        const Runner& r = c.runners[i];
        // Read outside rate(), so that the cost of asking for the CPU figure stays out of the
        // timed span.
        double cpu0 = withCpu && r.cpu ? r.cpu() : 0;
        rates[i].push_back(rate(r, batch[i], clock));
        if (withCpu && r.cpu) cpus[i].push_back((r.cpu() - cpu0) * 1e6 / static_cast<double>(batch[i]));
      }
    }
    for (size_t i = 0; i < k; ++i) {
      fmt::print("result\t{}\t{}\t{}\t{:.1f}\n", c.name, c.metric, c.runners[i].peer, median(rates[i]));
    }
    for (size_t i = 1; i < k; ++i) {
      std::vector<double> ratios;
      // The two rates come from the same round, so a slow phase of the machine tends to cancel
      // out. Rates of 200 and 100 give 2.0: above 1, runner 0 is the faster.
      for (int round = 0; round < rounds; ++round) ratios.push_back(rates[0][round] / rates[i][round]);
      fmt::print("ratio\t{}\t{}\t{}\t{:.3f}\n", c.name, c.metric, c.runners[i].peer, median(ratios));
    }
    if (withCpu && !cpus[0].empty()) {
      for (size_t i = 0; i < k; ++i) {
        if (!cpus[i].empty())
          fmt::print("result\t{}\t{}\t{}\t{:.2f}\n", c.name, c.cpuMetric, c.runners[i].peer, median(cpus[i]));
      }
      for (size_t i = 1; i < k; ++i) {
        if (cpus[i].empty()) continue;
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
          // A cost per run, so the fraction is the other way up than for rates, and above 1 again
          // favours runner 0. Rounds in which runner 0 shows no CPU use have no ratio.
          if (cpus[0][round] > 0) ratios.push_back(cpus[i][round] / cpus[0][round]);
        }
        if (!ratios.empty())
          fmt::print("ratio\t{}\t{}\t{}\t{:.3f}\n", c.name, c.cpuMetric, c.runners[i].peer, median(ratios));
      }
    }
    // Into a pipe or a file stdout is buffered in full; the flush lets a reader see each case as
    // it ends.
    std::fflush(stdout);
  }
  return 0;
}

// The check and the warm-up stay outside zv_bench_measured and so out of the count. Returns 1 if
// the check fails, 2 if no runner matches.
int countOne(const std::vector<Case>& cases, std::string_view name, std::string_view peer, size_t n) {
  for (const Case& c : cases) {
    if (c.name != name) continue;
    for (const Runner& r : c.runners) {
      if (r.peer != peer) continue;
      if (!r.check()) {
        fmt::print(stderr, "check failed: {} {}\n", c.name, r.peer);
        return 1;
      }
      r.run(3);  // warm: types made, caches filled
      zv_bench_measured(&r, n);
      return 0;
    }
  }
  fmt::print(stderr, "no runner {} for case {}\n", peer, name);
  return 2;
}

void usage() {
  fmt::print(stderr,
             "usage: bench [--time] [--rounds N] [--batch-ms M] [--case NAME]\n"
             "       bench --count CASE PEER N | --check | --list\n");
}

}  // namespace

int Main(int argc, char** argv, const std::vector<Case>& cases) {
  enum class Mode { Time, Count, Check, List } mode = Mode::Time;
  int rounds = 21;
  double batchMs = 10;
  std::string only, countCase, countPeer;
  size_t countN = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the option's value and moves i past it; a missing value ends the program with status
    // 2.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--time") {
      mode = Mode::Time;
    } else if (a == "--rounds") {
      // atoi gives 0 for text that is no number; the lower bound leaves at least one round for the
      // medians.
      rounds = std::max(1, std::atoi(next()));
    } else if (a == "--batch-ms") {
      batchMs = std::max(0.1, std::atof(next()));
    } else if (a == "--case") {
      only = next();
    } else if (a == "--check") {
      mode = Mode::Check;
    } else if (a == "--list") {
      mode = Mode::List;
    } else if (a == "--count") {
      mode = Mode::Count;
      countCase = next();
      countPeer = next();
      countN = static_cast<size_t>(std::atoll(next()));
    } else {
      usage();
      return 2;
    }
  }
  switch (mode) {
    case Mode::List:
      for (const Case& c : cases) {
        for (const Runner& r : c.runners) fmt::print("{}\t{}\t{}\n", c.name, r.peer, r.target);
      }
      return 0;
    case Mode::Check:
      return checkAll(cases, only) ? 0 : 1;
    case Mode::Count:
      return countOne(cases, countCase, countPeer, countN);
    case Mode::Time:
      // One failed check stops everything before the first measurement, so no figures appear for
      // runners that give wrong results.
      if (!checkAll(cases, only)) return 1;
      return timeAll(cases, rounds, batchMs, only);
  }
  return 0;
}

}  // namespace bench
