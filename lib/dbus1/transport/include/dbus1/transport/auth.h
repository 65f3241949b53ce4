// Client authentication: the line protocol, the mechanisms and descriptor negotiation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dbus1/base/deadline.h"
#include "dbus1/base/err.h"
#include "dbus1/transport/transport.h"

namespace dbus1 {

enum AuthStatus : uint8_t {
  AuthOk = 0,        // nothing more to send; expect OK
  AuthContinue = 1,  // expect a DATA challenge
  AuthError = 2,     // the mechanism failed (from FirstData: it cannot be used here)
};

// One authentication mechanism. Responses are already hex-encoded.
class Auth {
 public:
  virtual ~Auth() = default;
  // Mechanism name, initial response, status. AuthError: the mechanism cannot be used in
  // this process; it is skipped, and the response text says why (it goes into the error
  // should no other mechanism succeed).
  virtual std::tuple<std::string, std::string, AuthStatus> FirstData() = 0;
  // Answers one server challenge (the hex text after DATA).
  virtual std::pair<std::string, AuthStatus> HandleData(const std::string& data) = 0;
};
using AuthList = std::vector<std::shared_ptr<Auth>>;

// EXTERNAL, authenticating as `user` (the decimal user id; empty: the identity the server
// reads from the socket).
std::shared_ptr<Auth> AuthExternal(std::string user);
// DBUS_COOKIE_SHA1 with the keyrings under `home`/.dbus-keyrings. In a privileged process
// (privilege.h) it reads no keyring: it refuses to start (FirstData says AuthError).
std::shared_ptr<Auth> AuthCookieSha1(std::string user, std::string home);
// What authenticate uses without a list: EXTERNAL as the effective user id, then (not in a
// privileged process) DBUS_COOKIE_SHA1 as that user with getHomeDir's keyrings.
AuthList DefaultAuthList();

// The process's home directory: HOME (not in a privileged process), else the user
// database's entry of the effective user, else "/". Computed once per process.
std::string getHomeDir();

enum authState : uint8_t { waitingForData = 0, waitingForOk = 1, waitingForReject = 2 };

// The longest line the client reads while authenticating (an authentication protocol
// error beyond it).
inline constexpr size_t kMaxAuthLine = 16384;

// Buffered line reading over a transport's raw reads (4096 bytes at a time). `Exact`
// reads one byte at a time, so that nothing after the line is taken: a server's reader,
// since a client may send its first message right behind BEGIN.
class authLineReader {
 public:
  enum Mode { Buffered, Exact };
  explicit authLineReader(transport& t, Mode mode = Buffered) : t_(t), exact_(mode == Exact) {}
  // Bytes up to and including the next LF.
  Err readLine(std::string& line);

 private:
  transport& t_;
  bool exact_;
  uint8_t buf_[4096];
  size_t start_ = 0, end_ = 0;
};

// One line as words: CR LF removed, split at every single blank.
[[nodiscard]] std::pair<std::vector<std::string>, Err> authReadLine(authLineReader& in);
// The words joined with blanks, CR LF, in one write.
Err authWriteLine(transport& out, const std::vector<std::string>& words);

// The results of a successful authentication.
struct authResult {
  std::string uuid;     // the server's GUID from its OK line
  bool unixFD = false;  // descriptor passing agreed
};

// Runs one mechanism from `state` until it is accepted (ok), rejected (not ok) or fails
// (error). Stores the server GUID in `uuid` on success.
std::pair<Err, bool> tryAuth(Auth& m, authState state, authLineReader& in, transport& out, std::string& uuid);

// The whole client exchange up to and including BEGIN. `methods` null: DefaultAuthList().
// Every read and write is bounded by `deadline` (a TimeoutError "dbus: authentication
// timed out" past it).
Err authenticate(transport& t, const AuthList* methods, authResult& result, Deadline deadline = kNoDeadline);

// The server's side of the exchange, for a connection between two peers: EXTERNAL only,
// accepted for a peer whose socket says it is `peerUid` (SO_PEERCRED, read by the caller)
// when that is `allowedUid` and the user the peer names, if it names one. Other
// mechanisms are rejected; after 8 rejections, or a line the exchange does not allow, the
// result is an error. Descriptor passing is agreed when the transport can pass them.
// `result.uuid` is `guid`. Every read and write is bounded by `deadline`.
Err authenticateServer(transport& t, uint32_t peerUid, uint32_t allowedUid, const std::string& guid,
                       authResult& result, Deadline deadline = kNoDeadline);

// Lowercase hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);
// Both letter cases; none for an odd length or a non-hex character.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace dbus1
