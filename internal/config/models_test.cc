#include "internal/config/models.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "internal/config/providers.h"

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
      // A dated snapshot of a model the table knows.
      {"gpt-4-turbo-2024-04-09", 16384, 4096},
      {"gemini-2.0-flash-2025-02-05", 16384, 8192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputTokensFor(c.model, c.max_tokens), c.want) << c.model << " " << c.max_tokens;
  }
  // On a provider, its line (or any line of the model) decides.
  EXPECT_EQ(OutputTokensFor("gpt-4", 16384, "azure"), 8192);
  EXPECT_EQ(OutputTokensFor("my-fine-tune", 16384, "groq"), 16384);
}

// The table holds together: a service lists an identifier once; lines of
// one identifier (a model two services bill apart) are called alike; every
// provider's default model has a line with its limits; a line names some
// service unless it is a default model no list shows.
TEST(ModelTableTest, LinesHoldTogether) {
  std::map<std::string_view, const ModelLine*> first;
  std::set<std::pair<std::string_view, size_t>> listed;
  for (const ModelLine& line : ModelLines()) {
    for (size_t bit = 0; bit < Providers().size(); ++bit) {
      if ((line.listed_by >> bit & 1) == 0) continue;
      EXPECT_TRUE(listed.emplace(line.id, bit).second)
          << Providers()[bit].name << " lists " << line.id << " twice";
    }
    auto [it, fresh] = first.emplace(line.id, &line);
    if (!fresh) {
      const ModelKind& a = it->second->kind;
      EXPECT_TRUE(a.api == line.kind.api && a.reasoning == line.kind.reasoning &&
                  a.temperature == line.kind.temperature && a.tools == line.kind.tools)
          << line.id;
    }
    if (line.prices) {
      EXPECT_GE(line.prices->input, 0) << line.id;
      EXPECT_GE(line.prices->output, 0) << line.id;
    }
  }
  for (const ProviderRow& row : Providers()) {
    const ModelLine* line = FindModel(row.name, row.model_id);
    ASSERT_NE(line, nullptr) << row.name;
    EXPECT_GT(line->limits.context_window, 0) << row.name;
    EXPECT_GT(line->limits.max_output, 0) << row.name;
    EXPECT_FALSE(line->name.empty()) << row.name;
  }
  for (const ModelLine& line : ModelLines()) {
    if (line.listed_by != kListedByNone) continue;
    bool is_default = false;
    for (const ProviderRow& row : Providers()) is_default |= row.model_id == line.id;
    EXPECT_TRUE(is_default) << line.id << " is listed by no service";
  }
}

// What a client asks of the table for a model on its service; a model the
// table does not know takes the service's defaults.
TEST(ModelTableTest, FactsOfAModelOnAService) {
  struct Case {
    std::string provider;
    std::string model;
    ModelAPI api;
    bool reasoning;
    bool temperature;
    bool tools;
  };
  const auto R = ModelAPI::kResponses;
  const auto C = ModelAPI::kChat;
  const Case cases[] = {
      {"openai", "gpt-5.1-codex", R, true, false, true},
      // No name rule: codex-mini-latest is a reasoning model.
      {"openai", "codex-mini-latest", R, true, false, true},
      {"openai", "gpt-4o", C, false, true, true},
      {"openai", "o3-2025-04-16", C, true, false, true},
      // An Azure deployment of a known model is that model.
      {"azure", "gpt-5.1-codex", R, true, false, true},
      // Copilot serves Gemini's "-pro" through chat completions.
      {"copilot", "gemini-2.5-pro", C, false, true, true},
      {"copilot", "gpt-5-mini", C, true, false, true},
      // Behind OpenRouter OpenAI's models are called as any other.
      {"openrouter", "openai/gpt-5.1-codex", C, false, true, true},
      // Unknown models: OpenAI's are taken for reasoning models, others not.
      {"openai", "gpt-9", C, true, false, true},
      {"openai", "ft:gpt-4o-mini-2024-07-18:acme::a1b2", C, false, true, true},
      {"openai", "ft:o4-mini-2025-04-16:acme::a1b2", C, true, false, true},
      {"azure", "prod", C, false, true, true},
      {"nosuch", "gpt-9", C, false, true, true},
      // Perplexity takes no tools, whatever the model.
      {"perplexity", "sonar-pro", C, false, true, false},
      {"perplexity", "sonar-deep", C, false, true, false},
      {"groq", "llama-3.3-70b-versatile", C, false, true, true},
  };
  for (const Case& c : cases) {
    const ModelFacts f = FactsOf(c.provider, c.model);
    const std::string what = c.provider + " " + c.model;
    EXPECT_EQ(f.kind.api, c.api) << what;
    EXPECT_EQ(f.kind.reasoning, c.reasoning) << what;
    EXPECT_EQ(f.kind.temperature, c.temperature) << what;
    EXPECT_EQ(f.kind.tools, c.tools) << what;
  }
  // A model without a context window of its own: the service default's.
  EXPECT_EQ(FactsOf("xai", "grok-3").context_window, 131072);
  EXPECT_EQ(FactsOf("nosuch", "m").context_window, kFallbackContextWindow);
  EXPECT_EQ(DisplayName("google-vertex", "gemini-2.5-flash"), "Gemini 2.5 Flash (Vertex)");
  EXPECT_EQ(DisplayName("google-vertex", "gemini-2.5-pro"), "gemini-2.5-pro");
}

}  // namespace
}  // namespace nimbo::config
