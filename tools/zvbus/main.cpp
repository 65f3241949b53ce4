// zvbus: the project's command-line D-Bus tool.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "dbus1/base/err.h"
#include "guarded_main.h"
#include "verbs.h"

namespace {

// The encode options listed here repeat the names verbEncode passes to parseOptions, so a new
// option has to be added in both places.
const char kUsage[] =
    "usage: zvbus VERB [OPTION...] [ARG...]\n"
    "       zvbus --help | help      (also: zvbus VERB --help)\n"
    "\n"
    "Options follow the verb, each option and its value as separate arguments or joined\n"
    "with '=' (--timeout=5); '--' ends the options (needed before negative numbers).\n"
    "\n"
    "verbs:\n"
    "  call [--address A] [--timeout SECONDS] DEST PATH INTERFACE.MEMBER [SIGNATURE [ARG...]]\n"
    "      Calls a method and prints each reply value on a line of its own. Waits 25 s\n"
    "      for the reply unless --timeout says otherwise. Without --address: the system bus.\n"
    "  get [--address A] DEST PATH INTERFACE.PROPERTY\n"
    "      Prints the value of a property.\n"
    "  monitor [--address A] [MATCH-RULE...]\n"
    "      Prints the signals that match the rules (default: type='signal') until\n"
    "      SIGINT or SIGTERM.\n"
    "  decode [--hex]\n"
    "      Reads one whole message from standard input (raw bytes, or hex text with --hex)\n"
    "      and prints its text form.\n"
    "  encode [--type call|reply|error|signal] [--serial N] [--flags N] [--path P]\n"
    "         [--interface I] [--member M] [--error-name E] [--reply-serial N]\n"
    "         [--destination D] [--sender S] [--big-endian] [--hex] [SIGNATURE [ARG...]]\n"
    "      Builds a message and writes its bytes (or hex text) to standard output.\n"
    "\n"
    "Arguments follow busctl: an array is its count then its elements, a dictionary\n"
    "its count then key/value pairs, a variant its signature then its value,\n"
    "structure fields inline, booleans true/false. A descriptor ('h', call only) is a\n"
    "descriptor number of zvbus itself (0: its standard input) or a path, opened for\n"
    "reading (./0 for a file named 0); the descriptor goes with the message.\n"
    "Messages that a bus would refuse (invalid UTF-8, an empty structure, ...) are not\n"
    "sent or written.\n";

int run(int argc, char** argv) {
  // A missing verb is an error, so the usage goes to standard error with status 1; help that was
  // asked for goes to standard output with status 0. The check also guarantees that argv[1] exists
  // and that argv + 2 below is not past the end.
  if (argc < 2) {
    std::cerr << kUsage;
    return 1;
  }
  std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::cout << kUsage;
    return 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // Help is searched for before the verb sees its arguments, so it works even when the others are
  // wrong or incomplete. The search stops at "--", which lets a literal "--help" after it reach
  // the verb as data. Before that point "--help" wins even where it stands as the value of another
  // option.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  // The verb's return value becomes the exit status of run().
  if (verb == "encode") return zvbus::verbEncode(args);
  if (verb == "decode") return zvbus::verbDecode(args);
  if (verb == "call") return zvbus::verbCall(args);
  if (verb == "get") return zvbus::verbGet(args);
  if (verb == "monitor") return zvbus::verbMonitor(args);
  std::cerr << "zvbus: unknown verb " << verb << "\n" << kUsage;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  return zvtool::guardedMain("zvbus", [&] { return run(argc, argv); });
}
