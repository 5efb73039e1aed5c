/*
 * Runs the compatible chat-completions services through the same request builder and chunk emitter
 * as the OpenAI client, with each service's differences taken from its provider row.
 * NewChatService resolves the key and address from its arguments, environment variables or the
 * row's defaults. It then applies the row's settings (models, usage chunk, tools, reasoning echo,
 * Responses routing) through setters, and every per-service factory goes through it. CreateMessage
 * and StreamMessage consult OverResponses only when the row allows the Responses API. The stream
 * tracks one open tool call at a time and hands it on when a different call begins or the stream
 * ends.
 */
#include "internal/provider/openai_compatible.h"

#include "internal/config/providers.h"
#include "internal/provider/routing.h"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"

namespace nimbo::provider {

namespace {

// A null name and an unset variable both give an empty string, which callers treat as absent.
std::string Env(const char* name) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  return v != nullptr ? std::string(v) : std::string();
}

// kNone, and any value the switch does not name, give both flags off.
ReasoningEcho EchoOf(config::ReasoningEcho echo) {
  switch (echo) {
    case config::ReasoningEcho::kTextWithToolCalls:
      return {.text_with_tool_calls = true};
    case config::ReasoningEcho::kDetails:
      return {.details = true};
    case config::ReasoningEcho::kNone:
      break;
  }
  return {};
}

// Builds the generic provider through NewChatService and hands it to T's constructor, so each
// named service type gets the setup driven by its row.
template <typename T>
std::unique_ptr<T> Service(std::string_view name, std::string api_key, std::string base_url) {
  return std::make_unique<T>(NewChatService(name, std::move(api_key), std::move(base_url)));
}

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
  // When the row does not allow the Responses API, every request stays on chat completions,
  // whatever the model name says.
  if (responsesAPI_ && OverResponses(client_, req.Model)) {
    return ResponsesOf(client_, name_).Create(ctx, req);
  }
  const std::string what = name_ + " API error";
  auto creq = BuildChatRequest(req, false, dialect());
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
  auto creq = BuildChatRequest(req, true, dialect());
  if (!creq) return FailWrap(name_ + " stream error", creq.error());
  // Whether to ask for a usage chunk comes from the row. If no chunk brings counts, Stop carries
  // none.
  creq->IncludeUsage = streamUsage_;

  ChatChunkEmitter out(callback);
  // Unlike the OpenAI client's table keyed by index, only one call is open at a time. current
  // holds its id and name, and args gathers its argument text until another call begins or the
  // stream ends.
  std::optional<ChatToolCall> current;
  std::string args;  // of the current call
  // current is cleared before sending, so a call is never handed on twice. An unnamed call is
  // dropped. A call whose args are empty or not an object still gets {} as input.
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
      // Example: fragments {id "", name "f"}, {args "{\"a\""}, {args ":1}"} open one call with a
      // generated id and gather {"a":1}. A fragment with a new id first hands on the open call.
      if (names_first) {
        current = f;
        current->ID = generateToolCallID();
        args.clear();
      } else if (!f.ID.empty() && (!current || f.ID != current->ID)) {
        if (auto st = hand_on_current(); !st) return Fail(st.error());
        current = f;
        args.clear();
      }
      // Every fragment's text is appended, including that of the fragment that began the call.
      // Text arriving with no call open goes into args, and the next call that begins clears it.
      args += f.Function.Arguments;
    }
    return StreamControl::kContinue;
  };

  auto res = client_.CreateChatCompletionStream(ctx, *creq, handler);
  if (!res && res.error().stage == ChatStreamError::Stage::kOpen && responsesAPI_ &&
      ResponsesOnly(client_.BaseURL(), req.Model)) {
    return ResponsesOf(client_, name_).Stream(ctx, req, callback);
  }
  // No finish reason stops the reading early here, so any failure after the stream opened fails
  // the whole stream.
  if (!res) return Fail(StreamFailure(res.error(), name_));
  if (auto st = out.CloseText(); !st) return st;
  // The call still open at the end is handed on only here, after the whole body has been read.
  if (auto st = hand_on_current(); !st) return st;
  return out.Stop();
}

// The row for name must exist. An explicit key wins; otherwise, when the row allows it, the first
// non-empty variable in key_vars supplies one. An explicit base URL also wins, then the row's
// address variable, then row.base_url. To that default, "/accounts/<id>" is added when the account
// variable is set, and then row.path: base "X", account "7" and path "/v1" give "X/accounts/7/v1".
std::unique_ptr<OpenAICompatibleProvider> NewChatService(std::string_view name, std::string api_key,
                                                         std::string base_url) {
  const config::ProviderRow& row = *config::FindProvider(name);
  if (api_key.empty() && row.key_from_env) {
    for (const char* var : row.key_vars) {
      if (api_key.empty()) api_key = Env(var);
    }
  }
  if (base_url.empty()) base_url = Env(row.address_var);
  if (base_url.empty()) {
    base_url = std::string(row.base_url);
    if (std::string account = Env(row.account_var); !account.empty()) {
      base_url += "/accounts/" + account;
    }
    base_url += row.path;
  }
  auto generic =
      NewOpenAICompatibleProvider(std::string(name), std::move(api_key), std::move(base_url));
  // These setters run only here, so a provider built directly with NewOpenAICompatibleProvider
  // keeps the class's own defaults for them.
  generic->SetModels(config::ModelsOf(name));
  generic->SetStreamUsage(row.asks_usage);
  generic->SetTakesTools(row.takes_tools);
  generic->SetReasoningEcho(EchoOf(row.reasoning_echo));
  generic->SetResponsesAPI(row.responses_api);
  return generic;
}

std::unique_ptr<AzureOpenAIProvider> NewAzureOpenAIProvider(std::string api_key,
                                                            std::string endpoint) {
  // The endpoint plays the part of the base URL. When it is empty, it comes from the azure row's
  // address variable or its default.
  return Service<AzureOpenAIProvider>("azure", std::move(api_key), std::move(endpoint));
}

std::unique_ptr<CerebrasProvider> NewCerebrasProvider(std::string api_key, std::string base_url) {
  return Service<CerebrasProvider>("cerebras", std::move(api_key), std::move(base_url));
}

std::unique_ptr<CloudflareWorkersAIProvider> NewCloudflareWorkersAIProvider(std::string api_key,
                                                                            std::string base_url) {
  return Service<CloudflareWorkersAIProvider>("cloudflare-workers-ai", std::move(api_key),
                                              std::move(base_url));
}

std::unique_ptr<CohereProvider> NewCohereProvider(std::string api_key, std::string base_url) {
  return Service<CohereProvider>("cohere", std::move(api_key), std::move(base_url));
}

std::unique_ptr<DeepInfraProvider> NewDeepInfraProvider(std::string api_key, std::string base_url) {
  return Service<DeepInfraProvider>("deepinfra", std::move(api_key), std::move(base_url));
}

std::unique_ptr<DeepSeekProvider> NewDeepSeekProvider(std::string api_key, std::string base_url) {
  return Service<DeepSeekProvider>("deepseek", std::move(api_key), std::move(base_url));
}

std::unique_ptr<GitLabProvider> NewGitLabProvider(std::string api_key, std::string base_url) {
  return Service<GitLabProvider>("gitlab", std::move(api_key), std::move(base_url));
}

std::unique_ptr<GroqProvider> NewGroqProvider(std::string api_key, std::string base_url) {
  return Service<GroqProvider>("groq", std::move(api_key), std::move(base_url));
}

std::unique_ptr<MistralProvider> NewMistralProvider(std::string api_key, std::string base_url) {
  return Service<MistralProvider>("mistral", std::move(api_key), std::move(base_url));
}

std::unique_ptr<OpenRouterProvider> NewOpenRouterProvider(std::string api_key,
                                                          std::string base_url) {
  return Service<OpenRouterProvider>("openrouter", std::move(api_key), std::move(base_url));
}

std::unique_ptr<PerplexityProvider> NewPerplexityProvider(std::string api_key,
                                                          std::string base_url) {
  return Service<PerplexityProvider>("perplexity", std::move(api_key), std::move(base_url));
}

std::unique_ptr<ReplicateProvider> NewReplicateProvider(std::string api_key, std::string base_url) {
  return Service<ReplicateProvider>("replicate", std::move(api_key), std::move(base_url));
}

std::unique_ptr<TogetherProvider> NewTogetherProvider(std::string api_key, std::string base_url) {
  return Service<TogetherProvider>("together", std::move(api_key), std::move(base_url));
}

std::unique_ptr<XAIProvider> NewXAIProvider(std::string api_key, std::string base_url) {
  return Service<XAIProvider>("xai", std::move(api_key), std::move(base_url));
}

}  // namespace nimbo::provider
