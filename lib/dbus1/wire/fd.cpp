#include "dbus1/wire/fd.h"

#include <fcntl.h>

namespace dbus1 {

UniqueFD UniqueFD::duplicate(int fd) {
  if (fd < 0) return UniqueFD();
  // Numbers 0-2 are left to standard input, output and error.
  return UniqueFD(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace dbus1
