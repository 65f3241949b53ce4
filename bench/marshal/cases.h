// The reference messages of the marshalling benchmark: the program data each
// implementation starts from and the program variables it reads the body back into.
//
// Every runner does, per message: build the message from the source data, turn it into
// wire bytes, parse the bytes into a new message, read the body into fresh variables of
// the types below. Its check compares those variables with the source.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "harness/harness.h"
#include "zv4471/device_bus.h"

namespace marshal {

// The messages are the device service's own.
inline constexpr const char* kService = zv4471::kBusName;
inline constexpr const char* kPath = zv4471::kObjectPath;
inline constexpr const char* kInterface = zv4471::kInterfaceName;

// The EnrollStatus signal: id s, code i, msg s.
struct EnrollStatus {
  std::string id;
  int32_t code = 0;
  std::string msg;
  bool operator==(const EnrollStatus&) const = default;
};

// One value of a property dictionary (a{sv}); the alternatives are the variant types the
// dictionary mixes: s i u b d x o as.
struct ObjPath {
  std::string path;
  bool operator==(const ObjPath&) const = default;
};
using Prop = std::variant<std::string, int32_t, uint32_t, bool, double, int64_t, ObjPath,
                          std::vector<std::string>>;
using Props = std::map<std::string, Prop>;

// One element of a(sisa{ss}).
struct Item {
  std::string name;
  int32_t id = 0;
  std::string label;
  std::map<std::string, std::string> attrs;
  bool operator==(const Item&) const = default;
};

// The source data, made once.
const EnrollStatus& enrollStatus();
const Props& props();                     // 32 entries
const std::vector<std::string>& strings();  // 1000 strings of 16 bytes
const std::vector<Item>& items();           // 100 entries
const std::vector<uint8_t>& bytes();        // 64 KiB

// Case names, in table order.
inline constexpr const char* kCaseSis = "EnrollStatus (sis)";
inline constexpr const char* kCaseProps = "a{sv} x32";
inline constexpr const char* kCaseStrings = "as x1000 (16 B)";
inline constexpr const char* kCaseItems = "a(sisa{ss}) x100";
inline constexpr const char* kCaseBytes = "ay 64 KiB";

// The runners of each implementation, in case order.
std::vector<bench::Runner> oursRunners();
std::vector<bench::Runner> sdbusRunners();
std::vector<bench::Runner> gdbusRunners();

// Builds a Runner from a function that does one message and returns what it read back.
template <class F, class T>
bench::Runner makeRunner(std::string peer, F once, const T& expected) {
  return bench::Runner{
      std::move(peer),
      [once](size_t n) {
        for (size_t i = 0; i < n; ++i) {
          auto got = once();
          asm volatile("" : : "r"(&got) : "memory");
        }
      },
      [once, &expected] { return once() == expected; },
  };
}

}  // namespace marshal
