// An Err in test output: printed as its text, and the no-error checks name it.
#include "dbus1/base/err.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <utility>

#include "dbus1/wire/signature.h"
#include "err_checks.h"

namespace {

using dbus1::Err;

Err failed() { return Err::plain("dbus: the peer said no"); }

TEST(ErrPrinting, AnErrPrintsAsItsText) {
  EXPECT_EQ(::testing::PrintToString(failed()), "error: dbus: the peer said no");
  EXPECT_EQ(::testing::PrintToString(Err()), "no error");
  // A result pair shows its error too.
  EXPECT_EQ(::testing::PrintToString(std::pair<int, Err>(3, failed())), "(3, error: dbus: the peer said no)");
}

TEST(ErrPrinting, FailedNoErrorChecksShowTheText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_NO_ERR(failed()), "dbus: the peer said no");
  EXPECT_FATAL_FAILURE(ASSERT_NO_ERR(failed()), "dbus: the peer said no");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(failed().message(), ""), "the peer said no");
  // A failed MUST names the call and the error.
  EXPECT_NONFATAL_FAILURE((void)MUST(dbus1::typeFor("a{")), "typeFor(\"a{\") failed: dbus: invalid signature");
  EXPECT_NO_ERR(Err());
  ASSERT_NO_ERR(Err());
}

}  // namespace
