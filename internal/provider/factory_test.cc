// The whole name table of CreateProvider: which client each name gets.
// Rows whose construction reads the environment are tested beside their
// clients (copilot_test.cc, openai_compatible_test.cc, google_test.cc);
// bedrock's region is here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <typeindex>
#include <typeinfo>

#include "internal/config/models.h"
#include "internal/config/providers.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/bedrock.h"
#include "internal/provider/copilot.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.h"
#include "internal/provider/openai.h"
#include "internal/provider/openai_compatible.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {
namespace {

using nimbo::testing::ScopedEnv;
using nimbo::testing::TempDir;
using ::testing::StartsWith;

// A home with a stored Copilot login.
struct CopilotHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  CopilotHome() {
    dir.Write(".config/nimbo/copilot_oauth.json",
              R"({"access_token":"gho_stored","created_at":1700000000})");
  }
};

TEST(FactoryTest, EveryNameGetsItsClient) {
  CopilotHome home;
  struct Case {
    std::string name;
    std::type_index type;
    std::string want_name;
    size_t models;
    std::string base_url = "";
  };
  const std::vector<Case> cases = {
      {"anthropic", typeid(AnthropicProvider), "anthropic", 22},
      {"openai", typeid(OpenAIProvider), "openai", 42},
      {"copilot", typeid(CopilotProvider), "copilot", 20},
      {"google", typeid(GoogleProvider), "google", 26},
      {"google-vertex", typeid(GoogleVertexProvider), "google-vertex", 22},
      {"bedrock", typeid(BedrockProvider), "bedrock", 19},
      {"azure", typeid(AzureOpenAIProvider), "azure", 11},
      {"groq", typeid(GroqProvider), "groq", 17},
      {"openrouter", typeid(OpenRouterProvider), "openrouter", 53},
      {"mistral", typeid(MistralProvider), "mistral", 26},
      {"cohere", typeid(CohereProvider), "cohere", 10},
      {"together", typeid(TogetherProvider), "together", 17},
      {"replicate", typeid(ReplicateProvider), "replicate", 11},
      {"perplexity", typeid(PerplexityProvider), "perplexity", 10},
      {"xai", typeid(XAIProvider), "xai", 22},
      {"deepinfra", typeid(DeepInfraProvider), "deepinfra", 16},
      {"gitlab", typeid(GitLabProvider), "gitlab", 9},
      {"cloudflare-workers-ai", typeid(CloudflareWorkersAIProvider), "cloudflare-workers-ai", 15},
      {"cerebras", typeid(CerebrasProvider), "cerebras", 4},
      {"deepseek", typeid(DeepSeekProvider), "deepseek", 2},
      // Names are matched exactly: anything else is the generic client
      // under that very name, at the address the user gave it.
      {"Anthropic", typeid(OpenAICompatibleProvider), "Anthropic", 0, "https://llm.example/v1"},
      {"", typeid(OpenAICompatibleProvider), "", 0, "https://llm.example/v1"},
      {"bedrock ", typeid(OpenAICompatibleProvider), "bedrock ", 0, "https://llm.example/v1"},
  };
  for (const auto& c : cases) {
    if (!c.base_url.empty()) {
      // Without an address there is nowhere its key may go.
      auto refused = CreateProvider(c.name, "sk-test");
      ASSERT_FALSE(refused) << c.name;
      EXPECT_THAT(refused.error().What(), ::testing::HasSubstr("no client of its own"));
    }
    auto p = CreateProvider(c.name, "sk-test", c.base_url);
    ASSERT_TRUE(p) << c.name << ": " << p.error().What();
    const Provider& got = **p;
    EXPECT_EQ(std::type_index(typeid(got)), c.type) << c.name;
    EXPECT_EQ(got.Name(), c.want_name);
    EXPECT_EQ(got.Models().size(), c.models) << c.name;
  }
}

// No client keeps a model list of its own: what each lists is the model
// table's lines for its service, in the table's order, and each of those
// lines is the one the table finds for the model on that service.
TEST(FactoryTest, EveryClientListsTheModelTable) {
  CopilotHome home;
  ScopedEnv project("GOOGLE_CLOUD_PROJECT", nullptr);
  ScopedEnv gcloud("GCLOUD_PROJECT", nullptr);
  size_t clients = 0;
  for (const config::ProviderRow& row : config::Providers()) {
    if (row.client == config::ClientKind::kNone) continue;
    ++clients;
    auto p = CreateProvider(row.name, "k");
    ASSERT_TRUE(p) << row.name << ": " << p.error().What();
    const std::vector<std::string> models = (*p)->Models();
    EXPECT_FALSE(models.empty()) << row.name;
    EXPECT_EQ(models, config::ModelsOf(row.name)) << row.name;
    for (const std::string& id : models) {
      const config::ModelLine* line = config::FindModel(row.name, id);
      ASSERT_NE(line, nullptr) << row.name << " " << id;
      EXPECT_EQ(line->id, id);
      const auto bit = static_cast<size_t>(&row - config::Providers().data());
      EXPECT_TRUE((line->listed_by >> bit & 1) != 0) << row.name << " " << id;
    }
  }
  EXPECT_EQ(clients, 20u);
}

// The factory fixes no region: a cross-region profile ("eu." models) must
// go to, and be signed for, the region the user named.
TEST(FactoryTest, BedrockTakesItsRegionFromTheEnvironment) {
  struct Case {
    const char* default_region;
    const char* region;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "eu-west-1", "eu-west-1"},
      {"ap-south-1", "eu-west-1", "ap-south-1"},
      {nullptr, nullptr, "us-east-1"},
  };
  for (const Case& c : cases) {
    ScopedEnv default_region("AWS_DEFAULT_REGION", c.default_region);
    ScopedEnv region("AWS_REGION", c.region);
    auto p = CreateProvider("bedrock", "");
    ASSERT_TRUE(p);
    auto* b = dynamic_cast<const BedrockProvider*>(p->get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->region(), c.want);
    EXPECT_THAT(b->endpoint("m", false),
                StartsWith("https://bedrock-runtime." + c.want + ".amazonaws.com/"));
  }
}

}  // namespace
}  // namespace nimbo::provider
