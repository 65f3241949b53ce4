// The client side of authentication fed any server bytes. It ends with success or an
// error, never loops once the bytes are used up, and writes only well-formed lines of its
// own protocol: the credentials byte, then AUTH, DATA, CANCEL, ERROR, NEGOTIATE_UNIX_FD and
// BEGIN, each ending in CR LF, and BEGIN exactly when it succeeds.
//
// Input: one flags byte (bit 0: the transport can pass descriptors; bits 1-3: bytes per
// read minus one, 0 meaning as many as asked), then the server's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "dbus1/transport/auth.h"
#include "fuzz_check.h"

using namespace dbus1;

namespace {

class ScriptTransport : public transport {
 public:
  ScriptTransport(std::string_view server, bool fds, size_t step) : server_(server), fds_(fds), step_(step) {}

  Err Close() override { return {}; }
  void EnableUnixFDs() override { enabled_ = true; }
  Err Read(uint8_t* buf, size_t n, size_t& got) override {
    got = 0;
    if (pos_ >= server_.size()) return errEOF();
    got = std::min({n, step_ ? step_ : n, server_.size() - pos_});
    std::memcpy(buf, server_.data() + pos_, got);
    pos_ += got;
    return {};
  }
  std::pair<Message, Err> ReadMessage() override { return {Message{}, Err::plain("fuzz: no messages")}; }
  Err SendMessage(Message&) override { return Err::plain("fuzz: no messages"); }
  Err SendNullByte() override {
    written += '\0';
    return {};
  }
  bool SupportsUnixFDs() override { return fds_; }
  Err Write(const uint8_t* buf, size_t n, size_t& w) override {
    written.append(reinterpret_cast<const char*>(buf), n);
    w = n;
    return {};
  }

  std::string written;
  bool enabled_ = false;

 private:
  std::string_view server_;
  bool fds_;
  size_t step_;
  size_t pos_ = 0;
};

// A home with a keyring, so that challenges naming context "org_freedesktop_general" and
// cookie id 1 or 2 reach the SHA-1 answer.
const std::string& fuzzHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/zv-fuzz-auth-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    std::string dir = std::string(tmpl) + "/.dbus-keyrings";
    FUZZ_CHECK(::mkdir(dir.c_str(), 0700) == 0);
    std::ofstream(dir + "/org_freedesktop_general") << "1 1700000000 0123456789abcdef\n"
                                                    << "2 1700000001 fedcba9876543210\n";
    return std::string(tmpl);
  }();
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ScriptTransport t(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), flags & 1,
                    (flags >> 1) & 7);
  AuthList methods{AuthExternal("1000"), AuthCookieSha1("1000", fuzzHome())};
  authResult result;
  Err err = authenticate(t, &methods, result);

  const std::string& out = t.written;
  FUZZ_CHECK(!out.empty() && out[0] == '\0');
  static const std::set<std::string> commands{"AUTH", "DATA", "CANCEL", "ERROR", "NEGOTIATE_UNIX_FD", "BEGIN"};
  std::string last;
  size_t at = 1;
  while (at < out.size()) {
    size_t end = out.find("\r\n", at);
    FUZZ_CHECK(end != std::string::npos);
    std::string line = out.substr(at, end - at);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    last = line.substr(0, line.find(' '));
    FUZZ_CHECK(commands.count(last) == 1);
    at = end + 2;
  }
  FUZZ_CHECK((last == "BEGIN") == !err);
  FUZZ_CHECK(result.unixFD == t.enabled_);
  FUZZ_CHECK(!result.unixFD || (flags & 1));
  return 0;
}
