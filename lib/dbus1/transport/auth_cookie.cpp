/*
 * Proves to the server that the client can read a cookie in the user's keyring. FirstData sends
 * the user in hex and asks for a challenge; HandleData splits that into context, id and server
 * challenge, fetches the cookie with getCookie, and answers with its own challenge and a SHA-1
 * digest. getHomeDir finds the directory the default keyrings are under and keeps it for later
 * calls.
 */
#include "auth_cookie.h"

#include "dbus1/transport/privilege.h"

#include <glib.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace dbus1 {

namespace {

// Empty pieces are kept, so a doubled blank adds a field and fails the check for exactly three in
// both callers.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    size_t blank = s.find(' ');
    parts.emplace_back(s.substr(0, blank));
    if (blank == std::string_view::npos) return parts;
    s.remove_prefix(blank + 1);
  }
}

// Context names may not be empty nor hold a path separator, a period or line breaks.
bool validContext(std::string_view ctx) {
  return !ctx.empty() && ctx.find_first_of("/\\.\t\r\n") == std::string_view::npos;
}

std::mutex homeDirLock;
std::string homeDir;  // guarded by homeDirLock

}  // namespace

std::string sha1Hex(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  // The returned string belongs to the checksum, so it is copied before g_checksum_free.
  std::string hex = g_checksum_get_string(sum);  // lowercase
  g_checksum_free(sum);
  return hex;
}

std::tuple<std::string, std::string, AuthStatus> authCookieSha1::FirstData() {
  // The keyring would be the caller's choice (HOME, the real user's files), read with
  // privileges the caller does not have.
  if (RunsPrivileged()) return {"DBUS_COOKIE_SHA1", "no keyring is read in a privileged process", AuthError};
  return {"DBUS_COOKIE_SHA1", hexEncode(user), AuthContinue};
}

std::pair<std::string, AuthStatus> authCookieSha1::HandleData(const std::string& data) {
  std::optional<std::string> challenge = hexDecode(data);
  if (!challenge) return {"", AuthError};
  std::vector<std::string> parts = splitBlanks(*challenge);
  if (parts.size() != 3) return {"", AuthError};
  const std::string &context = parts[0], &id = parts[1], &serverChallenge = parts[2];
  // The context comes from the server and becomes a file name in getCookie, so it is checked
  // before the path is built.
  if (!validContext(context)) return {"", AuthError};
  std::optional<std::string> cookie = getCookie(context, id);
  if (!cookie) return {"", AuthError};
  std::optional<std::string> clientChallenge = generateChallenge();
  if (!clientChallenge) return {"", AuthError};
  // The cookie itself is not sent. The server can compute the same digest from its own copy and
  // the two challenges.
  std::string digest = sha1Hex(serverChallenge + ":" + *clientChallenge + ":" + *cookie);
  return {hexEncode(*clientChallenge + " " + digest), AuthOk};
}

std::optional<std::string> authCookieSha1::getCookie(const std::string& context, const std::string& id) const {
  if (RunsPrivileged()) return std::nullopt;
  std::string path = home + "/.dbus-keyrings/" + context;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  for (;;) {
    int c = std::fgetc(f);
    if (c == EOF) break;  // end of file or a read error; an unterminated last line is not examined
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::vector<std::string> fields = splitBlanks(line);
    line.clear();
    // A line without exactly three fields ends the search, even if a later line holds the id.
    if (fields.size() != 3) break;
    if (fields[0] == id) {
      found = fields[2];
      break;
    }
  }
  std::fclose(f);
  return found;
}

std::optional<std::string> authCookieSha1::generateChallenge() {
  unsigned char bytes[16];
  ssize_t n;
  // Only an interrupted call is repeated; another error or a short result gives none.
  while ((n = ::getrandom(bytes, sizeof(bytes), 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof(bytes))) return std::nullopt;
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

std::shared_ptr<Auth> AuthCookieSha1(std::string user, std::string home) {
  return std::make_shared<authCookieSha1>(std::move(user), std::move(home));
}

std::string getHomeDir() {
  std::lock_guard<std::mutex> lk(homeDirLock);
  // Empty means not found yet. The lock is held through the lookup, so a second thread waits for
  // the first one's result.
  if (!homeDir.empty()) return homeDir;
  if (std::optional<std::string> env = TrustedEnv("HOME")) {
    homeDir = *env;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    // pw_dir points into buf, so it is copied to homeDir while buf still exists.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir)
      homeDir = res->pw_dir;
    else
      homeDir = "/";
  }
  return homeDir;
}

}  // namespace dbus1
