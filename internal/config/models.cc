#include "internal/config/models.h"

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/providers.h"

namespace nimbo::config {

const std::map<std::string, ModelInfo>& DefaultModels() {
  static const std::map<std::string, ModelInfo> table = [] {
    std::map<std::string, ModelInfo> m;
    for (const ProviderRow& r : Providers()) {
      m[std::string(r.name)] = ModelInfo{std::string(r.model_id),
                                         std::string(r.model_name),
                                         std::string(r.name),
                                         r.context_window,
                                         r.max_output,
                                         r.takes_tools};
    }
    return m;
  }();
  return table;
}

bool ModelTakesTools(std::string_view model) {
  for (const ProviderRow& r : Providers()) {
    if (r.model_id == model && !r.takes_tools) return false;
  }
  return true;
}

namespace {

// Output limits the services publish for models of the clients' built-in
// lists, where they are below the default max_tokens of 16384. An
// identifier is the service's own and names the same model wherever it is
// sent (OpenAI's "gpt-4" also on Azure, Gemini's models also on Vertex AI).
// Services that publish no separate output limit (Mistral, Together, xAI,
// Copilot and others) have no rows: their models keep max_tokens.
struct OutputLimit {
  std::string_view model;
  int64_t max_output;
};
constexpr OutputLimit kPublishedOutputLimits[] = {
    // Anthropic, and the same models on Bedrock and OpenRouter.
    {"claude-3-5-sonnet-20241022", 8192},
    {"claude-3-5-sonnet-20240620", 8192},
    {"claude-3-5-haiku-latest", 8192},
    {"claude-3-5-haiku-20241022", 8192},
    {"claude-3-opus-20240229", 4096},
    {"claude-3-sonnet-20240229", 4096},
    {"claude-3-haiku-20240307", 4096},
    {"anthropic.claude-3-5-sonnet-20241022-v2:0", 8192},
    {"anthropic.claude-3-5-haiku-20241022-v1:0", 8192},
    {"anthropic.claude-3-opus-20240229-v1:0", 4096},
    {"eu.anthropic.claude-3-5-sonnet-20241022-v2:0", 8192},
    {"anthropic/claude-3.5-sonnet", 8192},
    {"anthropic/claude-3.5-haiku", 8192},
    {"anthropic/claude-3-opus", 4096},
    // OpenAI and Azure OpenAI.
    {"gpt-4o-2024-05-13", 4096},
    {"gpt-4-turbo", 4096},
    {"gpt-4-turbo-2024-04-09", 4096},
    {"gpt-4", 8192},
    {"gpt-3.5-turbo", 4096},
    {"gpt-35-turbo", 4096},
    // Gemini and Vertex AI, and on OpenRouter.
    {"gemini-2.0-flash", 8192},
    {"gemini-2.0-flash-lite", 8192},
    {"gemini-1.5-pro", 8192},
    {"gemini-1.5-flash", 8192},
    {"gemini-1.5-flash-8b", 8192},
    {"google/gemini-2.0-flash", 8192},
    // Groq.
    {"meta-llama/llama-4-scout-17b-16e-instruct", 8192},
    {"meta-llama/llama-4-maverick-17b-128e-instruct", 8192},
    {"meta-llama/llama-guard-4-12b", 1024},
    {"llama3-70b-8192", 8192},
    {"llama3-8b-8192", 8192},
    {"gemma2-9b-it", 8192},
    // Cohere ("4k"), and on OpenRouter.
    {"command-r-plus", 4096},
    {"command-r", 4096},
    {"command", 4096},
    {"command-light", 4096},
    {"command-nightly", 4096},
    {"command-light-nightly", 4096},
    {"cohere/command-r-plus", 4096},
    {"cohere/command-r", 4096},
};

}  // namespace

int64_t KnownMaxOutput(std::string_view model) {
  int64_t limit = 0;
  auto lower = [&](int64_t v) {
    if (v > 0 && (limit == 0 || v < limit)) limit = v;
  };
  for (const auto& [provider, info] : DefaultModels()) {
    if (info.id == model) lower(info.max_output);
  }
  for (const OutputLimit& row : kPublishedOutputLimits) {
    if (row.model == model) lower(row.max_output);
  }
  return limit;
}

int64_t OutputTokensFor(std::string_view model, int64_t max_tokens) {
  const int64_t limit = KnownMaxOutput(model);
  return limit > 0 && max_tokens > limit ? limit : max_tokens;
}

platform::OrderedJson ToJSON(const ModelInfo& m) {
  platform::OrderedJson o = platform::OrderedJson::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["provider"] = m.provider;
  o["context_window"] = m.context_window;
  o["max_output"] = m.max_output;
  o["supports_tools"] = m.supports_tools;
  return o;
}

std::string Config::GetDefaultModel(const std::string& provider_name) const {
  if (!model.empty()) return model;
  const auto& table = DefaultModels();
  if (auto it = table.find(provider_name); it != table.end()) return it->second.id;
  return kFallbackModel;
}

ModelInfo Config::GetModelInfo(const std::string& provider_name) const {
  const auto& table = DefaultModels();
  if (auto it = table.find(provider_name); it != table.end()) return it->second;
  return ModelInfo{GetDefaultModel(provider_name), provider_name,      provider_name,
                   kFallbackContextWindow,         kFallbackMaxOutput, true};
}

}  // namespace nimbo::config
