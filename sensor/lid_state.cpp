/*
 * Takes the first of two files that opens and scans its lines for a state word or digit; the
 * unique_ptr closes the stream on each return.
 */
#include <string.h>

#include <cstdio>
#include <memory>

#include "lid_state.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int zr_get_lid_state(const char* const paths[2]) {
  std::unique_ptr<FILE, FileCloser> f(fopen(paths[0], "r"));
  if (!f) f.reset(fopen(paths[1], "r"));
  if (!f) return -1;
  // Lines of at most 127 characters; a longer line is read in pieces.
  char line[128];
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    // Tested first, so a line with both "open" and "1" gives 0.
    if (strstr(line, "open") != nullptr || strchr(line, '0') != nullptr) return 0;
    if (strstr(line, "closed") != nullptr || strchr(line, '1') != nullptr) return 1;
  }
  return -1;
}

int get_lid_state(void) { return zr_get_lid_state(kZrLidPaths); }
