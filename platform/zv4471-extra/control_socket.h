// The simulator's control socket: a Unix stream socket at `path` that takes one command
// per line and answers each with one line (see Sim::execute). Served by a detached
// thread for the life of the process; the socket file is removed at exit.
#pragma once

namespace zvsim {

class Sim;

// False (after a line on standard error) when the socket cannot be set up.
bool start_control_socket(Sim& sim, const char* path);

}  // namespace zvsim
