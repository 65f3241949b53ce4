// Marshalling benchmark: each reference message built, written to bytes, parsed and read
// back, by this library, sd-bus and GDBus.
#include "harness/harness.h"
#include "marshal/cases.h"

int main(int argc, char** argv) {
  using namespace marshal;
  const char* names[] = {kCaseSis, kCaseProps, kCaseStrings, kCaseItems, kCaseBytes};
  std::vector<bench::Runner> ours = oursRunners(), sdbus = sdbusRunners(), gdbus = gdbusRunners();
  std::vector<bench::Case> cases;
  for (size_t i = 0; i < std::size(names); ++i) {
    cases.push_back(bench::Case{names[i], {ours[i], sdbus[i], gdbus[i]}});
  }
  return bench::Main(argc, argv, cases);
}
