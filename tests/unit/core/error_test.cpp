/*
 * Tests Error identity: an error matches by the ErrorCode it was made from, not by its text. Wrap
 * adds context while keeping the code, DV_TRY passes a failure up, and Failf formats a message.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace dv {
namespace {

inline constexpr ErrorCode kNotFound{"session not found"};
inline constexpr ErrorCode kOther{"session not found"};  // same text, other identity

Result<int> Lookup(bool found) {
  if (!found) return Fail(kNotFound);
  return 7;
}

Result<int> Outer(bool found) {
  auto v = Lookup(found);
  // The moved error is wrapped, so its message gains a "delete session: " prefix while the code
  // stays kNotFound.
  if (!v) return Fail(std::move(v).error().Wrap("delete session"));
  return *v + 1;
}

Result<void> Chain(bool found) {
  // On failure, DV_TRY returns Outer's error from Chain unchanged. On success, the int is
  // discarded.
  DV_TRY(Outer(found));
  return {};
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  auto r = Outer(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "delete session: session not found");
  EXPECT_TRUE(r.error().Is(kNotFound));
  EXPECT_FALSE(r.error().Is(kOther)) << "identity is the code, not the text";

  const Error twice = r.error().Wrap("api");
  EXPECT_EQ(twice.message(), "api: delete session: session not found");
  EXPECT_TRUE(twice.Is(kNotFound));
}

TEST(Error, PlainErrorsHaveNoIdentity) {
  // An error built from text alone has a null code, so Is fails for every code, even one with the
  // same text.
  const Error e("session not found");
  EXPECT_FALSE(e.Is(kNotFound));
  EXPECT_EQ(e.code(), nullptr);
}

TEST(Error, TryPropagatesAndSuccessPasses) {
  EXPECT_TRUE(Chain(true));
  auto r = Chain(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotFound));
  EXPECT_EQ(*Outer(true), 8);
}

TEST(Error, FailfFormats) {
  Result<int> r = Failf("invalid value {} at {}", "x", 3);
  EXPECT_EQ(r.error().message(), "invalid value x at 3");
}

}  // namespace
}  // namespace dv
