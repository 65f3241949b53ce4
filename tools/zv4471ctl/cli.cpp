/*
 * Parses the arguments into an Invocation and builds the help texts, both from the one table
 * kCommands. parseCommandLine settles the options first, then finds the command, then checks that
 * its options and argument count fit the table's row. The code that runs a command relies on that
 * count and indexes the arguments without checking again. Errors come back as plain Err texts;
 * nothing is printed here.
 */
#include "cli.h"

#include <fmt/format.h>

#include <array>

#include "options.h"

namespace zvctl {

namespace {

// One command's row: the parser checks against args, allUsers and timeout, and the help is built
// from the same fields, so a change here alters both.
struct CommandInfo {
  Command command;
  std::string_view name;
  size_t args;            // positional arguments it takes
  bool allUsers;          // --all-users may replace USER
  bool timeout;           // --timeout applies
  std::string_view synopsis;  // the arguments
  std::string_view description;
};

// The programme help lists the commands in this order. The array size must be raised with a new
// row, and each Command value needs a row, or info() falls back to the first.
constexpr std::array<CommandInfo, 7> kCommands{{
    {Command::Status, "status", 0, false, false, "",
     "Shows whether the service is reachable and the device's name, type, state\n"
     "(normal or abnormal, claimed or not) and capability.\n"},
    {Command::Enroll, "enroll", 2, false, true, "USER FINGER",
     "Claims the sensor for USER and enrolls FINGER (a name such as right-index-finger):\n"
     "place the finger on the sensor as often as asked. Shows the progress (a bar on a\n"
     "terminal, one line per event otherwise) and advice when a scan must be repeated,\n"
     "then releases the sensor. Exit status 0 once the finger is enrolled.\n"},
    {Command::Verify, "verify", 1, true, true, "USER | --all-users",
     "Claims the sensor for USER (or for every user) and checks a presented finger\n"
     "against the stored fingers, then releases the sensor. Prints \"match\" with the\n"
     "matched user, or \"no match\". Exit status 0 on a match, 1 on no match.\n"},
    {Command::List, "list", 1, true, false, "USER | --all-users",
     "Lists USER's enrolled fingers in the order they were enrolled, one per line; with\n"
     "--all-users every user's, as USER<tab>FINGER lines.\n"},
    {Command::Rename, "rename", 3, false, false, "USER FINGER NEW",
     "Renames USER's finger FINGER to NEW (a finger already called NEW is replaced).\n"},
    {Command::Delete, "delete", 2, false, false, "USER FINGER", "Deletes USER's finger FINGER.\n"},
    {Command::DeleteAll, "delete-all", 1, false, false, "USER", "Deletes every finger of USER.\n"},
}};

// Shared by the general help and each command's help; it ends in a newline, so the callers append
// directly.
constexpr std::string_view kCommonOptions =
    "  --json             one JSON object per line on standard output for each event and\n"
    "                     result (errors too: {\"event\":\"error\",\"message\":...})\n"
    "  --address A        the bus at address A instead of the system bus\n"
    "  --help             this help\n";

constexpr std::string_view kExitStatuses =
    "Exit status:\n"
    "  0  success (verify: a match)\n"
    "  1  verify: no match\n"
    "  2  usage error\n"
    "  3  the service refused or the operation failed (its message is shown)\n"
    "  4  the bus or the service cannot be reached\n"
    "  5  --timeout expired: the operation was stopped and the sensor released\n"
    "  6  interrupted (Ctrl-C, SIGTERM): the operation was stopped and the sensor released\n"
    "  7  not authorized: polkit refused (or could not be asked), another user's fingers, or the\n"
    "     sensor is claimed by another caller\n";

// Exact match only, no abbreviations. The pointer is into the static table and stays valid; null
// means an unknown command.
const CommandInfo* findCommand(std::string_view name) {
  for (const CommandInfo& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Every Command value has a row, so the final return only serves a value outside the enum.
const CommandInfo& info(Command c) {
  for (const CommandInfo& i : kCommands)
    if (i.command == c) return i;
  return kCommands[0];
}

// The space before the arguments is added only when there are some: "zv4471ctl rename [OPTION...]
// USER FINGER NEW", but "zv4471ctl status [OPTION...]".
std::string synopsis(const CommandInfo& c) {
  return fmt::format("zv4471ctl {} [OPTION...]{}{}", c.name, c.synopsis.empty() ? "" : " ", c.synopsis);
}

dbus1::Err usageError(std::string text) { return dbus1::Err::plain(std::move(text)); }

}  // namespace

std::string_view commandName(Command c) { return info(c).name; }

std::string commandHelp(Command c) {
  const CommandInfo& i = info(c);
  // The description ends in its own newline, so the one after it makes the blank line before
  // "Options:".
  std::string text = fmt::format("usage: {}\n\n{}\nOptions:\n", synopsis(i), i.description);
  if (i.timeout)
    text +=
        "  --timeout SECONDS  stop the operation and release the sensor after SECONDS\n"
        "                     (Ctrl-C does the same at any time)\n";
  if (i.allUsers) text += "  --all-users        every user instead of USER\n";
  text += kCommonOptions;
  text += "\n";
  text += kExitStatuses;
  return text;
}

std::string programHelp() {
  std::string text =
      "usage: zv4471ctl COMMAND [OPTION...] [ARG...]\n"
      "\n"
      "Drives the zv4471 fingerprint service (com.zezovavaro.fprint.zv4471) on the bus.\n"
      "\n"
      "Commands:\n";
  for (const CommandInfo& c : kCommands) text += fmt::format("  {}{}{}\n", c.name, c.synopsis.empty() ? "" : " ", c.synopsis);
  text +=
      "\n"
      "Options (before or after the command; \"--\" ends them):\n";
  text += kCommonOptions;
  text +=
      "  --timeout SECONDS  enroll, verify: stop and release the sensor after SECONDS\n"
      "  --all-users        verify, list: every user instead of USER\n"
      "\n"
      "\"zv4471ctl COMMAND --help\" or \"zv4471ctl help COMMAND\" shows a command's help.\n"
      "\n";
  text += kExitStatuses;
  return text;
}

// out is reset once the options have parsed, and filled step by step after that, so on an error it
// may hold part of the result.
dbus1::Err parseCommandLine(const std::vector<std::string>& args, Invocation& out) {
  std::vector<std::string> spelled;
  bool ended = false;
  for (const std::string& a : args) {
    // "-h" becomes "--help" only before "--"; after it, "-h" stays as typed. The "--" itself is
    // passed on, because parseOptions has to see it too.
    if (a == "--") ended = true;
    spelled.push_back(!ended && a == "-h" ? "--help" : a);
  }
  zvtool::Options o;
  // The first list names the options that carry a value, the second the plain flags.
  if (dbus1::Err e = zvtool::parseOptions(spelled, {"address", "timeout"}, {"json", "all-users", "help"}, o,
                                          "zv4471ctl"))
    return e;
  out = Invocation{};
  out.json = o.has("json");
  out.help = o.has("help");
  out.allUsers = o.has("all-users");
  out.address = o.find("address");

  std::vector<std::string> pos = o.positional;
  // "help verify" ends up like "verify --help"; "help" alone leaves the command unset, which
  // stands for the general help.
  if (!pos.empty() && pos[0] == "help") {
    pos.erase(pos.begin());
    out.help = true;
    if (pos.empty()) return {};
  }
  if (pos.empty()) {
    if (out.help) return {};
    return usageError("zv4471ctl: no command given");
  }
  const CommandInfo* c = findCommand(pos[0]);
  if (!c) return usageError(fmt::format("zv4471ctl: unknown command {}", pos[0]));
  out.command = c->command;
  pos.erase(pos.begin());
  // Help returns before the checks below, so "enroll --help" works without USER and FINGER.
  if (out.help) return {};

  if (out.allUsers && !c->allUsers)
    return usageError(fmt::format("zv4471ctl: {} does not take --all-users", c->name));
  if (o.has("timeout")) {
    if (!c->timeout) return usageError(fmt::format("zv4471ctl: {} does not take --timeout", c->name));
    // Reached only when --timeout was given; otherwise timeout keeps its 0, meaning no limit.
    if (!zvtool::parseSeconds(o.get("timeout"), out.timeout))
      return usageError(fmt::format("zv4471ctl: invalid timeout: {} (a positive number of seconds)", o.get("timeout")));
  }
  // --all-users stands in for USER, so "verify --all-users" wants 0 arguments where "verify" wants
  // 1.
  size_t want = out.allUsers ? 0 : c->args;
  if (pos.size() != want) {
    // A stray argument beside --all-users gets its own message, since "takes 0 arguments" would
    // mislead.
    if (out.allUsers && !pos.empty())
      return usageError(fmt::format("zv4471ctl: {} takes USER or --all-users, not both", c->name));
    return usageError(fmt::format("zv4471ctl: {} takes {} argument{}\nusage: {}", c->name, want,
                                  want == 1 ? "" : "s", synopsis(*c)));
  }
  // From here args holds exactly the table's count, or is empty with --all-users.
  out.args = std::move(pos);
  return {};
}

}  // namespace zvctl
