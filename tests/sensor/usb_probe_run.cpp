// Runs search() a given number of times against whatever USB bus the process sees
// (a umockdev testbed in the tests) and prints each result and each log line.
//   usb_probe_run [COUNT]
#include <cstdio>
#include <cstdlib>

#include "usb_probe.h"
#include "zr_log.h"

namespace {

void print_line(const char* line, void*) { std::printf("log: %s\n", line); }

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1;
  zr_log_set_sink(print_line, nullptr);
  for (int i = 0; i < count; ++i) std::printf("search=%d\n", search());
  return 0;
}
