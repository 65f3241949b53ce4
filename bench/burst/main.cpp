// How long incoming method calls wait before their handler starts when many arrive at once
// (see common.h for the servers and the method).
//
//   zv_bench_burst [--runs N] [--case NAME]     the benchmark: a table per case on stdout
//   zv_bench_burst --serve PEER ADDRESS NAME    one server (started by the benchmark)
//
// Each case runs --runs times (5); within a run every server gets one burst, in an order
// that rotates from run to run, so slow phases of a shared machine hit all alike.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "burst/common.h"
#include "burst/report.h"
#include "bus_fixture.h"
#include "harness/server_process.h"

namespace burst {

namespace {

struct BurstCase {
  std::string name;
  std::string what;
  std::string ideal;
  std::vector<uint32_t> sleeps;  // ms, one per call, in sending order
  bool slowFirst;                // the first call is the slow one, reported on its own
};

std::vector<BurstCase> allCases() {
  std::vector<uint32_t> slowThenFast(1001, 0);
  slowThenFast[0] = 2000;
  return {
      {"50 x 4 ms", "50 calls that sleep 4 ms each, sent at once", "wait near 0, reply latency just over 4 ms",
       std::vector<uint32_t>(50, 4), false},
      {"20 x 20 ms", "20 calls that sleep 20 ms each, sent at once", "wait near 0, reply latency just over 20 ms",
       std::vector<uint32_t>(20, 20), false},
      {"1 x 2 s + 1000 fast",
       "one call that sleeps 2 s, then 1,000 calls of 0 ms right after it; the table shows the 1,000",
       "the fast calls are not held up by the slow one (well under 2 s); the slow call's reply just over 2 s",
       std::move(slowThenFast), true},
  };
}

void explain(size_t runs) {
  fmt::print(
      "Burst latency: a client of our library sends every call of a burst at once (Object::Go) to one\n"
      "server on a private dbus-daemon; each handler sleeps for its call's time, then replies.\n"
      "  ours                   Work exported with Conn::Export; the library picks the thread\n"
      "  ours, thread per call  the same connection eavesdropping, a new std::thread per call\n"
      "  GDBus                  the handler runs the work in a GTask thread (g_task_run_in_thread)\n"
      "wait before start = handler started - call sent; reply latency = reply taken by the client - call sent\n"
      "(CLOCK_MONOTONIC across processes). Per run: the median, 99th percentile and max over the calls;\n"
      "shown: the median of each over {} run{}, and max range = the lowest..highest max of a run.\n",
      runs, runs == 1 ? "" : "s");
}

int run(int argc, char** argv) {
  size_t runs = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else {
      fmt::print(stderr, "usage: zv_bench_burst [--runs N] [--case NAME] | --serve PEER ADDRESS NAME\n");
      return 2;
    }
  }
  if (runs == 0) runs = 1;
  std::vector<BurstCase> cases = allCases();
  if (!only.empty()) std::erase_if(cases, [&](const BurstCase& c) { return c.name != only; });
  if (cases.empty()) die("no case named " + only);

  // The system bus's default allows 128 calls awaiting a reply per connection: too few for
  // a burst of 1,001.
  testbus::PrivateBus::Options options;
  options.limits = {{"max_replies_per_connection", 50000}};
  testbus::PrivateBus bus(options);
  if (!bus.ok()) die("dbus-daemon did not start");
  std::vector<std::unique_ptr<bench::ServerProcess>> servers;
  for (const Server& s : kServers) {
    servers.push_back(std::make_unique<bench::ServerProcess>("zv_bench_burst", s.peer, bus.address(), s.busName));
    if (!servers.back()->ok()) die(std::string("the ") + s.shown + " server did not start");
  }
  Client client(bus.address());
  // Each server once, unmeasured: it answers, and nothing is first for the runs.
  for (const Server& s : kServers) client.burst(s.busName, {0, 1, 0, 1});

  explain(runs);
  constexpr size_t n = std::size(kServers);
  for (const BurstCase& c : cases) {
    std::vector<std::vector<RunFigures>> byServer(n);
    for (size_t r = 0; r < runs; ++r) {
      fmt::print(stderr, "zv_bench_burst: {}, run {} of {}\n", c.name, r + 1, runs);
      for (size_t k = 0; k < n; ++k) {
        size_t s = (r + k) % n;
        byServer[s].push_back(figures(client.burst(kServers[s].busName, c.sleeps), c.slowFirst));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server settles
      }
    }
    printCase(c.name + ": " + c.what, c.ideal, byServer, c.slowFirst);
  }
  for (auto& s : servers) s->stop();  // side by side; each is waited for as it goes
  return 0;
}

}  // namespace

}  // namespace burst

int main(int argc, char** argv) {
  using namespace burst;
  if (argc == 5 && std::string_view(argv[1]) == "--serve") {
    std::string_view peer = argv[2];
    if (peer == "ours") return serveOurs(argv[3], argv[4]);
    if (peer == "thread-per-call") return serveThreadPerCall(argv[3], argv[4]);
    if (peer == "GDBus") return serveGdbus(argv[3], argv[4]);
    return 2;
  }
  return run(argc, argv);
}
