// The service-neutral face of every model service.
//
// The prompt engine builds a MessageRequest per model call and hands it to a
// Provider; it gets back either a whole MessageResponse (CreateMessage) or a
// stream of StreamChunk values (StreamMessage). The chunk vocabulary is the
// Anthropic Messages event vocabulary whatever the service speaks:
//
//   message_start                      reply head and token counts
//   content_block_start                opens one block (text or tool_use)
//     content_block_delta *            text_delta / input_json_delta pieces
//   content_block_stop                 completes the block
//   message_delta *                    later token counts, if any
//   message_stop                       last; may carry the final counts
//
// StreamAssembler is the one consumer of that vocabulary; the engine and the
// client tests rebuild replies with it, so every client is held to the same
// reading of its stream.
//
//   StreamAssembler a({.on_text = [&](std::string_view t) { Show(t); }});
//   Status st = provider.StreamMessage(ctx, req, a.Callback());
//   if (st) Use(a.Response());
//
// Records are plain values. A chunk lives for one callback; consumers copy
// what they keep.
//
// Adding a model service: a Provider whose constructor takes the base URL
// (tests point it at testing::ScriptedServer). It sends through
// platform::HttpClient and reads every reply through ReadReply (reply.h),
// keeping only its framing (a BodyReader; LineReader for server-sent
// events) and the mapping of its events onto the chunks above; a stream
// that stops before the service's end marker fails with IncompleteStream.
// The reply's stop reason is the service's, mapped onto StopReason's words
// where one fits (its own word, lowercased, otherwise: KindOfStop sorts
// them) and carried on message_delta/message_stop, which the assembler
// keeps; a tool call whose arguments did not come whole is InputBroken. A
// failed reply goes back with WithRetryAdvice (reply.h), so the retry rule
// hears the service's Retry-After.
// Then its row in the provider table (config/providers.h: name, key
// variables, address, client kind, default model, prices of a model the
// model table does not price, usage and reasoning-echo dialect), its
// constructor in CreateProvider (provider.cc), a Credentials field
// (config/auth.h) for its stored key and the login menu (config/login.cc).
// Its models are lines of the model table (config/models.cc): a model is
// one line with the services that list it, its API, whether it reasons and
// takes a temperature, its limits and its prices; Models() returns
// config::ModelsOf(Name()), never a list of its own. Its usage fields map
// onto Usage through the readers of usage.h. A service that speaks chat
// completions needs no type of its own: a row with ClientKind::kChat is
// built by NewChatService (openai_compatible.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/kind.h"

namespace nimbo::config {
struct Config;
}  // namespace nimbo::config

namespace nimbo::provider {

using Json = platform::Json;
using OrderedJson = platform::OrderedJson;

// The type of a content block: text, a tool call, a call's result. A reply
// may carry other types ("thinking", ...): kOther keeps the service's word,
// and the engine drops such blocks.
enum class BlockType { kNone, kOther, kText, kToolUse, kToolResult };

// Who a message is from; tool results travel as kUser. The engine sends no
// kSystem message (the system prompt is MessageRequest::System); kOther
// keeps a word these lack.
enum class Role { kNone, kOther, kUser, kAssistant, kSystem };

// The kind of a stream chunk: the Anthropic Messages events above, and its
// "error" event; kOther keeps any other event's word ("ping").
enum class ChunkType {
  kNone,
  kOther,
  kMessageStart,
  kBlockStart,
  kBlockDelta,
  kBlockStop,
  kMessageDelta,
  kMessageStop,
  kError,
};

// Why a reply ended, in the words the engine knows. Every client maps its
// service's reason onto these (Anthropic's and Bedrock's already are these
// words; chat completions' "length" is kMaxTokens, Gemini's MAX_TOKENS
// too, the Responses API's incomplete "max_output_tokens" as well). A
// reason none of them fits is kOther keeping the service's own word,
// lower-cased ("safety", "recitation", "prohibited_content", "other", ...).
// The session's stored stop reasons spell these the same (a test holds
// the two tables together).
enum class StopReason {
  kNone,
  kOther,
  kEndTurn,
  kToolUse,
  kMaxTokens,
  kRefusal,
  kContentFilter,
  kContextWindow,
  kMalformedCall,
};

}  // namespace nimbo::provider

// These spellings are on the wire: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::provider::BlockType> {
  using E = nimbo::provider::BlockType;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kText, "text"}, {E::kToolUse, "tool_use"}, {E::kToolResult, "tool_result"}};
};

// These spellings are on the wire: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::provider::Role> {
  using E = nimbo::provider::Role;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kUser, "user"}, {E::kAssistant, "assistant"}, {E::kSystem, "system"}};
};

// These spellings are on the wire: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::provider::ChunkType> {
  using E = nimbo::provider::ChunkType;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kMessageStart, "message_start"},
      {E::kBlockStart, "content_block_start"},
      {E::kBlockDelta, "content_block_delta"},
      {E::kBlockStop, "content_block_stop"},
      {E::kMessageDelta, "message_delta"},
      {E::kMessageStop, "message_stop"},
      {E::kError, "error"},
  };
};

// These spellings are on the wire and in users' files: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::provider::StopReason> {
  using E = nimbo::provider::StopReason;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kEndTurn, "end_turn"},
      {E::kToolUse, "tool_use"},
      {E::kMaxTokens, "max_tokens"},
      {E::kRefusal, "refusal"},
      {E::kContentFilter, "content_filter"},
      {E::kContextWindow, "model_context_window_exceeded"},
      {E::kMalformedCall, "malformed_function_call"},
  };
};

namespace nimbo::provider {

// One typed piece of a message or reply.
struct ContentBlock {
  platform::Kind<BlockType> Type{};
  std::string Text{};
  std::string ID{};    // of a "tool_use" call
  std::string Name{};  // tool name of a "tool_use" call
  // Arguments of a "tool_use" call, a JSON object. Absent and {} differ: an
  // absent input is not sent at all.
  std::optional<Json> Input{};
  std::string ToolUseID{};        // the call a "tool_result" answers
  std::optional<Json> Content{};  // output of a "tool_result"
  bool IsError = false;           // the tool of a "tool_result" failed
  std::string Reasoning{};        // declared; no client fills it
  // Gemini's opaque "thoughtSignature" of the part this block came from (a
  // function call, or a text), to be sent back with it exactly as received:
  // Gemini 3 refuses a history whose function calls lost theirs. Empty for
  // every other service.
  std::string ThoughtSignature{};
  // Of a "tool_use" reply block: its arguments did not arrive as a JSON
  // object (cut short by the output limit, or malformed), so the call
  // must not run; Input is then {} or whatever came whole.
  bool InputBroken = false;
};

// A text block that holds nothing but Gemini's signature. Gemini may sign an
// empty text; a session carried on with another service must not send it
// there, since Anthropic's Messages API (and Bedrock's) refuse an empty text
// block, and no other service reads the signature.
inline bool OnlySignature(const ContentBlock& b) {
  return b.Type == BlockType::kText && b.Text.empty() && !b.ThoughtSignature.empty();
}

// What a reasoning model thought on the way to a reply, as its service gave
// it: the text ("reasoning_content", OpenRouter's "reasoning") and
// OpenRouter's "reasoning_details" blocks, in the order they came. Some
// services refuse a later request whose earlier replies lost theirs
// (DeepSeek's reasoner on a tool turn, Gemini 3 through OpenRouter); each
// client sends back only what its service wants.
//
// The Responses API hands its reasoning back as opaque items (with
// "encrypted_content" when asked for) that a stateless caller must send
// back, in order before the calls they led to, or the model reasons afresh
// at every step. Only the service that made them can read them: Origin
// names it, and the client sends them only where it is that service.
struct ReasoningTrace {
  std::string Text{};
  Json Details{};  // an array; null when the service sent none
  // Responses reasoning items in reply order, each {"item": the item as
  // received, "before": the call_id of the function call that followed it,
  // or "" when text or nothing did}; null when there are none.
  Json Items{};
  std::string Origin{};  // the client that made Items (ResponsesOptions::origin)

  bool empty() const {
    return Text.empty() && (Details.is_null() || Details.empty()) &&
           (Items.is_null() || Items.empty());
  }
  bool operator==(const ReasoningTrace&) const = default;
};

// A message's content is plain text, a list of blocks, or nothing.
using MessageContent = std::variant<std::monostate, std::string, std::vector<ContentBlock>>;

struct Message {
  platform::Kind<provider::Role> Role{};
  MessageContent Content{};
  ReasoningTrace Reasoning{};  // of an assistant message, when it had any
};

struct Tool {
  std::string Name{};
  std::string Description{};
  Json InputSchema = Json::object();  // JSON Schema of the arguments
};

// One model call. Clients read it and never change it.
struct MessageRequest {
  std::string Model{};
  std::vector<Message> Messages{};
  int64_t MaxTokens = 0;
  double Temperature = 0;  // 0: no setting
  double TopP = 0;         // declared; no client reads it
  std::string System{};
  std::vector<provider::Tool> Tools{};
  bool Stream = false;  // declared; streaming is chosen by calling StreamMessage
};

// Token counts of one call by the kinds a service bills (usage.h says how
// each service's figures map here). The input kinds are apart: InputTokens
// is billed at the input price and holds no cache token; OutputTokens holds
// every output token, ReasoningTokens of them the model's reasoning.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheCreateTokens = 0;
  int64_t ReasoningTokens = 0;

  int64_t TotalTokens() const { return InputTokens + OutputTokens; }
};

struct MessageResponse {
  std::string ID{};
  std::string Model{};
  platform::Kind<provider::Role> Role{};
  std::vector<ContentBlock> Content{};
  platform::Kind<provider::StopReason> StopReason{};
  provider::Usage Usage{};
  ReasoningTrace Reasoning{};
};

// What a stop reason means for the turn.
enum class StopKind {
  kFinished,       // the model is done ("end_turn", "stop_sequence", none given)
  kToolUse,        // it waits for its calls' results ("tool_use", "tool_calls")
  kLength,         // cut at the output limit
  kRefusal,        // the model declined
  kFiltered,       // the service withheld or cut it (safety, recitation, ...)
  kContextWindow,  // the context window filled up mid-answer
  kMalformedCall,  // the model's call could not be read by the service
  kOther,          // any other word of the service's
};
StopKind KindOfStop(std::string_view reason);

// Gemini's and Vertex AI's "finishReason" as a stop reason: STOP (or none)
// is kEndTurn, or kToolUse when the reply holds calls; MAX_TOKENS is
// kMaxTokens; every other word lower-cased.
platform::Kind<StopReason> GeminiStopReason(std::string_view finish_reason, bool has_calls);

// A prompt the service refused to answer at all (Gemini's
// "promptFeedback.blockReason"): never retried, since asking again gets
// the same answer. `message` is the service's explanation, if any.
nimbo::Error PromptBlocked(std::string_view reason, std::string_view message);

struct Delta {
  std::string Type{};  // "text_delta" or "input_json_delta"
  std::string Text{};
  std::string PartialJSON{};
  std::optional<Json> Input{};  // declared; not consumed
  std::string Reasoning{};      // may ride on a delta of any type
  // Reasoning blocks to keep as received (OpenRouter's
  // "reasoning_details"): an array whose elements the reply's trace
  // gathers in order; null on other deltas. Rides like Reasoning.
  Json ReasoningDetails{};
};

struct StreamChunk {
  platform::Kind<ChunkType> Type{};
  // The head of "message_start"; on "message_delta" and "message_stop",
  // only its Usage is read.
  std::optional<MessageResponse> Message{};
  int64_t Index = 0;                                     // informative only
  std::optional<provider::ContentBlock> ContentBlock{};  // of "content_block_start"
  std::optional<provider::Delta> Delta{};                // of "content_block_delta"
};

// Returning an error stops the stream; the operation then returns that error.
using StreamCallback = std::function<Status(const StreamChunk&)>;

// A model service behind one interface. Clients keep no state between calls;
// every call sends the whole conversation. Operations run on the caller's
// thread and call the callback there, never after returning.
class Provider {
 public:
  virtual ~Provider() = default;

  // The whole reply. Cancelling ctx aborts the exchange.
  virtual Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) = 0;
  // The built-in model identifiers in the client's own order.
  virtual std::vector<std::string> Models() const = 0;
  virtual std::string Name() const = 0;
  // The reply as chunks in stream order; returns when the stream has ended.
  // Error texts keep the service's status code and words ("429",
  // "overloaded", ...), which is all the engine's retry rule looks at.
  virtual Status StreamMessage(const Context& ctx, const MessageRequest& req,
                               const StreamCallback& callback) = 0;
};

// Kinds of classified failure.
using ErrorType = std::string;
inline constexpr std::string_view kErrContextOverflow = "context_overflow";
inline constexpr std::string_view kErrRateLimit = "rate_limit";
inline constexpr std::string_view kErrAuth = "auth_error";
inline constexpr std::string_view kErrNotFound = "not_found";
inline constexpr std::string_view kErrAPI = "api_error";

// A model service failure as ClassifyError (transform.h) describes it. Only
// Message leaves a client, as the error's text; the other fields are for
// inspection.
struct ClassifiedError {
  ErrorType Type{};
  std::string Message{};
  int64_t StatusCode = 0;
  bool IsRetryable = false;  // informational; the engine decides from the text
  std::chrono::nanoseconds RetryAfter{0};
  std::optional<nimbo::Error> Original{};

  const std::string& Error() const { return Message; }
  const nimbo::Error* Unwrap() const { return Original ? &*Original : nullptr; }
  // The error value a client returns: the text is Message alone, and the
  // cause's code (a cancellation, a time-out) stays findable with Is().
  nimbo::Error ToError() const;
};

// "call_" and 24 lower-case hex digits from 12 secure random bytes.
std::string generateToolCallID();

// Every client's failure for a stream that stops before its service's end
// marker ("[DONE]" or a finish reason, "message_stop", a whole reply): what
// arrived is not an answer, however much text it held. The engine retries
// it like a dropped connection.
inline constexpr std::string_view kStreamIncomplete = "stream ended before the reply was complete";
// That failure; `cause` is the transport's error when the connection broke
// rather than closed. A cancellation or a time-out is not a cut stream and
// comes back as it is.
nimbo::Error IncompleteStream(const std::optional<nimbo::Error>& cause = std::nullopt);

// Rebuilds a reply from a stream of chunks.
//
// A block position counts "content_block_start" chunks (the chunk's Index is
// not trusted); a stop completes the block at that position when there is
// one. Text deltas go to on_text as they arrive whether or not a text block
// is open; only those inside a started block are kept. Reasoning text goes
// to on_reasoning, and it and the reasoning blocks of any delta are kept in
// the reply's Reasoning, in stream order. Token counts come from "message_start";
// a "message_delta" or "message_stop" that carries a non-zero count
// replaces that count (services report the output, and some the input,
// only at the end). The stop reason is the last one a "message_delta" or
// "message_stop" carried (the service's, as its client mapped it); only a
// stream that carried none gets one at "message_stop": "tool_use" when it
// held a call, else "end_turn". A tool call whose argument pieces do not
// form a JSON object is marked InputBroken.
class StreamAssembler {
 public:
  struct Listener {
    std::function<void(std::string_view)> on_text;
    std::function<void(std::string_view)> on_reasoning;
  };

  StreamAssembler() = default;
  explicit StreamAssembler(Listener listener) : listener_(std::move(listener)) {}

  void Add(const StreamChunk& chunk);
  // A callback for StreamMessage that feeds this assembler and always
  // succeeds. The assembler must outlive the call.
  StreamCallback Callback();

  const MessageResponse& Response() const { return reply_; }
  MessageResponse TakeResponse() { return std::move(reply_); }

 private:
  Listener listener_;
  MessageResponse reply_;
  int64_t position_ = -1;
  std::string text_;
  std::string json_;
  platform::Kind<StopReason> serviceStop_;  // the last stop reason the stream carried
};

// JSON forms of the records, by their JSON keys. Encoding leaves out the
// fields marked as omitted when empty.
OrderedJson ToJson(const ContentBlock& b);
OrderedJson ToJson(const Message& m);
OrderedJson ToJson(const provider::Tool& t);
OrderedJson ToJson(const MessageRequest& r);
OrderedJson ToJson(const provider::Usage& u);
OrderedJson ToJson(const MessageResponse& r);
OrderedJson ToJson(const provider::Delta& d);
OrderedJson ToJson(const StreamChunk& c);

// Decoding by the same keys (exact key first, then ignoring ASCII case, as
// the service's events are decoded). Tolerant: a member of the wrong kind
// leaves its field empty and the rest is still read; a value that is not an
// object gives an empty record.
ContentBlock DecodeContentBlock(const Json& v);
provider::Usage DecodeUsage(const Json& v);
MessageResponse DecodeMessageResponse(const Json& v);
provider::Delta DecodeDelta(const Json& v);

// The client for a provider name (compared exactly, case and all), built
// around the key that the key lookup found for that name, sending to
// base_url when it is not empty, else to the address of the name's row of
// the provider table (config/providers.h). Every call makes a new client;
// nothing is sent. A name without a client of its own gets the generic
// chat-completions client under that name at base_url; without a base URL
// it is refused, so its key is never sent to a host the user did not name.
// "copilot" ignores the key and sends the token of the Copilot login;
// without one it fails with "failed to get GitHub token: ...". "bedrock"
// ignores the key too and signs with the AWS credentials of the
// environment.
Result<std::unique_ptr<Provider>> CreateProvider(std::string_view name, std::string key,
                                                 std::string base_url = "");
// The same with the base URL the settings give the name
// (Config::GetBaseURL): what the front ends call.
Result<std::unique_ptr<Provider>> CreateProvider(std::string_view name, std::string key,
                                                 const config::Config& cfg);

}  // namespace nimbo::provider
