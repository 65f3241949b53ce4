// Checks on errors for tests: a failing check shows the error's text.
//
// EXPECT_FALSE(err) reports only that `err` was true; EXPECT_NO_ERR(err) and
// ASSERT_NO_ERR(err) report its text. MUST(call) is the value of a call that returns
// std::pair<T, Err> and must not fail here; a failure is reported at the call, with the
// error's text, and the value returned is the pair's (empty) first.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "dbus1/base/err.h"

namespace zvtest {

inline ::testing::AssertionResult noErr(const char* expr, const dbus1::Err& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

template <class T>
T must(std::pair<T, dbus1::Err>&& result, const char* expr, const char* file, int line) {
  if (result.second) ADD_FAILURE_AT(file, line) << expr << " failed: " << result.second.message();
  return std::move(result.first);
}

}  // namespace zvtest

#define EXPECT_NO_ERR(err) EXPECT_PRED_FORMAT1(::zvtest::noErr, err)
#define ASSERT_NO_ERR(err) ASSERT_PRED_FORMAT1(::zvtest::noErr, err)
#define MUST(call) ::zvtest::must((call), #call, __FILE__, __LINE__)
