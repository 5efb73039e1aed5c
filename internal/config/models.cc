#include "internal/config/models.h"

#include "internal/config/config.h"

namespace nimbo::config {

const std::map<std::string, ModelInfo>& DefaultModels() {
  static const std::map<std::string, ModelInfo> table = [] {
    struct Row {
      const char* provider;
      const char* id;
      const char* name;
      int context_window;
      int max_output;
      bool tools;
    };
    // openai and azure: 1047576 is deliberate, not 2^20.
    const Row rows[] = {
        {"anthropic", "claude-sonnet-4-5", "Claude Sonnet 4.5", 200000, 16384, true},
        {"openai", "gpt-5.1-codex", "GPT-5.1 Codex", 1047576, 32768, true},
        {"copilot", "claude-sonnet-4.5", "Claude Sonnet 4.5 (Copilot)", 200000, 16384, true},
        {"google", "gemini-2.5-flash", "Gemini 2.5 Flash", 1048576, 65536, true},
        {"groq", "llama-3.3-70b-versatile", "Llama 3.3 70B", 128000, 32768, true},
        {"openrouter", "anthropic/claude-sonnet-4.5", "Claude Sonnet 4.5 (OpenRouter)", 200000,
         16384, true},
        {"xai", "grok-4", "Grok 4", 131072, 16384, true},
        {"deepseek", "deepseek-chat", "DeepSeek Chat", 65536, 8192, true},
        {"mistral", "devstral-medium-latest", "Devstral Medium", 131072, 8192, true},
        {"deepinfra", "deepseek-ai/DeepSeek-V3.2", "DeepSeek V3.2", 131072, 8192, true},
        {"cerebras", "qwen-3-235b-a22b-instruct-2507", "Qwen 3 235B", 128000, 8192, true},
        {"together", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "Llama 3.3 70B (Together)",
         131072, 4096, true},
        {"cohere", "command-r-plus", "Command R+", 128000, 4096, true},
        {"perplexity", "sonar-pro", "Sonar Pro", 200000, 8192, false},
        {"azure", "gpt-5.1-codex", "GPT-5.1 Codex (Azure)", 1047576, 32768, true},
        {"bedrock", "anthropic.claude-sonnet-4-5-20250929-v1:0", "Claude Sonnet 4.5 (Bedrock)",
         200000, 16384, true},
        {"google-vertex", "gemini-2.5-flash", "Gemini 2.5 Flash (Vertex)", 1048576, 65536, true},
        {"gitlab", "duo-chat-sonnet-4-5", "Claude Sonnet 4.5 (GitLab)", 200000, 16384, true},
        {"cloudflare-workers-ai", "@cf/openai/gpt-oss-120b", "GPT-OSS 120B (CF)", 131072, 4096,
         true},
        {"replicate", "meta/meta-llama-3-70b-instruct", "Llama 3 70B (Replicate)", 8192, 4096,
         false},
        {"sambanova", "Meta-Llama-3.3-70B-Instruct", "Llama 3.3 70B (SambaNova)", 128000, 8192,
         true},
        {"fireworks", "accounts/fireworks/models/llama-v3p3-70b-instruct",
         "Llama 3.3 70B (Fireworks)", 131072, 4096, true},
        {"huggingface", "meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B (HF)", 128000, 4096,
         true},
    };
    std::map<std::string, ModelInfo> m;
    for (const Row& r : rows) {
      m[r.provider] = ModelInfo{r.id, r.name, r.provider, r.context_window, r.max_output, r.tools};
    }
    return m;
  }();
  return table;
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
  return ModelInfo{GetDefaultModel(provider_name), provider_name,         provider_name,
                   kFallbackContextWindow,         kFallbackMaxOutput, true};
}

}  // namespace nimbo::config
