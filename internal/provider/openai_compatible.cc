#include "internal/provider/openai_compatible.h"

#include "internal/config/providers.h"
#include "internal/provider/routing.h"

#include <cstdlib>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

namespace nimbo::provider {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Whether a service is asked for the usage chunk of a stream
// ("stream_options"): the services table's last column.
enum class AsksUsage { kNo, kYes };

// The service's address: the one the user named, else its row's.
std::string BaseOf(std::string_view name, std::string base_url) {
  if (!base_url.empty()) return base_url;
  const config::ProviderRow* row = config::FindProvider(name);
  return row != nullptr ? std::string(row->base_url) : std::string();
}

template <typename T>
std::unique_ptr<T> Service(std::string name, std::string api_key, std::string base_url,
                           std::span<const std::string_view> models,
                           AsksUsage asks = AsksUsage::kYes) {
  base_url = BaseOf(name, std::move(base_url));
  auto generic =
      NewOpenAICompatibleProvider(std::move(name), std::move(api_key), std::move(base_url));
  generic->SetModels(std::vector<std::string>(models.begin(), models.end()));
  generic->SetStreamUsage(asks == AsksUsage::kYes);
  if (const config::ProviderRow* row = config::FindProvider(generic->Name())) {
    generic->SetTakesTools(row->takes_tools);
  }
  return std::make_unique<T>(std::move(generic));
}

constexpr std::string_view kAzureModels[] = {
    "gpt-4",
    "gpt-4-32k",
    "gpt-4-turbo",
    "gpt-4-turbo-2024-04-09",
    "gpt-4o",
    "gpt-4o-mini",
    "gpt-35-turbo",
    "gpt-35-turbo-16k",
    "text-embedding-ada-002",
    "text-embedding-3-small",
    "text-embedding-3-large",
};

constexpr std::string_view kCerebrasModels[] = {
    "qwen-3-235b-a22b-instruct-2507",
    "gpt-oss-120b",
    "llama3.1-8b",
    "zai-glm-4.7",
};

constexpr std::string_view kCloudflareModels[] = {
    "@cf/openai/gpt-oss-120b",
    "@cf/openai/gpt-oss-20b",
    "@cf/qwen/qwq-32b",
    "@cf/qwen/qwen3-30b-a3b-fp8",
    "@cf/qwen/qwen2.5-coder-32b-instruct",
    "@cf/meta/llama-3.3-70b-instruct-fp8-fast",
    "@cf/meta/llama-4-scout-17b-16e-instruct",
    "@cf/meta/llama-3.2-11b-vision-instruct",
    "@cf/meta/llama-3.2-3b-instruct",
    "@cf/meta/llama-3.1-8b-instruct",
    "@cf/google/gemma-3-12b-it",
    "@cf/google/gemma-3-4b-it",
    "@cf/mistralai/mistral-small-3.1-24b-instruct",
    "@cf/deepseek-ai/deepseek-r1-distill-qwen-32b",
    "@cf/deepseek-ai/deepseek-math-7b-instruct",
};

constexpr std::string_view kCohereModels[] = {
    "command-r-plus",
    "command-r",
    "command",
    "command-light",
    "embed-english-v3.0",
    "embed-multilingual-v3.0",
    "embed-english-light-v3.0",
    "embed-multilingual-light-v3.0",
    "command-nightly",
    "command-light-nightly",
};

constexpr std::string_view kDeepInfraModels[] = {
    "anthropic/claude-4-opus",
    "anthropic/claude-3-7-sonnet-latest",
    "openai/gpt-oss-120b",
    "openai/gpt-oss-20b",
    "Qwen/Qwen3-Coder-480B-A35B-Instruct-Turbo",
    "Qwen/Qwen3-Coder-480B-A35B-Instruct",
    "moonshotai/Kimi-K2-Instruct",
    "moonshotai/Kimi-K2.5",
    "moonshotai/Kimi-K2-Thinking",
    "deepseek-ai/DeepSeek-R1-0528",
    "deepseek-ai/DeepSeek-V3.2",
    "MiniMaxAI/MiniMax-M2",
    "MiniMaxAI/MiniMax-M2.1",
    "zai-org/GLM-4.7-Flash",
    "zai-org/GLM-4.7",
    "zai-org/GLM-4.5",
};

constexpr std::string_view kDeepSeekModels[] = {
    "deepseek-reasoner",
    "deepseek-chat",
};

constexpr std::string_view kGitLabModels[] = {
    "duo-chat-opus-4-6",    "duo-chat-sonnet-4-5",    "duo-chat-opus-4-5",
    "duo-chat-haiku-4-5",   "duo-chat-gpt-5-2-codex", "duo-chat-gpt-5-2",
    "duo-chat-gpt-5-codex", "duo-chat-gpt-5-mini",    "duo-chat-gpt-5-1",
};

constexpr std::string_view kGroqModels[] = {
    "llama-3.3-70b-versatile",
    "llama-3.1-8b-instant",
    "llama-guard-3-8b",
    "meta-llama/llama-4-scout-17b-16e-instruct",
    "meta-llama/llama-4-maverick-17b-128e-instruct",
    "meta-llama/llama-guard-4-12b",
    "llama3-70b-8192",
    "llama3-8b-8192",
    "qwen-qwq-32b",
    "qwen/qwen3-32b",
    "deepseek-r1-distill-llama-70b",
    "mistral-saba-24b",
    "gemma2-9b-it",
    "moonshotai/kimi-k2-instruct",
    "moonshotai/kimi-k2-instruct-0905",
    "openai/gpt-oss-120b",
    "openai/gpt-oss-20b",
};

constexpr std::string_view kMistralModels[] = {
    "devstral-medium-latest",
    "devstral-medium-2507",
    "devstral-2512",
    "devstral-small-2505",
    "devstral-small-2507",
    "labs-devstral-small-2512",
    "magistral-medium-latest",
    "magistral-small",
    "mistral-large-latest",
    "mistral-large-2512",
    "mistral-large-2411",
    "mistral-medium-latest",
    "mistral-medium-2508",
    "mistral-medium-2505",
    "mistral-small-latest",
    "mistral-small-2506",
    "codestral-latest",
    "ministral-8b-latest",
    "ministral-3b-latest",
    "pixtral-large-latest",
    "pixtral-12b",
    "mistral-nemo",
    "open-mistral-7b",
    "open-mixtral-8x7b",
    "open-mixtral-8x22b",
    "mistral-embed",
};

constexpr std::string_view kOpenRouterModels[] = {
    "anthropic/claude-opus-4.6",
    "anthropic/claude-sonnet-4.5",
    "anthropic/claude-opus-4.5",
    "anthropic/claude-opus-4.1",
    "anthropic/claude-sonnet-4",
    "anthropic/claude-opus-4",
    "anthropic/claude-haiku-4.5",
    "anthropic/claude-3.7-sonnet",
    "anthropic/claude-3.5-sonnet",
    "anthropic/claude-3.5-haiku",
    "anthropic/claude-3-opus",
    "openai/gpt-5.2-codex",
    "openai/gpt-5.2",
    "openai/gpt-5.1-codex-max",
    "openai/gpt-5.1-codex",
    "openai/gpt-5.1",
    "openai/gpt-5",
    "openai/gpt-5-mini",
    "openai/gpt-4.1",
    "openai/gpt-4o",
    "openai/gpt-4o-mini",
    "openai/o3",
    "openai/o3-pro",
    "openai/o4-mini",
    "google/gemini-3-flash-preview",
    "google/gemini-3-pro-preview",
    "google/gemini-2.5-pro",
    "google/gemini-2.5-flash",
    "google/gemini-2.0-flash",
    "x-ai/grok-4",
    "x-ai/grok-4-fast",
    "x-ai/grok-3",
    "x-ai/grok-3-fast",
    "x-ai/grok-3-mini",
    "meta-llama/llama-4-maverick-17b-128e-instruct",
    "meta-llama/llama-4-scout-17b-16e-instruct",
    "meta-llama/llama-3.3-70b-instruct",
    "meta-llama/llama-3.1-405b-instruct",
    "deepseek/deepseek-r1",
    "deepseek/deepseek-chat",
    "mistralai/devstral-medium",
    "mistralai/magistral-medium",
    "mistralai/mistral-large",
    "mistralai/codestral",
    "qwen/qwen3-coder-480b",
    "qwen/qwen3-235b",
    "qwen/qwq-32b",
    "moonshotai/kimi-k2.5",
    "moonshotai/kimi-k2-instruct",
    "cohere/command-r-plus",
    "cohere/command-r",
    "perplexity/sonar-pro",
    "perplexity/sonar",
};

constexpr std::string_view kPerplexityModels[] = {
    "sonar",
    "sonar-pro",
    "sonar-reasoning",
    "llama-3.1-sonar-small-128k-online",
    "llama-3.1-sonar-large-128k-online",
    "llama-3.1-sonar-huge-128k-online",
    "llama-3.1-sonar-small-128k-chat",
    "llama-3.1-sonar-large-128k-chat",
    "llama-3.1-8b-instruct",
    "llama-3.1-70b-instruct",
};

constexpr std::string_view kReplicateModels[] = {
    "meta/llama-3.1-405b-instruct",
    "meta/llama-3.1-70b-instruct",
    "meta/llama-3.1-8b-instruct",
    "meta/llama-2-70b-chat",
    "meta/llama-2-13b-chat",
    "meta/llama-2-7b-chat",
    "mistralai/mixtral-8x7b-instruct-v0.1",
    "mistralai/mistral-7b-instruct-v0.2",
    "stability-ai/stable-diffusion",
    "stability-ai/sdxl",
    "black-forest-labs/flux-schnell",
};

constexpr std::string_view kTogetherModels[] = {
    "meta-llama/Llama-3.3-70B-Instruct-Turbo",
    "meta-llama/Llama-3.2-90B-Vision-Instruct-Turbo",
    "meta-llama/Meta-Llama-3.1-405B-Instruct-Turbo",
    "meta-llama/Meta-Llama-3.1-70B-Instruct-Turbo",
    "meta-llama/Meta-Llama-3.1-8B-Instruct-Turbo",
    "meta-llama/Llama-3.2-11B-Vision-Instruct-Turbo",
    "meta-llama/Llama-3.2-3B-Instruct-Turbo",
    "google/gemma-2-27b-it",
    "google/gemma-2-9b-it",
    "mistralai/Mixtral-8x7B-Instruct-v0.1",
    "mistralai/Mistral-7B-Instruct-v0.3",
    "Qwen/Qwen2.5-72B-Instruct-Turbo",
    "Qwen/Qwen2.5-7B-Instruct-Turbo",
    "deepseek-ai/deepseek-llm-67b-chat",
    "NousResearch/Nous-Hermes-2-Mixtral-8x7B-DPO",
    "upstage/SOLAR-10.7B-Instruct-v1.0",
    "zero-one-ai/Yi-34B-Chat",
};

constexpr std::string_view kXAIModels[] = {
    "grok-4",
    "grok-4-fast",
    "grok-4-fast-non-reasoning",
    "grok-4-1-fast",
    "grok-4-1-fast-non-reasoning",
    "grok-3",
    "grok-3-latest",
    "grok-3-fast",
    "grok-3-fast-latest",
    "grok-3-mini",
    "grok-3-mini-latest",
    "grok-3-mini-fast",
    "grok-3-mini-fast-latest",
    "grok-code-fast-1",
    "grok-2",
    "grok-2-latest",
    "grok-2-1212",
    "grok-2-vision",
    "grok-2-vision-latest",
    "grok-2-vision-1212",
    "grok-beta",
    "grok-vision-beta",
};

}  // namespace

OpenAICompatibleProvider::OpenAICompatibleProvider(std::string name, std::string api_key,
                                                   std::string base_url)
    : name_(std::move(name)), client_(api_key, std::move(base_url)), apiKey_(std::move(api_key)) {}

std::unique_ptr<OpenAICompatibleProvider> NewOpenAICompatibleProvider(std::string name,
                                                                      std::string api_key,
                                                                      std::string base_url) {
  return std::make_unique<OpenAICompatibleProvider>(std::move(name), std::move(api_key),
                                                    std::move(base_url));
}

Result<MessageResponse> OpenAICompatibleProvider::CreateMessage(const Context& ctx,
                                                                const MessageRequest& req) {
  if (responsesAPI_ && OverResponses(client_, req.Model)) {
    return ResponsesOf(client_, name_).Create(ctx, req);
  }
  const std::string what = name_ + " API error";
  auto creq = BuildChatRequest(req, false, dialect_);
  if (!creq) return FailWrap(what, creq.error());
  auto reply = client_.CreateChatCompletion(ctx, *creq);
  // An Azure deployment's name tells nothing of its model: the service's
  // answer does, once, and the client keeps it.
  if (!reply && responsesAPI_ && ResponsesOnly(client_.BaseURL(), req.Model)) {
    return ResponsesOf(client_, name_).Create(ctx, req);
  }
  if (!reply) return FailWrap(what, reply.error());
  return convertFromOpenAIResponse(*reply);
}

Status OpenAICompatibleProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                               const StreamCallback& callback) {
  if (responsesAPI_ && OverResponses(client_, req.Model)) {
    return ResponsesOf(client_, name_).Stream(ctx, req, callback);
  }
  auto creq = BuildChatRequest(req, true, dialect_);
  if (!creq) return FailWrap(name_ + " stream error", creq.error());
  creq->IncludeUsage = streamUsage_;

  ChatChunkEmitter out(callback);
  std::optional<ChatToolCall> current;
  std::string args;  // of the current call
  auto hand_on_current = [&]() -> Status {
    if (!current) return Ok();
    ChatToolCall call = std::move(*current);
    current.reset();
    if (call.Function.Name.empty()) return Ok();
    return out.ToolUse(std::move(call.ID), std::move(call.Function.Name), args,
                       /*none_as_object=*/true);
  };
  auto handler = [&](const ChatStreamChunk& chunk) -> Result<StreamControl> {
    if (chunk.Usage) out.Count(*chunk.Usage);
    if (chunk.Choices.empty()) return StreamControl::kContinue;
    const ChatStreamChoice& choice = chunk.Choices.front();
    if (auto st = out.Reasoning(choice.Delta); !st) return Fail(st.error());
    if (!choice.Delta.Content.empty()) {
      if (auto st = out.Text(choice.Delta.Content); !st) return Fail(st.error());
    }
    if (auto st = out.Refusal(choice.Delta.Refusal); !st) return Fail(st.error());
    out.Finish(choice.FinishReason);
    for (const ChatToolCall& f : choice.Delta.ToolCalls) {
      // Some services repeat the id on every fragment of a call; only a
      // different id begins another call. Some send no id at all: a
      // fragment that names a function while no call is open begins one.
      const bool names_first = f.ID.empty() && !current && !f.Function.Name.empty();
      if (names_first) {
        current = f;
        current->ID = generateToolCallID();
        args.clear();
      } else if (!f.ID.empty() && (!current || f.ID != current->ID)) {
        if (auto st = hand_on_current(); !st) return Fail(st.error());
        current = f;
        args.clear();
      }
      args += f.Function.Arguments;
    }
    return StreamControl::kContinue;
  };

  auto res = client_.CreateChatCompletionStream(ctx, *creq, handler);
  if (!res && res.error().stage == ChatStreamError::Stage::kOpen && responsesAPI_ &&
      ResponsesOnly(client_.BaseURL(), req.Model)) {
    return ResponsesOf(client_, name_).Stream(ctx, req, callback);
  }
  if (!res) return Fail(StreamFailure(res.error(), name_));
  if (auto st = out.CloseText(); !st) return st;
  if (auto st = hand_on_current(); !st) return st;
  return out.Stop();
}

std::unique_ptr<AzureOpenAIProvider> NewAzureOpenAIProvider(std::string api_key,
                                                            std::string endpoint) {
  auto p =
      Service<AzureOpenAIProvider>("azure", std::move(api_key), std::move(endpoint), kAzureModels);
  // Azure serves OpenAI's models as OpenAI does: the codex and "-pro"
  // models only through the Responses API.
  p->generic().SetResponsesAPI(true);
  return p;
}

std::unique_ptr<CerebrasProvider> NewCerebrasProvider(std::string api_key, std::string base_url) {
  return Service<CerebrasProvider>("cerebras", std::move(api_key), std::move(base_url),
                                   kCerebrasModels);
}

std::unique_ptr<CloudflareWorkersAIProvider> NewCloudflareWorkersAIProvider(std::string api_key,
                                                                            std::string base_url) {
  if (api_key.empty()) api_key = Env("CLOUDFLARE_API_TOKEN");
  std::string base = std::move(base_url);
  if (base.empty()) {
    std::string account = Env("CLOUDFLARE_ACCOUNT_ID");
    base = BaseOf("cloudflare-workers-ai", "") +
           (account.empty() ? "/ai/v1" : "/accounts/" + account + "/ai/v1");
  }
  return Service<CloudflareWorkersAIProvider>("cloudflare-workers-ai", std::move(api_key),
                                              std::move(base), kCloudflareModels);
}

// Cohere refuses "stream_options".
std::unique_ptr<CohereProvider> NewCohereProvider(std::string api_key, std::string base_url) {
  return Service<CohereProvider>("cohere", std::move(api_key), std::move(base_url), kCohereModels,
                                 AsksUsage::kNo);
}

std::unique_ptr<DeepInfraProvider> NewDeepInfraProvider(std::string api_key, std::string base_url) {
  return Service<DeepInfraProvider>("deepinfra", std::move(api_key), std::move(base_url),
                                    kDeepInfraModels);
}

// The reasoner refuses a tool turn whose calls lost their
// "reasoning_content" ("Missing reasoning_content").
std::unique_ptr<DeepSeekProvider> NewDeepSeekProvider(std::string api_key, std::string base_url) {
  auto p = Service<DeepSeekProvider>("deepseek", std::move(api_key), std::move(base_url),
                                     kDeepSeekModels);
  p->generic().SetReasoningEcho({.text_with_tool_calls = true});
  return p;
}

std::unique_ptr<GitLabProvider> NewGitLabProvider(std::string api_key, std::string base_url) {
  if (api_key.empty()) api_key = Env("GITLAB_TOKEN");
  if (api_key.empty()) api_key = Env("GITLAB_API_TOKEN");
  std::string base = std::move(base_url);
  if (base.empty()) base = Env("GITLAB_API_URL");
  return Service<GitLabProvider>("gitlab", std::move(api_key), std::move(base), kGitLabModels);
}

std::unique_ptr<GroqProvider> NewGroqProvider(std::string api_key, std::string base_url) {
  return Service<GroqProvider>("groq", std::move(api_key), std::move(base_url), kGroqModels);
}

std::unique_ptr<MistralProvider> NewMistralProvider(std::string api_key, std::string base_url) {
  return Service<MistralProvider>("mistral", std::move(api_key), std::move(base_url),
                                  kMistralModels, AsksUsage::kNo);
}

// Gemini 3 behind OpenRouter refuses a history whose calls lost the
// signatures that ride in "reasoning_details".
std::unique_ptr<OpenRouterProvider> NewOpenRouterProvider(std::string api_key,
                                                          std::string base_url) {
  auto p = Service<OpenRouterProvider>("openrouter", std::move(api_key), std::move(base_url),
                                       kOpenRouterModels);
  p->generic().SetReasoningEcho({.details = true});
  return p;
}

std::unique_ptr<PerplexityProvider> NewPerplexityProvider(std::string api_key,
                                                          std::string base_url) {
  return Service<PerplexityProvider>("perplexity", std::move(api_key), std::move(base_url),
                                     kPerplexityModels, AsksUsage::kNo);
}

std::unique_ptr<ReplicateProvider> NewReplicateProvider(std::string api_key, std::string base_url) {
  return Service<ReplicateProvider>("replicate", std::move(api_key), std::move(base_url),
                                    kReplicateModels);
}

std::unique_ptr<TogetherProvider> NewTogetherProvider(std::string api_key, std::string base_url) {
  return Service<TogetherProvider>("together", std::move(api_key), std::move(base_url),
                                   kTogetherModels);
}

std::unique_ptr<XAIProvider> NewXAIProvider(std::string api_key, std::string base_url) {
  return Service<XAIProvider>("xai", std::move(api_key), std::move(base_url), kXAIModels);
}

}  // namespace nimbo::provider
