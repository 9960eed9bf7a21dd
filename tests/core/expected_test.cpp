/*
 * Checks that Expected holds either a value or an error: conversion to bool tells which, operator*
 * and error() read each side, and value_or falls back only when an error is held. It also covers
 * identical value and error types and a void value type.
 */
#include "core/expected.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

Expected<int, std::string> half(int n) {
  if (n % 2 != 0) return unexpected(std::string("odd"));
  return n / 2;
}

TEST(Expected, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(ok.value_or(-1), 4);
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Expected, SameTypeForValueAndError) {
  // With std::string on both sides, only the unexpected wrapper decides that bad carries an error
  // rather than a value.
  Expected<std::string, std::string> ok = std::string("value");
  Expected<std::string, std::string> bad = unexpected(std::string("reason"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "value");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "reason");
}

TEST(Expected, VoidSuccessAndFailure) {
  Expected<void, std::string> fine;
  EXPECT_TRUE(fine.has_value());
  Expected<void, std::string> failed = unexpected(std::string("no"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace qel
