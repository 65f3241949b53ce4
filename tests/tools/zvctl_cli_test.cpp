// zv4471ctl's command line: what each argument list parses to, and what is refused.
#include <gtest/gtest.h>

#include "cli.h"
#include "err_checks.h"

namespace zvctl {
namespace {

using Args = std::vector<std::string>;

// One command line and what it must parse to. Rows fill the members by position and leave the rest
// at their defaults, so reordering members or adding one in the middle changes the meaning of
// existing rows. In the verify row, `false, false, true, 1` is help, json, allUsers and timeout.
struct Accepted {
  Args args;
  std::optional<Command> command;
  Args positional;
  bool help = false, json = false, allUsers = false;
  // 0 is the result when no --timeout was given. A typed 0 is refused, as RefusedForms shows, so
  // the two cases cannot be confused.
  double timeout = 0;
  // Only the first equals sign separates an option from its value: `--address=unix:path=/x` yields
  // `unix:path=/x`.
  std::optional<std::string> address = std::nullopt;
};

// Options may stand before the command, after it or between its arguments, with the value attached
// by an equals sign or given as the next argument.
TEST(ZvctlCommandLine, AcceptedForms) {
  const Accepted cases[] = {
      {{"status"}, Command::Status, {}},
      {{"--json", "status"}, Command::Status, {}, false, true},
      {{"status", "--address", "unix:path=/tmp/b"}, Command::Status, {}, false, false, false, 0, "unix:path=/tmp/b"},
      {{"--address=unix:path=/x", "status"}, Command::Status, {}, false, false, false, 0, "unix:path=/x"},
      {{"enroll", "alice", "right-index-finger"}, Command::Enroll, {"alice", "right-index-finger"}},
      {{"enroll", "--timeout", "2.5", "alice", "f"}, Command::Enroll, {"alice", "f"}, false, false, false, 2.5},
      {{"enroll", "alice", "f", "--timeout=7", "--json"}, Command::Enroll, {"alice", "f"}, false, true, false, 7},
      {{"verify", "alice"}, Command::Verify, {"alice"}},
      {{"verify", "--all-users", "--timeout", "1"}, Command::Verify, {}, false, false, true, 1},
      {{"list", "alice"}, Command::List, {"alice"}},
      {{"list", "--all-users", "--json"}, Command::List, {}, false, true, true},
      {{"rename", "alice", "a", "b"}, Command::Rename, {"alice", "a", "b"}},
      {{"delete", "alice", "a"}, Command::Delete, {"alice", "a"}},
      {{"delete-all", "alice"}, Command::DeleteAll, {"alice"}},
      // "--" lets a name begin with dashes
      {{"delete", "--", "--odd", "-x"}, Command::Delete, {"--odd", "-x"}},
      // help in its spellings, with or without a command; arguments are not checked then
      {{"--help"}, std::nullopt, {}, true},
      {{"help"}, std::nullopt, {}, true},
      {{"-h"}, std::nullopt, {}, true},
      {{"enroll", "--help"}, Command::Enroll, {}, true},
      {{"help", "verify"}, Command::Verify, {}, true},
      {{"rename", "-h"}, Command::Rename, {}, true},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh object for each row, so that nothing parsed from one command line can satisfy the
    // checks of the next.
    Invocation inv;
    dbus1::Err err = parseCommandLine(c.args, inv);
    ASSERT_NO_ERR(err);
    EXPECT_EQ(inv.command, c.command);
    // With help asked for, what the parser leaves in args is not part of the contract, so it is
    // not compared. The command still is: `help verify` must name Verify.
    if (!c.help) {
      EXPECT_EQ(inv.args, c.positional);
    }
    EXPECT_EQ(inv.help, c.help);
    EXPECT_EQ(inv.json, c.json);
    EXPECT_EQ(inv.allUsers, c.allUsers);
    EXPECT_DOUBLE_EQ(inv.timeout, c.timeout);
    EXPECT_EQ(inv.address, c.address);
  }
}

TEST(ZvctlCommandLine, RefusedForms) {
  // Each text is only a fragment of the message. The newline after "verify takes 1 argument" pins
  // the singular, since the fragment without it would also be found in "1 arguments".
  const std::pair<Args, std::string> cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"status", "--frobnicate"}, "unknown option --frobnicate"},
      {{"status", "extra"}, "status takes 0 arguments"},
      {{"enroll", "alice"}, "enroll takes 2 arguments"},
      {{"enroll", "alice", "f", "g"}, "enroll takes 2 arguments"},
      {{"verify"}, "verify takes 1 argument\n"},
      {{"verify", "alice", "--all-users"}, "USER or --all-users, not both"},
      {{"list", "--all-users", "alice"}, "USER or --all-users, not both"},
      {{"rename", "alice", "a"}, "rename takes 3 arguments"},
      {{"delete-all", "--all-users"}, "delete-all does not take --all-users"},
      {{"list", "alice", "--timeout", "3"}, "list does not take --timeout"},
      {{"enroll", "a", "f", "--timeout", "0"}, "invalid timeout: 0"},
      {{"enroll", "a", "f", "--timeout", "-1"}, "invalid timeout: -1"},
      {{"enroll", "a", "f", "--timeout", "soon"}, "invalid timeout: soon"},
      {{"enroll", "a", "f", "--timeout", "inf"}, "invalid timeout: inf"},
      {{"enroll", "a", "f", "--timeout"}, "option --timeout needs a value"},
      {{"status", "--json=yes"}, "option --json takes no value"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Invocation inv;
    dbus1::Err err = parseCommandLine(args, inv);
    // Fatal, because the message checks below mean nothing without an error; the remaining rows
    // are then not run.
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(text), std::string::npos) << err.message();
    // rfind with position 0 can match only at the very start, so this checks the program's prefix.
    EXPECT_EQ(err.message().rfind("zv4471ctl: ", 0), 0u) << err.message();
  }
}

TEST(ZvctlCommandLine, HelpNamesEveryCommandAndExitStatus) {
  std::string all = programHelp();
  // The commands are listed by hand: a new one is covered only once it is added here.
  for (Command c : {Command::Status, Command::Enroll, Command::Verify, Command::List, Command::Rename,
                    Command::Delete, Command::DeleteAll}) {
    SCOPED_TRACE(std::string(commandName(c)));
    // The two spaces in front keep a mention in running text, after a single space, from counting
    // as an entry.
    EXPECT_NE(all.find("  " + std::string(commandName(c))), std::string::npos);
    std::string one = commandHelp(c);
    EXPECT_EQ(one.rfind("usage: zv4471ctl " + std::string(commandName(c)), 0), 0u) << one;
    // Each command's own help must list all seven exit statuses; the spaces on both sides keep a
    // digit inside other text from matching.
    for (const char* status : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  "})
      EXPECT_NE(one.find(status), std::string::npos) << status;
  }
  EXPECT_NE(commandHelp(Command::Enroll).find("--timeout SECONDS"), std::string::npos);
  // Help has to agree with the parser, which refuses `list alice --timeout 3`.
  EXPECT_EQ(commandHelp(Command::List).find("--timeout SECONDS"), std::string::npos);
  EXPECT_NE(commandHelp(Command::Verify).find("--all-users"), std::string::npos);
}

}  // namespace
}  // namespace zvctl
