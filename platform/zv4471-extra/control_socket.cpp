/*
 * Runs a line-based command server over a Unix stream socket on one detached thread.
 * start_control_socket sets up the listening socket in the caller's thread, so a failure can be
 * returned, and then hands the descriptor to serve. That loop polls the listener and the clients,
 * and serve_client buffers received bytes until a newline completes a command for Sim::execute.
 */
#include "control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace zvsim {
namespace {

// Longest command line kept; a longer line is answered with an error and dropped.
constexpr std::size_t kMaxLine = 1024;

struct Client {
  int fd;
  std::string pending;
};

std::string g_socket_path;  // written once before the thread starts

void remove_socket_file() { ::unlink(g_socket_path.c_str()); }

bool send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // whole process. A short send goes on from done.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what the client sent and answers every complete line; false when it is gone.
bool serve_client(Sim& sim, Client& c) {
  char buf[512];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  c.pending.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  // One read may hold several commands or part of one: of "a\nb\nc", a and b are answered and c
  // waits in pending for its newline.
  while ((nl = c.pending.find('\n')) != std::string::npos) {
    std::string line = c.pending.substr(0, nl);
    c.pending.erase(0, nl + 1);
    if (!send_all(c.fd, sim.execute(line) + "\n")) return false;
  }
  if (c.pending.size() > kMaxLine) {
    c.pending.clear();
    return send_all(c.fd, "ERROR line too long\n");
  }
  return true;
}

void serve(Sim& sim, int listen_fd) {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd, POLLIN, 0});
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // fds[0] is the listener, so client i is at i + 1. Hang-ups and errors lead to a read too,
      // since recv then tells that the client is gone.
      if (fds[i + 1].revents != 0 && !serve_client(sim, clients[i])) {
        ::close(clients[i].fd);
      } else {
        kept.push_back(std::move(clients[i]));
      }
    }
    clients = std::move(kept);
    // Accepting comes after the client pass, because a client added earlier would have no entry in
    // fds.
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, {}});
    }
  }
}

}  // namespace

bool start_control_socket(Sim& sim, const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, as the terminating null needs a byte of sun_path.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "zv4471-extra: control socket path too long: %s\n", path);
    return false;
  }
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "zv4471-extra: socket: %s\n", std::strerror(errno));
    return false;
  }
  ::unlink(path);  // a socket file left behind by an earlier run
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "zv4471-extra: cannot listen on %s: %s\n", path, std::strerror(errno));
    ::close(fd);
    return false;
  }
  g_socket_path = path;
  std::atexit(remove_socket_file);
  std::thread(serve, std::ref(sim), fd).detach();
  return true;
}

}  // namespace zvsim
