// zv4471ctl: the command-line client of the zv4471 fingerprint service.
#include <exception>
#include <iostream>

#include "auth_agent.h"
#include "cli.h"
#include "commands.h"
#include "exit_codes.h"
#include "guarded_main.h"

namespace {

int run(int argc, char** argv) {
  using namespace zvctl;
  Invocation inv;
  if (dbus1::Err e = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), inv)) {
    std::cerr << e.message() << "\nTry 'zv4471ctl --help'.\n";
    return kExitUsage;
  }
  if (inv.help) {
    std::cout << (inv.command ? commandHelp(*inv.command) : programHelp());
    return kExitOk;
  }
  Output out(inv.json);
  // On a terminal, polkit may ask the user for a password (before any thread starts: the
  // agent is a child process). A wait for it is announced, never silent.
  std::unique_ptr<AuthAgent> agent;
  if (*inv.command != Command::Status && interactiveSession()) {
    inv.interactive = true;
    agent = AuthAgent::start();
    const bool changes = *inv.command != Command::Verify && *inv.command != Command::List;
    if (changes && !inv.json)
      std::cerr << "zv4471ctl: this may need your password: "
                << (agent ? "polkit asks through your desktop's authentication agent, or on this terminal"
                          : "polkit asks through your desktop's authentication agent (none on this terminal: "
                            "pkttyagent is missing or could not register)")
                << std::endl;
  }
  switch (*inv.command) {
    case Command::Status: return runStatus(inv, out);
    case Command::Enroll: return runEnroll(inv, out);
    case Command::Verify: return runVerify(inv, out);
    case Command::List: return runList(inv, out);
    case Command::Rename: return runRename(inv, out);
    case Command::Delete: return runDelete(inv, out);
    case Command::DeleteAll: return runDeleteAll(inv, out);
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  return zvtool::guardedMain("zv4471ctl", [&] { return run(argc, argv); });
}
