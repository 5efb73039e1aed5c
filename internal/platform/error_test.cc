/*
 * Checks that wrapping keeps each cause findable by code and renders the joined text, and that
 * Result carries either a value or an Error.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include "internal/platform/context.h"

namespace nimbo {
namespace {

TEST(ErrorTest, WrapRendersChainAndKeepsCause) {
  Error base("session not found: ab12cd34", ErrorCode::kNotFound);
  Error wrapped = Wrap("failed to add user message", base);
  EXPECT_EQ(wrapped.What(), "failed to add user message: session not found: ab12cd34");
  EXPECT_EQ(wrapped.Message(), "failed to add user message");
  EXPECT_TRUE(wrapped.Is(ErrorCode::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorCode::kCanceled));
  // The code survives two levels of wrapping, and each message joins with ": ".
  Error twice = Wrap("LLM error", Wrap("stream", CanceledError()));
  EXPECT_EQ(twice.What(), "LLM error: stream: context canceled");
  EXPECT_TRUE(twice.Is(ErrorCode::kCanceled));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad value: {}", 7);
    return 42;
  };
  EXPECT_EQ(*f(true), 42);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().What(), "bad value: 7");
}

}  // namespace
}  // namespace nimbo
