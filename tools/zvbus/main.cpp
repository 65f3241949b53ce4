// zvbus: the project's command-line D-Bus tool.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "verbs.h"

namespace {

const char kUsage[] =
    "usage: zvbus VERB [OPTION...] [ARG...]\n"
    "\n"
    "Options follow the verb, each option and its value as separate arguments;\n"
    "'--' ends the options (needed before negative numbers).\n"
    "\n"
    "verbs:\n"
    "  decode [--hex]\n"
    "      Reads one whole message from standard input (raw bytes, or hex text with --hex)\n"
    "      and prints its text form.\n"
    "  encode [--type call|reply|error|signal] [--serial N] [--flags N] [--path P]\n"
    "         [--interface I] [--member M] [--error-name E] [--reply-serial N]\n"
    "         [--destination D] [--sender S] [--big-endian] [--hex] [SIGNATURE [ARG...]]\n"
    "      Builds a message and writes its bytes (or hex text) to standard output.\n"
    "      Arguments follow busctl: an array is its count then its elements, a dictionary\n"
    "      its count then key/value pairs, a variant its signature then its value,\n"
    "      structure fields inline, booleans true/false.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
    std::cout << kUsage;
    return argc < 2 ? 1 : 0;
  }
  std::string verb = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "encode") return zvbus::verbEncode(args);
  if (verb == "decode") return zvbus::verbDecode(args);
  if (verb == "call") return zvbus::verbCall(args);
  if (verb == "get") return zvbus::verbGet(args);
  if (verb == "monitor") return zvbus::verbMonitor(args);
  std::cerr << "zvbus: unknown verb " << verb << "\n" << kUsage;
  return 1;
}
