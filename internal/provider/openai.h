// The OpenAI chat-completions client, registered as "openai".
//
// The engine's request becomes a chat-completions request (system prompt
// first, tool results as "tool" messages ahead of the message that held
// them, tool calls with their arguments' JSON text); replies come back as
// text and tool-use blocks. Reasoning models (the model table's word; one it
// does not know counts as one) take "max_completion_tokens" and no
// temperature.
//
// A streamed reply is handed on as one text block (opened at the first
// piece) followed by each tool call as a whole tool-use block once the
// stream has ended, since a call's arguments come in pieces keyed by the
// call's index. No "message_start" is sent; the stream asks for a usage
// chunk ("stream_options"), read on past a "stop" finish, whose counts ride
// on the closing "message_stop".
//
//   auto p = NewOpenAIProvider(key);                       // the public API
//   auto t = NewOpenAIProvider(key, srv.URL() + "/v1");    // a test server
//
// The conversions here serve the compatible services too
// (openai_compatible.h). The object holds only its key and client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat_client.h"
#include "internal/provider/provider.h"
#include "internal/provider/responses.h"

namespace nimbo::provider {

// Which reasoning of earlier replies goes back with them (ReasoningTrace).
// The services that want it refuse a tool turn without it, and others may
// refuse the unknown members, so each says what it takes.
struct ReasoningEcho {
  // "reasoning_content" on assistant messages with tool calls (DeepSeek's
  // reasoner: required within a tool turn, not wanted on plain answers).
  bool text_with_tool_calls = false;
  // "reasoning_details" on every assistant message that has them
  // (OpenRouter, which hands them to the model's own service).
  bool details = false;
};

// What a service takes beyond the protocol's common core.
struct ChatDialect {
  // The provider row and model table lines (config/models.h) a request is
  // built by: whether its model takes tools and a temperature, and how its
  // output limit is named.
  std::string_view service = "openai";
  ReasoningEcho echo{};
  // False for a service that takes no tools whatever the model (its row of
  // config/providers.h): no definitions, and earlier calls and results go
  // as text.
  bool tools = true;
};

class OpenAIProvider : public Provider {
 public:
  // An empty base URL means the OpenAI API.
  explicit OpenAIProvider(std::string api_key, std::string base_url = "");

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "openai"; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  // The wire messages: the system prompt first; a tool result goes out as a
  // "tool" message at once, ahead of the message that carried it; texts of
  // one message are joined with nothing between them. A message left with
  // neither content nor tool calls is not sent (the service refuses a user
  // message without content, which a message of tool results alone would
  // otherwise become).
  static std::vector<ChatMessage> convertMessages(const MessageRequest& req) {
    return convertMessages(req, ReasoningEcho{});
  }
  static std::vector<ChatMessage> convertMessages(const MessageRequest& req, ReasoningEcho echo);
  static std::vector<ChatTool> convertTools(const std::vector<Tool>& tools);
  // "stop" becomes "end_turn", "tool_calls" "tool_use"; others pass through.
  static MessageResponse convertResponse(const ChatCompletionResponse& reply);

  const ChatCompletionsClient& client() const { return client_; }

 private:
  ChatCompletionsClient client_;
  std::string apiKey_;
};

std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string api_key, std::string base_url = "");

// Shared by the OpenAI client and the compatible services.

// The wire messages for a model that takes no tools: tool calls and results
// become text of the message that held them, and no "tool" message is sent.
std::vector<ChatMessage> ToolsAsText(const MessageRequest& req);
// The Responses API client at a chat client's address with its key.
ResponsesClient ResponsesOf(const ChatCompletionsClient& client, std::string name);
// A reasoning model, by the model table (config/models.h), or one served
// only through the Responses API (UsesResponsesAPI): it takes
// max_completion_tokens and no temperature.
bool IsReasoningModel(std::string_view model);
// Whether a request for `model` goes to the Responses API at the client's
// address: by its name, or because chat completions there said so.
bool OverResponses(const ChatCompletionsClient& client, std::string_view model);
// The whole chat-completions request for one call. Fails only for a
// temperature that single precision cannot hold.
Result<ChatCompletionRequest> BuildChatRequest(const MessageRequest& req, bool stream,
                                               ChatDialect dialect = {});
// A reply as the engine's record. With tool_calls_as_tool_use the finish
// reason "tool_calls" becomes "tool_use"; the rest as ChatStopReason says.
// A refusal is the answer's text; a call whose arguments do not parse is
// marked InputBroken.
MessageResponse ConvertChatResponse(const ChatCompletionResponse& reply,
                                    bool tool_calls_as_tool_use);
// A finish reason in the engine's words: "stop" (and the compatible
// services' "eos" and "eos_token") is "end_turn", "length" "max_tokens",
// "model_length" "model_context_window_exceeded", a refusal "refusal";
// others pass through unchanged.
platform::Kind<StopReason> ChatStopReason(std::string_view finish, bool refused);
// A call's arguments as its block takes them: the object, none for an
// empty text or for text that is no object (then with InputBroken set).
ContentBlock ChatToolUse(std::string id, std::string name, std::string_view arguments);
// A failed stream as the caller returns it: "<name> stream error: ..." when
// it never opened, "stream receive error: ..." when the body went wrong, the
// callback's own error unchanged.
nimbo::Error StreamFailure(const ChatStreamError& e, std::string_view name);
// The text as a JSON object, or nullopt when it is not one.
std::optional<Json> ParseArguments(std::string_view text);

// The chunks of a chat-completions stream in the engine's vocabulary: text
// pieces inside one text block, opened at the first piece and closed before
// a tool-use block or the end; tool calls as whole tool-use blocks without
// deltas; reasoning as deltas that open no block; "message_stop" last, with the token counts when
// the service sent any (Count), and the stop reason of the last finish
// reason (ChatStopReason; "tool_use" for "tool_calls" and for a finished
// reply that made calls).
// Every chunk has index 0. Callback errors are returned as they are.
class ChatChunkEmitter {
 public:
  explicit ChatChunkEmitter(const StreamCallback& callback) : callback_(callback) {}

  Status Text(std::string_view piece);
  // A piece of a refusal: shown and kept as the answer's text.
  Status Refusal(std::string_view piece);
  Status CloseText();
  // A whole call; `arguments` is the JSON text that arrived for it (none:
  // no input, or {} with none_as_object).
  Status ToolUse(std::string id, std::string name, std::string_view arguments,
                 bool none_as_object = false);
  // A choice's finish reason; the last one seen is the reply's.
  void Finish(std::string_view reason);
  // A delta's reasoning text and blocks, as one reasoning delta; nothing
  // when the delta has neither.
  Status Reasoning(const ChatMessage& delta);
  // Counts from a chunk; the last ones seen go out with Stop.
  void Count(const ChatUsage& usage);
  Status Stop();

 private:
  const StreamCallback& callback_;
  bool textOpen_ = false;
  bool refused_ = false;
  bool called_ = false;
  std::string finish_;
  std::optional<ChatUsage> usage_;
};

}  // namespace nimbo::provider
