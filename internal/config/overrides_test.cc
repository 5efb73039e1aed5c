/*
 * Runs ApplyOverrides on a Config whose provider is "anthropic" and model "configured", so an
 * expectation that still holds those values shows that a flag changed nothing. The table test
 * covers how a --model value with "/" is split into a provider and a model, depending on the
 * prefix and on --provider. The second test checks that empty options keep the default agent and
 * leave verbose off, and that set ones replace them.
 */
#include "internal/config/overrides.h"

#include <gtest/gtest.h>

namespace nimbo::config {
namespace {

// Model names of several services hold "/" themselves, so --model splits
// off a provider only where that is what the user meant.
TEST(ApplyOverridesTest, ModelSplitsOffOnlyAKnownProviderNotGivenOtherwise) {
  struct Case {
    std::string name;
    std::string provider_flag;
    std::string model_flag;
    std::string want_provider;
    std::string want_model;
  };
  const Case cases[] = {
      {"plain model", "", "gpt-4o", "anthropic", "gpt-4o"},
      {"known prefix", "", "openai/gpt-4o", "openai", "gpt-4o"},
      {"known prefix, model of its own with a slash", "", "openrouter/anthropic/claude-sonnet-4.5",
       "openrouter", "anthropic/claude-sonnet-4.5"},
      {"known prefix, empty model", "", "groq/", "groq", ""},
      {"known prefix with a hyphen", "", "google-vertex/gemini-2.5-pro", "google-vertex",
       "gemini-2.5-pro"},
      {"unknown prefix", "", "Qwen/Qwen3-Coder-480B-A35B-Instruct", "anthropic",
       "Qwen/Qwen3-Coder-480B-A35B-Instruct"},
      {"prefix in other letter case", "", "OpenAI/gpt-4o", "anthropic", "OpenAI/gpt-4o"},
      {"empty prefix", "", "/m", "anthropic", "/m"},
      {"explicit provider, unknown prefix", "deepinfra", "Qwen/Qwen3-Coder-480B-A35B-Instruct",
       "deepinfra", "Qwen/Qwen3-Coder-480B-A35B-Instruct"},
      {"explicit provider, known prefix", "openrouter", "anthropic/claude-sonnet-4.5", "openrouter",
       "anthropic/claude-sonnet-4.5"},
      {"explicit provider, plain model", "groq", "llama-3.3-70b-versatile", "groq",
       "llama-3.3-70b-versatile"},
      {"explicit provider only", "xai", "", "xai", "configured"},
  };
  for (const Case& c : cases) {
    // A fresh Config for each case, so no case's result carries into the next.
    Config cfg;
    cfg.provider = "anthropic";
    cfg.model = "configured";
    // Only the provider and model options are set, so no other field of cfg can change here.
    ApplyOverrides({.provider = c.provider_flag, .model = c.model_flag}, cfg);
    EXPECT_EQ(cfg.provider, c.want_provider) << c.name;
    EXPECT_EQ(cfg.model, c.want_model) << c.name;
  }
}

TEST(ApplyOverridesTest, AgentAndVerbose) {
  Config cfg;
  cfg.default_agent = "coder";
  // An empty Overrides has every field empty or false, so cfg must come back unchanged.
  ApplyOverrides({}, cfg);
  EXPECT_EQ(cfg.default_agent, "coder");
  EXPECT_FALSE(cfg.verbose);
  ApplyOverrides({.agent = "planner", .verbose = true}, cfg);
  EXPECT_EQ(cfg.default_agent, "planner");
  EXPECT_TRUE(cfg.verbose);
}

}  // namespace
}  // namespace nimbo::config
