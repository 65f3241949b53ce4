/*
 * Prints an error with a prefix, so even an error with empty text differs from success.
 */
#include "dbus1/base/err.h"

#include <ostream>

namespace dbus1 {

void PrintTo(const Err& err, std::ostream* os) {
  if (err) {
    *os << "error: " << err.message();
  } else {
    *os << "no error";
  }
}

}  // namespace dbus1
