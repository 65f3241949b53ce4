// Marshalling benchmark: each reference message built, written to bytes, parsed and read
// back, by this library, sd-bus and GDBus.
#include <malloc.h>

#include "harness/harness.h"
#include "marshal/cases.h"

int main(int argc, char** argv) {
  using namespace marshal;
  // The heap is neither given back nor mapped apart by size while the benchmark runs.
  // With glibc's defaults, whichever implementation's 64 KiB blocks happened to meet the
  // top of the heap gave it back and took it again on every message (brk and fresh pages:
  // a hundred times slower, which one depending on the build's heap layout).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  const char* names[] = {kCaseSis, kCaseProps, kCaseStrings, kCaseItems, kCaseBytes};
  std::vector<bench::Runner> ours = oursRunners(), sdbus = sdbusRunners(), gdbus = gdbusRunners();
  std::vector<bench::Case> cases;
  // Targets: at least as fast as sd-bus and twice as fast as GDBus on every message.
  for (size_t i = 0; i < std::size(names); ++i) {
    sdbus[i].target = 1.0;
    gdbus[i].target = 2.0;
    cases.push_back(bench::Case{names[i], {ours[i], sdbus[i], gdbus[i]}});
  }
  return bench::Main(argc, argv, cases);
}
