// The exit statuses of zv4471ctl (listed in its --help and man page).
#pragma once

namespace zvctl {

enum ExitCode : int {
  kExitOk = 0,           // done; for verify: a match
  kExitNoMatch = 1,      // verify: the finger matched no stored finger
  kExitUsage = 2,        // the command line is wrong
  kExitFailed = 3,       // the service refused or the operation failed
  kExitUnreachable = 4,  // no bus, or the service is not on it
  kExitTimeout = 5,      // --timeout expired; the operation was stopped
  kExitInterrupted = 6,  // SIGINT or SIGTERM; the operation was stopped
  kExitNotAuthorized = 7,  // the service refused the caller (polkit, another user, not the claim's owner)
};

}  // namespace zvctl
