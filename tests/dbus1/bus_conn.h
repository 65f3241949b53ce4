// Our side on a test bus: a connection of this library, dialled, authenticated and greeted.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dbus1/conn/conn.h"
#include "err_checks.h"

namespace testbus {

// A connection to the bus at `address` that has said Hello (authenticated with `methods`,
// or the default list), or null; the step that failed is reported as a test failure.
inline dbus1::ConnPtr connectHello(const std::string& address, const dbus1::AuthList* methods = nullptr) {
  auto [c, err] = dbus1::Dial(address);
  EXPECT_NO_ERR(err) << address << ": " << err.message();
  if (err) return nullptr;
  if (dbus1::Err e = c->Auth(methods)) {
    ADD_FAILURE() << address << ": " << e.message();
    (void)c->Close();  // teardown: a failed close does not concern the test
    return nullptr;
  }
  if (dbus1::Err e = c->Hello()) {
    ADD_FAILURE() << address << ": " << e.message();
    (void)c->Close();  // teardown: a failed close does not concern the test
    return nullptr;
  }
  return c;
}

}  // namespace testbus
