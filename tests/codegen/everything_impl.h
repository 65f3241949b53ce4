// A server of the code dbus1-codegen writes for xml/everything.xml: every member function
// of the generated abstract classes, for the tests on a bus and the fuzz target.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dbus1/wire/variant.h"
#include "everything.h"

namespace everything_test {

using dbus1::Err;
using dbus1::MakeVariantOf;
using dbus1::Variant;

inline constexpr char kPath[] = "/com/example/Everything";
inline constexpr dbus1::iface::ErrorDecl kDivideByZero{"com.example.Everything.Error.DivideByZero"};

// Collects until read returns 0 or an error, so a failure gives whatever came before it. On a
// blocking descriptor it returns only once each write end is closed. The descriptor stays open and
// remains the caller's.
inline std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A pipe whose read end holds `content`; none when the content does not fit into the pipe
// (it is written without waiting, so a server never hangs on a large one).
inline dbus1::UniqueFD pipeWith(const std::string& content) {
  int fds[2];
  // O_NONBLOCK applies to both ends, so the returned read end does not block either.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return dbus1::UniqueFD();
  // Both ends are owned from here on, so each return closes what it does not hand out. Closing the
  // write end is also what gives the reader its end of file after the content.
  dbus1::UniqueFD readEnd(fds[0]), writeEnd(fds[1]);
  // A partial write counts as not fitting: if the pipe takes 65536 of 100000 bytes, the counts
  // differ and no descriptor is returned. Empty content passes, since 0 equals 0, and gives a pipe
  // that is at its end at once.
  if (::write(writeEnd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    return dbus1::UniqueFD();
  return readEnd;
}

// One object serves both interfaces, so the tests add it to the server twice. Most methods echo
// their arguments, which lets a test compare what came back with what it sent.
class Impl : public everything::Everything, public everything::Quiet {
 public:
  std::pair<std::tuple<uint8_t, bool, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, double, std::string,
                       dbus1::ObjectPath, dbus1::Signature, Variant>,
            Err>
  Scalars(uint8_t y, bool b, int16_t n, uint16_t q, int32_t i, uint32_t u, int64_t x, uint64_t t, double d,
          std::string s, dbus1::ObjectPath o, dbus1::Signature g, Variant v) override {
    return {{y, b, n, q, i, u, x, t, d, s, o, g, v}, {}};
  }
  std::tuple<std::vector<uint8_t>, std::vector<std::string>, std::map<std::string, Variant>,
             std::map<std::string, std::map<std::string, std::string>>, std::vector<std::tuple<int32_t, std::string>>,
             std::vector<std::vector<uint8_t>>,
             std::tuple<int32_t, std::tuple<std::string, std::map<dbus1::ObjectPath, std::vector<Variant>>>>, Err>
  Containers(std::vector<uint8_t> bytes, std::vector<std::string> strings, std::map<std::string, Variant> props,
             std::map<std::string, std::map<std::string, std::string>> nested,
             std::vector<std::tuple<int32_t, std::string>> pairs, std::vector<std::vector<uint8_t>> blobs,
             std::tuple<int32_t, std::tuple<std::string, std::map<dbus1::ObjectPath, std::vector<Variant>>>> deep)
      override {
    return {bytes, strings, props, nested, pairs, blobs, deep, {}};
  }
  // The descriptor is taken by value, so it is closed when the call is over.
  std::pair<std::string, Err> ReadFd(dbus1::UniqueFD fd) override { return {readAll(fd.get()), {}}; }
  std::pair<dbus1::UniqueFD, Err> MakeFd(std::string content) override { return {pipeWith(content), Err()}; }
  std::tuple<int32_t, int32_t, Err> Divide(int32_t a, int32_t b) override {
    if (b == 0) return {0, 0, kDivideByZero.Make("division by zero")};
    // Refusing negative divisors also keeps out INT32_MIN / -1, whose quotient does not fit an
    // int32_t. The unnamed error differs on purpose from the declared one above, as tests tell the
    // two apart.
    if (b < 0) return {0, 0, Err::plain("negative divisor")};
    // Divide(7, 2) gives 3 and 1; for a negative dividend C++ truncates toward zero, so -7 and 2
    // give -3 and -1.
    return {a / b, a % b, {}};
  }
  Err Nothing() override {
    std::lock_guard lk(mu);
    ++nothings;
    return {};
  }
  // The trailing underscore is only in C++, where register and class are keywords; on the bus the
  // method is still called "register".
  std::pair<std::string, Err> register_(std::string class_, int32_t deadline_) override {
    return {class_ + ":" + std::to_string(deadline_), {}};
  }
  std::pair<std::string, Err> Unnamed(std::string arg0, uint32_t arg1) override {
    return {arg0 + std::to_string(arg1), {}};
  }
  std::pair<int32_t, Err> Level() const override {
    std::lock_guard lk(mu);
    return {level, {}};
  }
  Err Level(int32_t value) override {
    // Checked before anything is stored, so after a refused -1 the earlier level is still read
    // back.
    if (value < 0) return Err::plain("a level is not negative");
    std::lock_guard lk(mu);
    level = value;
    return {};
  }
  std::pair<std::string, Err> Mode() const override {
    std::lock_guard lk(mu);
    return {mode, {}};
  }
  Err Mode(std::string value) override {
    std::lock_guard lk(mu);
    mode = std::move(value);
    return {};
  }
  std::pair<std::string, Err> Version() const override { return {"1.0", {}}; }
  std::pair<uint64_t, Err> Counter() const override { return {42, {}}; }
  // The property has no getter, so a test checks the stored text in the field itself, under mu.
  Err Secret(std::string value) override {
    std::lock_guard lk(mu);
    secret = std::move(value);
    return {};
  }
  std::pair<std::map<std::string, Variant>, Err> Name() const override {
    return {{{"k", MakeVariantOf(std::string("v"))}}, {}};
  }
  std::pair<bool, Err> Silent() const override { return {true, {}}; }
  std::pair<bool, Err> Loud() const override {
    std::lock_guard lk(mu);
    return {loud, {}};
  }
  Err Loud(bool value) override {
    std::lock_guard lk(mu);
    loud = value;
    return {};
  }

  // Public because tests read and change the fields directly while the server runs, and they must
  // hold this lock to do so. Mutable for the const getters.
  mutable std::mutex mu;
  // The tests read this starting value of 1 before setting any other.
  int32_t level = 1;
  std::string mode = "fast";
  std::string secret;
  bool loud = false;
  int nothings = 0;
};

}  // namespace everything_test
