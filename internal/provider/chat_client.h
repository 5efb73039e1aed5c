// A client of the OpenAI chat-completions protocol, shared by the OpenAI
// client and every service that speaks the same protocol at its own address.
//
// POST <base>/chat/completions with a bearer key; the reply is one JSON
// object, or with "stream": true a server-sent-event body of "data:" lines
// closed by "data: [DONE]".
//
//   ChatCompletionsClient c(key);                          // the OpenAI API
//   ChatCompletionsClient t(key, srv.URL() + "/v1");       // a test server
//   auto r = c.CreateChatCompletion(ctx, req);
//   auto s = c.CreateChatCompletionStream(ctx, req, [&](const ChatStreamChunk& ch)
//       -> Result<StreamControl> { ...; return StreamControl::kContinue; });
//
// Error texts carry the reply's status code ("error, status code: 429, ..."),
// which is what the engine's retry rule looks for. The HTTP client has no
// time-out: only the caller's context ends a hung call. The object holds no
// mutable state; calls may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/provider/reply.h"

namespace nimbo::provider {

inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
// Non-data lines a stream may send before its next data line.
inline constexpr size_t kDefaultEmptyMessagesLimit = 300;

struct ChatFunctionCall {
  std::string Name{};
  std::string Arguments{};  // the arguments' JSON text, possibly a piece of it
};

struct ChatToolCall {
  std::optional<int64_t> Index{};  // streamed fragments only; may be missing
  std::string ID{};
  std::string Type{};
  ChatFunctionCall Function{};
};

struct ChatMessage {
  std::string Role{};
  std::string Content{};
  std::vector<ChatToolCall> ToolCalls{};
  std::string ToolCallID{};
  // The reasoning of an assistant message: read from "reasoning_content"
  // (DeepSeek and most services), else "reasoning" (OpenRouter); sent as
  // "reasoning_content" when set.
  std::string ReasoningContent{};
  // "reasoning_details" (OpenRouter), an array kept as it came; null when
  // absent, and then not sent.
  platform::Json ReasoningDetails{};
  // "refusal": the model's words when it declined, in place of content
  // (read only; never sent).
  std::string Refusal{};
};

struct ChatTool {
  std::string Name{};
  std::string Description{};
  platform::Json Parameters{};  // JSON Schema; null is sent as null
};

struct ChatCompletionRequest {
  std::string Model{};
  std::vector<ChatMessage> Messages{};
  int64_t MaxTokens = 0;
  int64_t MaxCompletionTokens = 0;
  // Single precision on the wire: 0.7 goes out as 0.7, the float's shortest
  // form, not as the double nearest to the float.
  float Temperature = 0;
  bool Stream = false;
  // Streams only: ask for a last chunk with the token counts
  // ("stream_options": {"include_usage": true}).
  bool IncludeUsage = false;
  std::vector<ChatTool> Tools{};
};

struct ChatChoice {
  ChatMessage Message{};
  std::string FinishReason{};
};

// The counts of a "usage" object as the service gives them; usage.h makes
// the engine's counts of them.
struct ChatUsage {
  int64_t PromptTokens = 0;      // the cached tokens among them
  int64_t CompletionTokens = 0;  // the reasoning among them (OpenAI)
  int64_t CachedTokens = 0;      // prompt_tokens_details.cached_tokens
  int64_t ReasoningTokens = 0;   // completion_tokens_details.reasoning_tokens
  int64_t TotalTokens = 0;
};

struct ChatCompletionResponse {
  std::string ID{};
  std::string Model{};
  std::vector<ChatChoice> Choices{};
  ChatUsage Usage{};
};

struct ChatStreamChoice {
  ChatMessage Delta{};  // Content and ToolCalls are read
  std::string FinishReason{};
};

struct ChatStreamChunk {
  std::vector<ChatStreamChoice> Choices{};
  // Sent by many services in a last chunk whose "choices" is empty, asked
  // for or not; absent on the other chunks (or null).
  std::optional<ChatUsage> Usage{};
};

// Whether a service at this base URL has refused "stream_options".
bool RefusedStreamOptions(std::string_view base_url);

// The request body, keys in sorted order; empty members left out but
// "model" and "messages" (and a tool message's "content", which the
// services require).
Result<std::string> MarshalChatRequest(const ChatCompletionRequest& req);
// Strict decoding by the protocol's keys (ASCII case ignored as a fallback):
// a member of the wrong kind fails.
Result<ChatCompletionResponse> DecodeChatResponse(const platform::Json& v);
Result<ChatStreamChunk> DecodeChatStreamChunk(const platform::Json& v);

// What a stream handler wants after a chunk.
enum class StreamControl { kContinue, kStop };
using ChatChunkHandler = std::function<Result<StreamControl>(const ChatStreamChunk&)>;

// Why a stream ended badly, so callers can word each case: the request was
// not made or refused (kOpen), the body went wrong (kReceive), or the
// handler returned an error, passed on unchanged (kHandler).
struct ChatStreamError {
  enum class Stage { kOpen, kReceive, kHandler };
  Stage stage = Stage::kOpen;
  nimbo::Error error{};
};

// Reads a streamed body as it arrives. Lines are trimmed; "data:" and
// optional white space introduce a chunk; "[DONE]" ends the stream. Other
// lines are collected and counted: more than `limit` of them before the next
// data line fail with "stream has sent too many empty messages". A data line
// holding {"error": ends the stream with "error, " and the service's message.
// A body that stops before "[DONE]" and before any finish reason fails with
// IncompleteStream (an error object collected on the way is reported
// instead). A last line without its line break that stops inside its JSON
// or inside "[DONE]" counts as not having come; a line that is wrong before
// its end fails with the parse error, wherever it stands.
class ChatStreamReader : public LineReader {
 public:
  enum class Outcome {
    kReading,        // more may come
    kDone,           // "[DONE]", or the handler asked to stop
    kHandlerFailed,  // error() is the handler's
    kFailed,         // error() is the receive failure
  };

  explicit ChatStreamReader(ChatChunkHandler handler, size_t limit = kDefaultEmptyMessagesLimit);

  // Feed takes body bytes in any pieces (LineReader's). Finish, at the end
  // of the body, takes a last unterminated line, then makes the
  // collected-error and completeness checks.
  bool Finish() override;

  Outcome outcome() const;
  const std::optional<nimbo::Error>& error() const;
  // "[DONE]" or a chunk with a finish reason has arrived: the reply is whole.
  bool complete() const { return complete_; }

 private:
  Status Line(std::string_view raw) override;
  Status Failed(nimbo::Error e);

  ChatChunkHandler handler_;
  size_t limit_;
  size_t empty_ = 0;
  std::string collected_;
  Outcome outcome_ = Outcome::kReading;
  std::optional<nimbo::Error> error_;
  bool complete_ = false;
};

class ChatCompletionsClient {
 public:
  // An empty base URL means the OpenAI API.
  explicit ChatCompletionsClient(std::string api_key, std::string base_url = "");

  Result<ChatCompletionResponse> CreateChatCompletion(const Context& ctx,
                                                      const ChatCompletionRequest& req) const;
  // Sends the request with "stream": true and hands each chunk to the
  // handler on this thread; returns when the stream has ended. A request
  // with IncludeUsage that the service refuses with a 400 naming
  // "stream_options" is sent once more without it, and this service (its
  // base URL) is not asked again while the process runs. Both calls drop a
  // temperature the service refuses for the model and send once more
  // (remembered, routing.h), and remember a reply that says the model is
  // served only over the Responses API (ResponsesOnly), for the caller.
  std::expected<void, ChatStreamError> CreateChatCompletionStream(
      const Context& ctx, const ChatCompletionRequest& req, const ChatChunkHandler& handler) const;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& APIKey() const { return apiKey_; }

 private:
  platform::HttpRequest NewRequest(std::string body, bool stream) const;
  // The request less what the service is known to refuse.
  ChatCompletionRequest AsSent(const ChatCompletionRequest& req) const;
  // Takes note of what a failed reply says; true when `req` was changed
  // and is worth sending again.
  bool Heard(const Reply& r, ChatCompletionRequest& req) const;

  std::string apiKey_;
  std::string baseURL_;
  size_t emptyMessagesLimit_ = kDefaultEmptyMessagesLimit;
  platform::HttpClient http_;
};

}  // namespace nimbo::provider
