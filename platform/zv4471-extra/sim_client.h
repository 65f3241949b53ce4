// Client side of the simulator's control socket, for the zv4471-sim tool and tests.
#pragma once

#include <string>

namespace zvsim {

// Sends one command line to the socket at `path` and reads the one-line reply (without
// its line break) into *reply. False with *error set when the socket cannot be reached
// or closes without a reply.
bool send_command(const std::string& path, const std::string& command, std::string* reply,
                  std::string* error);

}  // namespace zvsim
