// A small harness for side-by-side benchmarks of this library against other D-Bus
// implementations.
//
// A benchmark program lists its cases; each case has one runner per implementation
// ("peer"), ours first. The harness
//   - checks every runner once (a runner's check compares what it read back with the
//     data it started from),
//   - in timing mode, calibrates a batch size per runner and then runs rounds; in each
//     round every runner of a case runs one batch, in an order that rotates from round to
//     round (A B C, B C A, ...), so slow phases of a shared machine hit all peers alike.
//     Rates are thread CPU time based (wall-clock time for a case whose work waits on other
//     threads and processes: round trips through a bus daemon); the ratio to a peer is the
//     median over rounds of the ratio measured within one round;
//   - in count mode, runs one runner a given number of times inside
//     zv_bench_measured(), the one function that `valgrind --tool=callgrind
//     --toggle-collect=zv_bench_measured` counts.
// Results go to standard output as tab-separated rows that bench/table.py turns into
// the report table:
//   result <case> <metric> <peer> <value>
//   ratio  <case> <metric> <peer> <ours relative to peer, > 1 is better for us>
// A case with a cpuMetric also gives the CPU microseconds per run of every process its
// runners name (median over rounds; its ratio is the peer's over ours, per round).
// (bench/run adds "target <case> <peer> <ratio>" rows from --list and the callgrind rows.)
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Runner {
  std::string peer;                    // "ours", "sd-bus", "GDBus", ...
  std::function<void(size_t n)> run;   // does the work n times
  std::function<bool()> check;         // does it once and verifies the outcome
  double target = 0;                   // the ratio ours must reach against this peer (0: none)
  // For cases whose work spreads over threads and processes: the CPU seconds used so far by
  // all of them (this process, the peer's server, the bus daemon). Null: not measured.
  std::function<double()> cpu = nullptr;
};

struct Case {
  std::string name;
  std::vector<Runner> runners;  // ours first
  std::string metric = "msg/s";  // the unit of the rates, as the table shows it
  bool wall = false;             // time with the wall clock instead of the thread's CPU time
  size_t batch = 0;              // runs per batch; 0: calibrated to --batch-ms
  std::string cpuMetric = {};    // with runners' cpu: the name of the CPU-per-run metric
};

// Parses the command line and runs the cases:
//   --time [--rounds N] [--batch-ms M] [--case NAME]   interleaved timing (the default)
//   --count CASE PEER N                                 N runs inside zv_bench_measured
//   --check                                             only the checks
//   --list                                              "case<TAB>peer<TAB>target" lines
// Returns the process exit status.
int Main(int argc, char** argv, const std::vector<Case>& cases);

}  // namespace bench
