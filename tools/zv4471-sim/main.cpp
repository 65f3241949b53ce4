// zv4471-sim [--socket PATH] COMMAND [ARG...]
//
// Sends one command to the simulated sensor's control socket (PATH, or the value of
// ZV4471_SIM_SOCKET) and prints the reply. Exit status 0 when the reply is "OK...",
// 1 otherwise, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "sim_client.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zv4471-sim [--socket PATH] COMMAND [ARG...]\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string path;
  if (const char* env = std::getenv("ZV4471_SIM_SOCKET")) path = env;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--socket") == 0) {
    if (i + 1 >= argc) return usage();
    path = argv[i + 1];
    i += 2;
  } else if (i < argc && std::strncmp(argv[i], "--socket=", 9) == 0) {
    path = argv[i] + 9;
    ++i;
  }
  if (i >= argc) return usage();
  if (path.empty()) {
    std::fprintf(stderr, "zv4471-sim: no socket: pass --socket PATH or set ZV4471_SIM_SOCKET\n");
    return 2;
  }
  std::string command = argv[i++];
  for (; i < argc; ++i) command += std::string(" ") + argv[i];

  std::string reply, error;
  if (!zvsim::send_command(path, command, &reply, &error)) {
    std::fprintf(stderr, "zv4471-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", reply.c_str());
  return reply == "OK" || reply.rfind("OK ", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Bad input ends in a message, never in an uncaught exception.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv4471-sim: %s\n", e.what());
  }
  return 1;
}
