// The server's side of the authentication exchange (EXTERNAL only), for connections
// between two peers.
#include <string>
#include <vector>

#include "dbus1/transport/auth.h"

namespace dbus1 {

namespace {

// reject counts before it compares, so eight refusals are answered with REJECTED and the ninth
// ends the exchange.
constexpr int kMaxRejections = 8;

Err refused(const std::string& why) { return Err::plain("dbus: authentication refused: " + why); }

// Whether the EXTERNAL response (hex of a decimal user id; empty: none named) names the
// socket's user, who must be the allowed one.
bool externalOk(const std::string& hex, uint32_t peerUid, uint32_t allowedUid) {
  if (peerUid != allowedUid) return false;
  // A peer that names no user is accepted on the socket's user alone, which the line above has
  // already matched.
  if (hex.empty()) return true;
  std::optional<std::string> named = hexDecode(hex);
  // Compared as text: for user 1000 the hex must decode to exactly "1000", and "01000" does not
  // match.
  return named && *named == std::to_string(peerUid);
}

// Two flags carry the state: awaitingData after an AUTH EXTERNAL without a response, authenticated
// after OK. Success needs BEGIN while authenticated; the other ways out of the loop return an
// error. A refusal clears awaitingData and lets the peer start again with AUTH.
Err serve(transport& t, uint32_t peerUid, uint32_t allowedUid, const std::string& guid, authResult& result) {
  // Starts nonzero so that the check below passes only if a zero byte was stored by the read.
  uint8_t credentials = 1;
  size_t got = 0;
  if (Err e = t.Read(&credentials, 1, got)) return e;
  if (credentials != 0) return refused("no credentials byte");
  authLineReader in(t, authLineReader::Exact);  // the first message may follow BEGIN at once
  auto write = [&](std::vector<std::string> words) { return authWriteLine(t, words); };
  bool authenticated = false, awaitingData = false;
  int rejections = 0;
  for (;;) {
    auto [words, err] = authReadLine(in);
    if (err) return err;
    const std::string& cmd = words[0];
    Err werr;
    auto reject = [&]() -> Err {
      awaitingData = false;
      if (++rejections > kMaxRejections) return refused("too many attempts");
      return write({"REJECTED", "EXTERNAL"});
    };
    auto answerExternal = [&](const std::string& hex) -> Err {
      if (!externalOk(hex, peerUid, allowedUid)) return reject();
      authenticated = true;
      awaitingData = false;
      return write({"OK", guid});
    };
    if (authenticated) {
      if (cmd == "BEGIN" && words.size() == 1) break;
      if (cmd == "NEGOTIATE_UNIX_FD" && words.size() == 1) {
        if (t.SupportsUnixFDs()) {
          // Enabled before the reply goes out, so the transport is ready by the time the peer
          // learns of the agreement.
          t.EnableUnixFDs();
          result.unixFD = true;
          werr = write({"AGREE_UNIX_FD"});
        } else {
          werr = write({"ERROR", "descriptors cannot be passed here"});
        }
      } else if (cmd == "CANCEL" || cmd == "ERROR") {
        // A peer that withdraws after OK has to authenticate again, and this counts as a
        // rejection.
        authenticated = false;
        werr = reject();
      } else {
        werr = write({"ERROR"});
      }
    } else if (cmd == "AUTH" && words.size() >= 2 && words.size() <= 3) {
      if (words[1] != "EXTERNAL") {
        werr = reject();
      } else if (words.size() == 3) {
        // "AUTH EXTERNAL " with its trailing blank also has three words; the empty third one names
        // no user.
        werr = answerExternal(words[2]);
      } else {
        awaitingData = true;
        werr = write({"DATA"});
      }
    } else if (cmd == "AUTH" && words.size() == 1) {
      // A bare AUTH only asks for the mechanisms, so it does not count towards kMaxRejections.
      werr = write({"REJECTED", "EXTERNAL"});
    } else if (cmd == "DATA" && awaitingData && words.size() <= 2) {
      werr = answerExternal(words.size() == 2 ? words[1] : "");
    } else if (cmd == "CANCEL" || cmd == "ERROR") {
      werr = reject();
    } else if (cmd == "BEGIN") {
      return refused("BEGIN before OK");
    } else {
      werr = write({"ERROR"});
    }
    if (werr) return werr;
  }
  // Reached only through BEGIN, so a failed exchange leaves uuid untouched.
  result.uuid = guid;
  return {};
}

}  // namespace

Err authenticateServer(transport& t, uint32_t peerUid, uint32_t allowedUid, const std::string& guid,
                       authResult& result, Deadline deadline) {
  t.SetIODeadline(deadline);
  Err e = serve(t, peerUid, allowedUid, guid, result);
  t.SetIODeadline(kNoDeadline);
  if (e.as<TimeoutError>()) return errTimeout("authentication");
  return e;
}

}  // namespace dbus1
