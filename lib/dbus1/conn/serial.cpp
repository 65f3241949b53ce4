#include "dbus1/conn/serial.h"

namespace dbus1 {

uint32_t serialGenerator::GetSerial() {
  std::lock_guard<std::mutex> lk(lck);
  uint32_t n = nextSerial;
  while (serialUsed.count(n)) ++n;  // wraps from the largest value to 0, which is always used
  serialUsed.insert(n);
  nextSerial = n + 1;
  return n;
}

void serialGenerator::RetireSerial(uint32_t serial) {
  if (serial == 0) return;  // a peer may name 0 as a reply serial; 0 stays used
  std::lock_guard<std::mutex> lk(lck);
  serialUsed.erase(serial);
}

}  // namespace dbus1
