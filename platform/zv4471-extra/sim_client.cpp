/*
 * Sends one command over a fresh Unix socket connection, then blocks until a full reply line
 * arrives, with no time limit of its own.
 */
#include "sim_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvsim {
namespace {

// Closes the socket on every return path; a failed socket() leaves -1, which is skipped.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool send_command(const std::string& path, const std::string& command, std::string* reply,
                  std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the terminating null.
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line = command + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // A send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE.
    ssize_t n = ::send(s.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("send: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string got;
  char c;
  for (;;) {
    ssize_t n = ::recv(s.fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "connection closed without a reply";
      return false;
    }
    // Only the line break completes a reply; text cut off before it is dropped.
    if (c == '\n') break;
    got.push_back(c);
  }
  *reply = std::move(got);
  return true;
}

}  // namespace zvsim
