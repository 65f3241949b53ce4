/*
 * Offers the user id in hex, "1000" as 31303030, as the whole proof: AuthOk from FirstData makes
 * the client wait for OK at once, without expecting a challenge.
 */
#include "dbus1/transport/auth.h"

namespace dbus1 {

namespace {

class authExternal : public Auth {
 public:
  explicit authExternal(std::string user) : user(std::move(user)) {}
  std::tuple<std::string, std::string, AuthStatus> FirstData() override {
    return {"EXTERNAL", hexEncode(user), AuthOk};
  }
  // Any challenge is answered with ERROR.
  std::pair<std::string, AuthStatus> HandleData(const std::string&) override { return {"", AuthError}; }

  std::string user;
};

}  // namespace

std::shared_ptr<Auth> AuthExternal(std::string user) { return std::make_shared<authExternal>(std::move(user)); }

}  // namespace dbus1
