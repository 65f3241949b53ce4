/*
 * Runs the client side of the authentication exchange and holds the line and hex helpers that the
 * mechanisms and the server side share. authenticate sets the deadline and calls exchange, which
 * sends the credentials byte, asks for the server's mechanisms, and runs tryAuth for those that
 * the method list also has. Once one is accepted, descriptor passing is negotiated if the
 * transport supports it, and BEGIN ends the exchange. One authLineReader serves the whole
 * exchange, because it may hold bytes that belong to the next line.
 */
#include "dbus1/transport/auth.h"

#include <unistd.h>

#include <cstring>

#include "dbus1/base/fatal.h"
#include "dbus1/base/immortal.h"
#include "dbus1/transport/privilege.h"

namespace dbus1 {

namespace {

Err errAuthProtocol() {
  static const immortal<Err> e(Err::plain("dbus: authentication protocol error"));
  return *e;
}

}  // namespace

// ---- lines -----------------------------------------------------------------------------

Err authLineReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (start_ < end_) {
      const void* lf = std::memchr(buf_ + start_, '\n', end_ - start_);
      // One past the LF if there is one, else the end of the buffered bytes. What follows the LF
      // stays between start_ and end_ for the next call.
      size_t stop = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - buf_) + 1 : end_;
      line.append(reinterpret_cast<const char*>(buf_ + start_), stop - start_);
      start_ = stop;
      if (lf) return {};
      // No server line is anywhere near this long; a peer that never ends its line must
      // not make the client buffer without bound.
      if (line.size() > kMaxAuthLine) {
        line.clear();
        return errAuthProtocol();
      }
    }
    start_ = end_ = 0;
    size_t got = 0;
    if (Err e = t_.Read(buf_, exact_ ? 1 : sizeof(buf_), got)) {
      line.clear();
      return e;
    }
    end_ = got;
  }
}

// Splitting keeps empty pieces, so a successful result has at least one word and callers may read
// words[0] even after an empty line. "AUTH EXTERNAL " gives three words, the last one empty. A
// line ended by LF alone keeps that LF in its last word.
std::pair<std::vector<std::string>, Err> authReadLine(authLineReader& in) {
  std::string line;
  if (Err e = in.readLine(line)) return {{}, e};
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
  std::vector<std::string> words;
  size_t pos = 0;
  for (;;) {
    size_t blank = line.find(' ', pos);
    words.push_back(line.substr(pos, blank - pos));
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
  return {std::move(words), {}};
}

Err authWriteLine(transport& out, const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += ' ';
    line += words[i];
  }
  line += "\r\n";
  size_t written = 0;
  Err e = out.Write(reinterpret_cast<const uint8_t*>(line.data()), line.size(), written);
  if (e) return e;
  // A short write without an error would leave part of a command on the stream, so it counts as a
  // failure.
  if (written < line.size()) return errUnexpectedEOF();
  return {};
}

// ---- one mechanism ---------------------------------------------------------------------

std::pair<Err, bool> tryAuth(Auth& m, authState state, authLineReader& in, transport& out, std::string& uuid) {
  auto write = [&](std::vector<std::string> words) { return authWriteLine(out, words); };
  // Each pass reads one server line and answers it according to state. After a CANCEL only
  // REJECTED is accepted: the server has to confirm before the caller may send the next AUTH.
  for (;;) {
    auto line = authReadLine(in);
    if (line.second) return {line.second, false};
    const std::vector<std::string>& words = line.first;  // a plain reference, for the lambda below
    const std::string& cmd = words[0];
    Err werr;
    // OK in waitingForData and waitingForOk: exactly a GUID ends the mechanism.
    auto onOk = [&]() -> bool {
      if (words.size() == 2) {
        uuid = words[1];
        return true;
      }
      werr = write({"CANCEL"});
      state = waitingForReject;
      return false;
    };
    switch (state) {
      case waitingForData:
        if (cmd == "DATA") {
          if (words.size() != 2) {
            werr = write({"ERROR"});
            break;
          }
          // AuthContinue keeps the state, so another DATA line can follow. After AuthError the
          // server gets ERROR, and its next line is also awaited in this state.
          auto [resp, status] = m.HandleData(words[1]);
          if (status == AuthOk || status == AuthContinue) {
            if (!resp.empty()) werr = write({"DATA", resp});
            if (status == AuthOk) state = waitingForOk;
          } else {
            werr = write({"ERROR"});
          }
        } else if (cmd == "REJECTED") {
          return {{}, false};
        } else if (cmd == "ERROR") {
          werr = write({"CANCEL"});
          state = waitingForReject;
        } else if (cmd == "OK") {
          if (onOk()) return {{}, true};
        } else {
          werr = write({"ERROR"});
        }
        break;
      case waitingForOk:
        if (cmd == "OK") {
          if (onOk()) return {{}, true};
        } else if (cmd == "REJECTED") {
          return {{}, false};
        } else if (cmd == "DATA" || cmd == "ERROR") {
          werr = write({"CANCEL"});
          state = waitingForReject;
        } else {
          werr = write({"ERROR"});
        }
        break;
      case waitingForReject:
        if (cmd == "REJECTED") return {{}, false};
        return {errAuthProtocol(), false};
    }
    if (werr) return {werr, false};
  }
}

// ---- the exchange ----------------------------------------------------------------------

AuthList DefaultAuthList() {
  // The effective user, as libdbus and sd-bus send it: the one the bus sees on the socket.
  std::string uid = std::to_string(::geteuid());
  if (RunsPrivileged()) return {AuthExternal(uid)};  // no keyring of the caller's is read
  return {AuthExternal(uid), AuthCookieSha1(uid, getHomeDir())};
}

namespace {

Err exchange(transport& t, const AuthList& methods, authResult& result) {
  if (Err e = t.SendNullByte()) return e;
  // AUTH without a mechanism makes the server list what it offers, for example "REJECTED EXTERNAL
  // DBUS_COOKIE_SHA1". A reply without a second word is a protocol error.
  if (Err e = authWriteLine(t, {"AUTH"})) return e;
  authLineReader in(t);
  auto [offer, err] = authReadLine(in);
  if (err) return err;
  if (offer.size() < 2 || offer[0] != "REJECTED") return errAuthProtocol();

  bool ok = false;
  std::string refused;  // why mechanisms the server offers could not be used
  // The server's order decides which mechanism is tried first; methods only settles which ones are
  // available.
  for (size_t s = 1; s < offer.size() && !ok; ++s) {
    for (const auto& m : methods) {
      auto [name, resp, status] = m->FirstData();
      if (name != offer[s]) continue;
      if (status == AuthError) {  // the mechanism cannot be used here; the next one may
        refused += (refused.empty() ? "" : "; ") + name + ": " + (resp.empty() ? "not usable" : resp);
        continue;
      }
      if (Err e = authWriteLine(t, {"AUTH", name, resp})) return e;
      authState start;
      if (status == AuthOk)
        start = waitingForOk;
      else if (status == AuthContinue)
        start = waitingForData;
      else
        fatal("dbus: invalid authentication status");
      auto [terr, accepted] = tryAuth(*m, start, in, t, result.uuid);
      // An error ends the whole exchange, while a plain rejection leaves accepted false and lets
      // the next mechanism try on the same stream.
      if (terr) return terr;
      if (accepted) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) return Err::plain(refused.empty() ? "dbus: authentication failed" : "dbus: authentication failed (" + refused + ")");

  if (t.SupportsUnixFDs()) {
    if (Err e = authWriteLine(t, {"NEGOTIATE_UNIX_FD"})) return e;
    auto [reply, rerr] = authReadLine(in);
    if (rerr) return rerr;
    // ERROR only means that descriptors will not be passed. The mechanism was already accepted, so
    // the exchange still goes on to BEGIN.
    if (reply[0] == "AGREE_UNIX_FD") {
      t.EnableUnixFDs();
      result.unixFD = true;
    } else if (reply[0] != "ERROR") {
      return errAuthProtocol();
    }
  }
  return authWriteLine(t, {"BEGIN"});
}

}  // namespace

Err authenticate(transport& t, const AuthList* methods, authResult& result, Deadline deadline) {
  // Declared in the outer scope because methods may point to it until exchange returns.
  AuthList defaults;
  if (methods == nullptr) {
    defaults = DefaultAuthList();
    methods = &defaults;
  }
  t.SetIODeadline(deadline);
  Err e = exchange(t, *methods, result);
  // Lifted after a failure as well as after success, so that the deadline does not outlast the
  // exchange.
  t.SetIODeadline(kNoDeadline);
  if (e.as<TimeoutError>()) return errTimeout("authentication");
  return e;
}

// ---- hex -------------------------------------------------------------------------------

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the table. The
  // byte 0x4a becomes "4a".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 << 4 | 10, which is 74. Empty text decodes to an empty string, not to none.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace dbus1
