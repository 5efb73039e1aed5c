// The services that speak the OpenAI chat-completions protocol at their own
// address, and the generic client that every other provider name gets.
//
// OpenAICompatibleProvider converts requests exactly as the OpenAI client
// does (openai.h) and differs in what it hands back:
//   - error texts carry its name ("groq API error: ...");
//   - a one-shot finish reason other than "stop" passes through unchanged
//     ("tool_calls" stays "tool_calls", which still runs the calls);
//   - a stream is read to its end whatever finish reasons it carries;
//   - streamed tool calls are assembled in stream order: a fragment with a
//     new identifier begins a new call and hands on the previous one, so
//     each call reaches the callback as soon as the next one begins; a
//     fragment that names a function while no call is open begins one even
//     without an identifier (it gets a generated one);
//   - a stream asks for the usage chunk unless the service is known to
//     refuse the option (Mistral, Perplexity and Cohere; the first two send
//     their counts unasked);
//     counts of any chunk ride on the closing "message_stop".
//
// Each named service (AzureOpenAIProvider ... XAIProvider) is a thin type
// over one generic client built from the service's row of the provider
// table (config/providers.h: its address unless a base URL is passed,
// whether it is asked for the usage chunk, the reasoning it wants back,
// whether it takes tools, the variables its constructor reads) and the
// lines of the model table that list it (config/models.h). The GitLab and
// Cloudflare constructors read their environment variables when called.
//
//   auto p = NewGroqProvider(key);
//   auto g = NewOpenAICompatibleProvider("sambanova", key, "");  // the OpenAI API
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/provider/chat_client.h"
#include "internal/provider/openai.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {

class OpenAICompatibleProvider : public Provider {
 public:
  // An empty base URL means the OpenAI API. The model list starts empty.
  OpenAICompatibleProvider(std::string name, std::string api_key, std::string base_url);

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override { return models_; }
  std::string Name() const override { return name_; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  void SetModels(std::vector<std::string> models) { models_ = std::move(models); }
  // Whether a stream asks for the usage chunk ("stream_options"); on by
  // default. Counts that a service sends unasked are read either way.
  void SetStreamUsage(bool ask) { streamUsage_ = ask; }
  bool StreamUsage() const { return streamUsage_; }
  // Whether the models that OpenAI serves only through its Responses API
  // (UsesResponsesAPI) are sent there; off by default (Azure turns it on).
  void SetResponsesAPI(bool on) { responsesAPI_ = on; }
  // What reasoning of earlier replies is sent back with them; none by
  // default (DeepSeek and OpenRouter set theirs).
  void SetReasoningEcho(ReasoningEcho echo) { dialect_.echo = echo; }
  // Whether the service takes tools at all; the named services take their
  // row's word, others do.
  void SetTakesTools(bool takes) { dialect_.tools = takes; }

  // The dialect a request is built with: the service's own, under its name.
  ChatDialect dialect() const {
    ChatDialect d = dialect_;
    d.service = name_;
    return d;
  }

  static std::vector<ChatMessage> convertToOpenAIMessages(const MessageRequest& req) {
    return OpenAIProvider::convertMessages(req);
  }
  static std::vector<ChatTool> convertToOpenAITools(const std::vector<Tool>& tools) {
    return OpenAIProvider::convertTools(tools);
  }
  // "stop" becomes "end_turn"; every other finish reason passes through.
  static MessageResponse convertFromOpenAIResponse(const ChatCompletionResponse& reply) {
    return ConvertChatResponse(reply, /*tool_calls_as_tool_use=*/false);
  }

  const ChatCompletionsClient& client() const { return client_; }

 private:
  std::string name_;
  ChatCompletionsClient client_;
  std::string apiKey_;
  std::vector<std::string> models_;
  bool streamUsage_ = true;
  bool responsesAPI_ = false;
  ChatDialect dialect_{};
};

std::unique_ptr<OpenAICompatibleProvider> NewOpenAICompatibleProvider(std::string name,
                                                                      std::string api_key,
                                                                      std::string base_url);

// The generic client of a service with a row of kind kChat in the provider
// table (config/providers.h), set up from that row: its address (base_url
// when not empty, else the row's address variable, else its base URL with
// the account and path it names), its key (the row's key variables when
// empty and the row says so), its models (the model table's lines that
// list it), whether it is asked for the usage chunk, the reasoning it
// wants back, whether it takes tools and whether it routes to the
// Responses API. The named constructors below wrap it; a row without a
// named type gets it as it is.
std::unique_ptr<OpenAICompatibleProvider> NewChatService(std::string_view name, std::string api_key,
                                                         std::string base_url);

// A named service: forwards every operation to its generic client.
class CompatibleServiceProvider : public Provider {
 public:
  explicit CompatibleServiceProvider(std::unique_ptr<OpenAICompatibleProvider> generic)
      : generic_(std::move(generic)) {}

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override {
    return generic_->CreateMessage(ctx, req);
  }
  std::vector<std::string> Models() const override { return generic_->Models(); }
  std::string Name() const override { return generic_->Name(); }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override {
    return generic_->StreamMessage(ctx, req, callback);
  }

  const OpenAICompatibleProvider& generic() const { return *generic_; }
  OpenAICompatibleProvider& generic() { return *generic_; }

 private:
  std::unique_ptr<OpenAICompatibleProvider> generic_;
};

// The named services. Inherited constructors keep the base's public access.
class AzureOpenAIProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class CerebrasProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class CloudflareWorkersAIProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class CohereProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class DeepInfraProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class DeepSeekProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class GitLabProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class GroqProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class MistralProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class OpenRouterProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class PerplexityProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class ReplicateProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class TogetherProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};
class XAIProvider final : public CompatibleServiceProvider {
  using CompatibleServiceProvider::CompatibleServiceProvider;
};

// The Azure client has no real resource unless one is named: with an empty
// endpoint it talks to its row's placeholder host (config/providers.h)
// under the reserved ".invalid" domain, which no one can register, so the
// key cannot leak anywhere.
inline constexpr std::string_view kAzurePlaceholderURL =
    "https://your-resource.openai.azure.invalid";

std::unique_ptr<AzureOpenAIProvider> NewAzureOpenAIProvider(std::string api_key,
                                                            std::string endpoint = "");
std::unique_ptr<CerebrasProvider> NewCerebrasProvider(std::string api_key,
                                                      std::string base_url = "");
// Base path with CLOUDFLARE_ACCOUNT_ID when set; an empty key falls back to
// CLOUDFLARE_API_TOKEN.
std::unique_ptr<CloudflareWorkersAIProvider> NewCloudflareWorkersAIProvider(
    std::string api_key, std::string base_url = "");
std::unique_ptr<CohereProvider> NewCohereProvider(std::string api_key, std::string base_url = "");
std::unique_ptr<DeepInfraProvider> NewDeepInfraProvider(std::string api_key,
                                                        std::string base_url = "");
std::unique_ptr<DeepSeekProvider> NewDeepSeekProvider(std::string api_key,
                                                      std::string base_url = "");
// GITLAB_API_URL, when set, is the whole base URL; an empty key falls back
// to GITLAB_TOKEN, then GITLAB_API_TOKEN.
std::unique_ptr<GitLabProvider> NewGitLabProvider(std::string api_key, std::string base_url = "");
std::unique_ptr<GroqProvider> NewGroqProvider(std::string api_key, std::string base_url = "");
std::unique_ptr<MistralProvider> NewMistralProvider(std::string api_key, std::string base_url = "");
std::unique_ptr<OpenRouterProvider> NewOpenRouterProvider(std::string api_key,
                                                          std::string base_url = "");
std::unique_ptr<PerplexityProvider> NewPerplexityProvider(std::string api_key,
                                                          std::string base_url = "");
std::unique_ptr<ReplicateProvider> NewReplicateProvider(std::string api_key,
                                                        std::string base_url = "");
std::unique_ptr<TogetherProvider> NewTogetherProvider(std::string api_key,
                                                      std::string base_url = "");
std::unique_ptr<XAIProvider> NewXAIProvider(std::string api_key, std::string base_url = "");

}  // namespace nimbo::provider
