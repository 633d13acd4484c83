/*
 * Checks that an Error tests true when it holds a failure, the reverse of Result, which tests true
 * when it holds a value, and that wrapped causes stay reachable from the outermost error.
 */
#include "link/error.hpp"

#include <gtest/gtest.h>

namespace kestrel::link {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(FindStopped(e));
}

TEST(Error, WrapReadsPrefixColonCauseAndKeepsCause) {
  Error cause = Error::plain("connection refused");
  Error e = Error::wrap("local target connection failed", cause);
  EXPECT_EQ(e.message(), "local target connection failed: connection refused");
  EXPECT_EQ(e.cause().message(), "connection refused");
  EXPECT_TRUE(HasInChain(e, "connection refused"));
}

TEST(Error, StopTestFindsFirstStoppedInChain) {
  Error inner = Error::stopped("disable");
  // The stop sits two wraps deep; the search returns it with its own message, without the
  // prefixes.
  Error outer = Error::wrap("session", Error::wrap("read", inner));
  auto found = FindStopped(outer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message(), "disable");
  // The kind counts, not the text.
  EXPECT_FALSE(FindStopped(Error::plain("disable")));
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::plain("nope");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().ok());
  EXPECT_FALSE(bad.error().ok());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace kestrel::link
