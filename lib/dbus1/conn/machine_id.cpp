/*
 * Finds the machine's id by reading the first line of each candidate file in turn and keeping the
 * first that has the right form.
 */
#include "machine_id.h"

#include <fstream>

#include "dbus1/base/immortal.h"

namespace dbus1 {

namespace {

std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

bool IsMachineID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

const std::string& MachineID() {
  // An empty result is kept too, so a file written after the first call is not seen by this
  // process.
  static const immortal<std::string> id([] {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::string line = readFirstLine(path);
      if (IsMachineID(line)) return line;
    }
    return std::string();
  }());
  return *id;
}

}  // namespace dbus1
