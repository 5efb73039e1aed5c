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
