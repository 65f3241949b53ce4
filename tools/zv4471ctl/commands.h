// The commands of zv4471ctl. Each runs one parsed invocation and returns the exit status.
#pragma once

#include "cli.h"
#include "output.h"

namespace zvctl {

int runStatus(const Invocation& inv, Output& out);
int runList(const Invocation& inv, Output& out);
int runRename(const Invocation& inv, Output& out);
int runDelete(const Invocation& inv, Output& out);
int runDeleteAll(const Invocation& inv, Output& out);
int runEnroll(const Invocation& inv, Output& out);
int runVerify(const Invocation& inv, Output& out);

}  // namespace zvctl
