/*
 * Checks how errors travel: parse_positive is the source of failure, doubled passes it on through
 * TRY_ASSIGN and check through TRY, and the tests compare what arrives with what was raised.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

Result<int> parse_positive(int value) {
  if (value <= 0) {
    return user_error("not positive");
  }
  return value;
}

Result<int> doubled(int value) {
  // Expands to several statements, the last declaring checked in this scope, so it can't be the
  // body of an unbraced if.
  TRY_ASSIGN(int checked, parse_positive(value));
  return checked * 2;
}

Status check(int value) {
  TRY(parse_positive(value));
  return ok();
}

TEST(Error, TryPropagatesTheFirstError) {
  EXPECT_EQ(*doubled(3), 6);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "not positive");
  EXPECT_EQ(failed.error().kind, ErrorKind::User);
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error().message, "not positive");
  EXPECT_EQ(check(0).error().kind, ErrorKind::User);
}

TEST(Error, WrapKeepsTheCauseButShowsTheOuterMessage) {
  Error error = wrap(make_error("No such file"), "Failed to read file: ./a");
  EXPECT_EQ(error.message, "Failed to read file: ./a");
  ASSERT_NE(error.cause, nullptr);
  EXPECT_EQ(error.cause->message, "No such file");
  // Nobody set this kind: it is make_error's default, which wrap copied from the cause.
  EXPECT_EQ(error.kind, ErrorKind::Internal);
  EXPECT_EQ(wrap(user_error("bad key"), "In a.toml: bad key").kind, ErrorKind::User);
  EXPECT_EQ(wrap(make_error("short", ErrorKind::EntryFault), "GET /x: short").kind,
            ErrorKind::EntryFault);
}

}  // namespace
}  // namespace vortan
