// Per-run figures of a burst and the table that sums up the runs of one case.
#pragma once

#include <string>
#include <vector>

#include "burst/common.h"

namespace burst {

// Median, 99th percentile (linear between ranks) and maximum of one run's calls, in ms.
struct Spread {
  double median = 0, p99 = 0, max = 0;
};

// One run of a case against one server.
struct RunFigures {
  Spread wait;   // handler start - sent, over the calls the case measures
  Spread reply;  // reply taken by the client - sent
  // The case's one slow call, when it has one (else negative).
  double slowWaitMs = -1, slowReplyMs = -1;
};

// Figures of one run: the calls after the first when `slowFirst` (the first, slow one is
// reported on its own), else all of them.
RunFigures figures(const std::vector<Sample>& samples, bool slowFirst);

// Prints the table of one case: a row per server (in kServers order) from its runs; each
// figure is the median over runs, followed by the range of the run maxima.
void printCase(const std::string& title, const std::string& ideal,
               const std::vector<std::vector<RunFigures>>& runsByServer, bool slowFirst);

}  // namespace burst
