#include "internal/config/models.h"

#include <gtest/gtest.h>

namespace nimbo::config {
namespace {

TEST(OutputTokensForTest, TheLesserOfMaxTokensAndTheModelsLimit) {
  struct Case {
    std::string model;
    int64_t max_tokens;
    int64_t want;
  };
  const Case cases[] = {
      // Rows of the default table, by identifier whatever the provider.
      {"deepseek-chat", 16384, 8192},
      {"command-r-plus", 16384, 4096},
      {"@cf/openai/gpt-oss-120b", 16384, 4096},
      {"claude-sonnet-4-5", 16384, 16384},
      {"gpt-5.1-codex", 16384, 16384},
      // Published limits of models in the clients' lists.
      {"claude-3-5-haiku-20241022", 16384, 8192},
      {"claude-3-opus-20240229", 16384, 4096},
      {"anthropic.claude-3-opus-20240229-v1:0", 16384, 4096},
      {"gpt-4-turbo", 16384, 4096},
      {"gemini-2.0-flash", 16384, 8192},
      {"meta-llama/llama-guard-4-12b", 16384, 1024},
      // A lower setting stays, and so does any model without a known limit.
      {"deepseek-chat", 2000, 2000},
      {"deepseek-reasoner", 16384, 16384},
      {"my-fine-tune", 16384, 16384},
      {"", 16384, 16384},
      {"deepseek-chat", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputTokensFor(c.model, c.max_tokens), c.want) << c.model << " " << c.max_tokens;
  }
}

}  // namespace
}  // namespace nimbo::config
