// The DBUS_COOKIE_SHA1 mechanism.
#pragma once

#include <optional>
#include <string>

#include "dbus1/transport/auth.h"

namespace dbus1 {

class authCookieSha1 : public Auth {
 public:
  authCookieSha1(std::string user, std::string home) : user(std::move(user)), home(std::move(home)) {}
  std::tuple<std::string, std::string, AuthStatus> FirstData() override;
  std::pair<std::string, AuthStatus> HandleData(const std::string& data) override;

  // The cookie with `id` in the keyring file of `context`, or none.
  std::optional<std::string> getCookie(const std::string& context, const std::string& id) const;
  // 16 random bytes as 32 lowercase hex characters, or none.
  static std::optional<std::string> generateChallenge();

  std::string user;
  std::string home;
};

// Lowercase hex SHA-1 of the text.
std::string sha1Hex(std::string_view text);

}  // namespace dbus1
