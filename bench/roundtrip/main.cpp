// Round trips and signal throughput through one private dbus-daemon: this library, sd-bus
// and GDBus, each with its own client, server, emitter and subscriber.
//
//   zv_bench_roundtrip [harness options]            the benchmark (bench/harness/harness.h)
//   zv_bench_roundtrip --serve PEER ADDRESS NAME    one echo server (started by the benchmark)
#include <string_view>

#include "harness/harness.h"
#include "roundtrip/common.h"

int main(int argc, char** argv) {
  using namespace roundtrip;
  if (argc == 5 && std::string_view(argv[1]) == "--serve") {
    std::string_view peer = argv[2];
    if (peer == "ours") return serveOurs(argv[3], argv[4]);
    if (peer == "sd-bus") return serveSdbus(argv[3], argv[4]);
    if (peer == "GDBus") return serveGdbus(argv[3], argv[4]);
    return 2;
  }
  std::vector<bench::Runner> ours = oursRunners(), sdbus = sdbusRunners(), gdbus = gdbusRunners();
  // Target: round trips at least 0.95 times as fast as sd-bus's.
  sdbus[0].target = sdbus[1].target = 0.95;
  for (auto* runners : {&ours, &sdbus, &gdbus}) {
    for (bench::Runner& r : *runners) r.cpu = [peer = r.peer] { return cpuSeconds(peer); };
  }
  std::vector<bench::Case> cases{
      {kCaseSequential, {ours[0], sdbus[0], gdbus[0]}, "calls/s", true, kSequentialCalls, "CPU us/call"},
      {kCasePipelined, {ours[1], sdbus[1], gdbus[1]}, "calls/s", true, kPipelinedCalls, "CPU us/call"},
      {kCaseSignals, {ours[2], sdbus[2], gdbus[2]}, "sig/s", true, kSignals, "CPU us/sig"},
  };
  int rc = bench::Main(argc, argv, cases);
  closeOurs();
  closeSdbus();
  closeGdbus();
  stopEnv();
  return rc;
}
