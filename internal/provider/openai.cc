/*
 * Translates the engine's message requests into the chat-completions wire format, and turns the
 * service's replies back into the engine's records, both whole and streamed. BuildChatRequest
 * picks convertMessages or ToolsAsText by whether both the dialect and the model take tools.
 * ConvertChatResponse or ChatChunkEmitter then turn the answer into content blocks, with a stop
 * reason from ChatStopReason. In a stream, text, refusal and reasoning go to the emitter as they
 * arrive, but tool-call fragments are gathered by index and handed on whole only after the stream
 * ends. Stop must come last, since it closes any open text block and carries the last usage
 * counts. A model served over the Responses API goes to a ResponsesClient instead, either up front
 * or after chat completions fails for it.
 */
#include "internal/provider/openai.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/strings.h"
#include "internal/provider/routing.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

// Streamed tool-call fragments are keyed by the service's index. A real
// reply holds a handful of calls; an index beyond this is a broken or
// hostile stream, not a reason to keep a table that large.
constexpr int64_t kMaxToolCallIndex = 256;

// A string result goes out as its own text, without quotes. An absent content becomes the literal
// text "null", and any other JSON value is marshalled, so a result {"n":1} becomes the text
// {"n":1}.
std::string ToolResultText(const std::optional<Json>& content) {
  if (content && content->is_string()) return content->get<std::string>();
  if (!content) return "null";
  return platform::Marshal(*content);
}

}  // namespace

// The blocks of a message become paragraphs joined by a blank line: a text "ok" and a call of f
// with {"a":1} give "ok\n\n[called f with {"a":1}]". Empty text blocks, unnamed calls and other
// block types add nothing, and a message left with no text is dropped rather than sent empty.
std::vector<ChatMessage> ToolsAsText(const MessageRequest& req) {
  std::vector<ChatMessage> out;
  if (!req.System.empty()) out.push_back(ChatMessage{.Role = "system", .Content = req.System});
  for (const Message& m : req.Messages) {
    ChatMessage msg{.Role = std::string(m.Role.Text())};
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      msg.Content = *text;
    } else if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content)) {
      std::vector<std::string> parts;
      for (const ContentBlock& b : *blocks) {
        if (b.Type == BlockType::kText && !b.Text.empty()) {
          parts.push_back(b.Text);
        } else if (b.Type == BlockType::kToolUse && !b.Name.empty()) {
          parts.push_back(fmt::format("[called {} with {}]", b.Name,
                                      b.Input ? platform::Marshal(*b.Input) : "{}"));
        } else if (b.Type == BlockType::kToolResult) {
          // A result keeps its tool-use id and a "(failed)" mark, so in text form it can still be
          // paired with the call it answers.
          parts.push_back(fmt::format("[result of {}{}]\n{}", b.ToolUseID,
                                      b.IsError ? " (failed)" : "", ToolResultText(b.Content)));
        }
      }
      msg.Content = platform::JoinStrings(parts, "\n\n");
    }
    if (msg.Content.empty()) continue;
    out.push_back(std::move(msg));
  }
  return out;
}

// FactsOf is called with no service, so only the model name decides. Any model routed to the
// Responses API counts as reasoning, whatever the table says.
bool IsReasoningModel(std::string_view model) {
  return config::FactsOf({}, model).kind.reasoning || UsesResponsesAPI(model);
}

// Empty text, text that is not JSON, and valid JSON that is not an object (an array, a number, a
// bare string) all give nullopt. ChatToolUse relies on this to tell an absent input from a broken
// one.
std::optional<Json> ParseArguments(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = platform::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

Result<ChatCompletionRequest> BuildChatRequest(const MessageRequest& req, bool stream,
                                               ChatDialect dialect) {
  ChatCompletionRequest out;
  out.Model = req.Model;
  // The facts come from the dialect's service row, so the same model name may take tools or a
  // temperature with one service and not with another.
  const config::ModelFacts facts = config::FactsOf(dialect.service, req.Model);
  // A model that takes no tools refuses their definitions and "tool"
  // messages alike: the calls and results of earlier turns go as text.
  const bool tools = dialect.tools && facts.kind.tools;
  out.Messages = tools ? OpenAIProvider::convertMessages(req, dialect.echo) : ToolsAsText(req);
  // A limit of zero or less sets neither field. A reasoning model gets the value as
  // MaxCompletionTokens, any other model as MaxTokens.
  if (req.MaxTokens > 0) {
    (facts.kind.reasoning ? out.MaxCompletionTokens : out.MaxTokens) = req.MaxTokens;
  }
  // A zero temperature counts as unset and is never sent. A value that is not finite, or one
  // beyond the float range such as 1e39, fails the whole request here, because float cannot hold
  // it.
  if (req.Temperature != 0 && facts.kind.temperature) {
    if (!std::isfinite(req.Temperature) || std::fabs(req.Temperature) > FLT_MAX) {
      return Failf("json: unsupported value: {}", req.Temperature);
    }
    out.Temperature = static_cast<float>(req.Temperature);
  }
  // Definitions are sent only under the same condition that chose convertMessages, so a request
  // never carries tool definitions beside a history that was flattened to text.
  if (tools && !req.Tools.empty()) out.Tools = OpenAIProvider::convertTools(req.Tools);
  out.Stream = stream;
  return out;
}

// Only the first choice is read. An empty Choices list gives a response with id, model and role
// but no content, stop reason or usage. Content and refusal are joined with a newline into one
// text block, placed ahead of the tool-use blocks. Calls without a name are dropped, and a call
// without an id gets a generated one.
MessageResponse ConvertChatResponse(const ChatCompletionResponse& reply,
                                    bool tool_calls_as_tool_use) {
  MessageResponse r;
  r.ID = reply.ID;
  r.Model = reply.Model;
  r.Role = Role::kAssistant;
  if (reply.Choices.empty()) return r;

  const ChatChoice& choice = reply.Choices.front();
  // A refusal is what the model said: it is the answer's text.
  std::string text = choice.Message.Content;
  if (!choice.Message.Refusal.empty()) {
    if (!text.empty()) text += "\n";
    text += choice.Message.Refusal;
  }
  if (!text.empty())
    r.Content.push_back(ContentBlock{.Type = BlockType::kText, .Text = std::move(text)});
  for (const ChatToolCall& tc : choice.Message.ToolCalls) {
    if (tc.Function.Name.empty()) continue;
    r.Content.push_back(ChatToolUse(tc.ID.empty() ? generateToolCallID() : tc.ID, tc.Function.Name,
                                    tc.Function.Arguments));
  }
  // With the flag set, "tool_calls" wins even over a refusal. Without it, ChatStopReason decides:
  // a refusal gives kRefusal, and otherwise "tool_calls" is parsed like any other reason.
  if (choice.FinishReason == "tool_calls" && tool_calls_as_tool_use) {
    r.StopReason = StopReason::kToolUse;
  } else {
    r.StopReason = ChatStopReason(choice.FinishReason, !choice.Message.Refusal.empty());
  }
  r.Usage = ChatCompletionUsage(reply.Usage);
  r.Reasoning = {.Text = choice.Message.ReasoningContent,
                 .Details = choice.Message.ReasoningDetails};
  return r;
}

platform::Kind<StopReason> ChatStopReason(std::string_view finish, bool refused) {
  // A refusal outranks every finish reason, so "stop" together with a refusal gives kRefusal.
  // Reasons not listed below, such as "content_filter", go to Kind::Parse.
  if (refused) return StopReason::kRefusal;
  // The compatible services have words of their own for a finished answer
  // (Together's "eos", Hugging Face's "eos_token") and for a full context
  // (Mistral's "model_length"): neither is an answer that ended early.
  if (finish == "stop" || finish == "eos" || finish == "eos_token") {
    return StopReason::kEndTurn;
  }
  if (finish == "length") return StopReason::kMaxTokens;
  if (finish == "model_length") return StopReason::kContextWindow;
  return platform::Kind<StopReason>::Parse(finish);
}

// InputBroken is set only when arguments arrived but did not parse to an object. For example, ""
// gives no input and no flag, while "[1]" or "{bad" give no input with the flag set.
ContentBlock ChatToolUse(std::string id, std::string name, std::string_view arguments) {
  ContentBlock b{.Type = BlockType::kToolUse, .ID = std::move(id), .Name = std::move(name)};
  if (std::optional<Json> input = ParseArguments(arguments)) {
    b.Input = std::move(*input);
  } else {
    b.InputBroken = !arguments.empty();
  }
  return b;
}

// A kHandler error came from the stream handler itself and is returned without a prefix. The other
// stages get a prefix that says where the stream failed.
nimbo::Error StreamFailure(const ChatStreamError& e, std::string_view name) {
  switch (e.stage) {
    case ChatStreamError::Stage::kOpen:
      return Wrap(fmt::format("{} stream error", name), e.error);
    case ChatStreamError::Stage::kReceive:
      return Wrap("stream receive error", e.error);
    case ChatStreamError::Stage::kHandler:
      break;
  }
  return e.error;
}

// The first piece opens a text block before its delta, and later pieces only add deltas until
// CloseText. textOpen_ is set only after the callback accepted the start chunk.
Status ChatChunkEmitter::Text(std::string_view piece) {
  if (!textOpen_) {
    if (auto st = callback_(StreamChunk{.Type = ChunkType::kBlockStart,
                                        .ContentBlock = ContentBlock{.Type = BlockType::kText}});
        !st) {
      return st;
    }
    textOpen_ = true;
  }
  return callback_(
      StreamChunk{.Type = ChunkType::kBlockDelta,
                  .Delta = provider::Delta{.Type = "text_delta", .Text = std::string(piece)}});
}

// Closing when no block is open sends nothing, so ToolUse and Stop can call this unconditionally.
// The flag is cleared before the callback runs, so a stop chunk that failed still counts as
// closed.
Status ChatChunkEmitter::CloseText() {
  if (!textOpen_) return Ok();
  textOpen_ = false;
  return callback_(StreamChunk{.Type = ChunkType::kBlockStop});
}

Status ChatChunkEmitter::Refusal(std::string_view piece) {
  // An empty piece neither marks the reply as refused nor touches the text block. Any non-empty
  // piece makes Stop report kRefusal.
  if (piece.empty()) return Ok();
  refused_ = true;
  return Text(piece);
}

Status ChatChunkEmitter::ToolUse(std::string id, std::string name, std::string_view arguments,
                                 bool none_as_object) {
  // The text block is closed first, because a tool-use block never sits inside it. called_ records
  // that a call was made, so Stop can turn a plain finish into a tool turn. The block goes out as
  // a single start chunk, with no deltas and no stop.
  if (auto st = CloseText(); !st) return st;
  called_ = true;
  ContentBlock b = ChatToolUse(std::move(id), std::move(name), arguments);
  // With none_as_object, missing or broken arguments still give an empty object as input, so ""
  // becomes {}. InputBroken keeps whatever ChatToolUse set.
  if (none_as_object && !b.Input) b.Input = Json::object();
  return callback_(StreamChunk{.Type = ChunkType::kBlockStart, .ContentBlock = std::move(b)});
}

void ChatChunkEmitter::Finish(std::string_view reason) {
  // An empty reason, which most chunks carry, leaves the earlier reason in place.
  if (!reason.empty()) finish_ = std::string(reason);
}

Status ChatChunkEmitter::Reasoning(const ChatMessage& delta) {
  // ReasoningDetails counts only when it is a JSON array. The delta is sent without opening a
  // block.
  if (delta.ReasoningContent.empty() && !delta.ReasoningDetails.is_array()) return Ok();
  return callback_(
      StreamChunk{.Type = ChunkType::kBlockDelta,
                  .Delta = provider::Delta{.Type = "reasoning_delta",
                                           .Reasoning = delta.ReasoningContent,
                                           .ReasoningDetails = delta.ReasoningDetails}});
}

void ChatChunkEmitter::Count(const ChatUsage& usage) {
  // A service may send counts on several chunks; the last figures are the
  // reply's.
  usage_ = usage;
}

// Closes any text block, then sends message_stop with an otherwise empty MessageResponse. It
// carries the usage when some chunk had counts. Example: finish_ "stop" after a ToolUse call gives
// kEndTurn from ChatStopReason, and if KindOfStop classes that as finished, the reason becomes
// kToolUse.
Status ChatChunkEmitter::Stop() {
  if (auto st = CloseText(); !st) return st;
  StreamChunk stop{.Type = ChunkType::kMessageStop, .Message = MessageResponse{}};
  if (usage_) stop.Message->Usage = ChatCompletionUsage(*usage_);
  platform::Kind<StopReason> reason = ChatStopReason(finish_, refused_);
  // Services that end a reply of calls with "stop" still wait for their
  // results; a reply that made calls and finished is a tool turn.
  const StopKind kind = KindOfStop(reason.Text());
  if (kind == StopKind::kToolUse || (called_ && kind == StopKind::kFinished)) {
    reason = StopReason::kToolUse;
  }
  stop.Message->StopReason = std::move(reason);
  return callback_(stop);
}

OpenAIProvider::OpenAIProvider(std::string api_key, std::string base_url)
    : client_(api_key, std::move(base_url)), apiKey_(std::move(api_key)) {}

std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string api_key, std::string base_url) {
  return std::make_unique<OpenAIProvider>(std::move(api_key), std::move(base_url));
}

std::vector<std::string> OpenAIProvider::Models() const { return config::ModelsOf(Name()); }

// Text blocks are concatenated with no separator. A tool-use block becomes a function tool call
// with its input marshalled, or {} for no input or JSON null. Each tool result that has an id is
// pushed straight to out as a "tool" message, so it lands before the message it came in. Reasoning
// is echoed only on assistant messages, and only as far as the echo allows.
std::vector<ChatMessage> OpenAIProvider::convertMessages(const MessageRequest& req,
                                                         ReasoningEcho echo) {
  std::vector<ChatMessage> out;
  if (!req.System.empty()) out.push_back(ChatMessage{.Role = "system", .Content = req.System});
  for (const Message& m : req.Messages) {
    ChatMessage msg{.Role = std::string(m.Role.Text())};
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      msg.Content = *text;
    } else if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content)) {
      for (const ContentBlock& b : *blocks) {
        if (b.Type == BlockType::kText) {
          msg.Content += b.Text;
        } else if (b.Type == BlockType::kToolUse && !b.Name.empty()) {
          std::string args =
              b.Input && !b.Input->is_null() ? platform::Marshal(*b.Input) : std::string("{}");
          msg.ToolCalls.push_back(ChatToolCall{
              .ID = b.ID.empty() ? generateToolCallID() : b.ID,
              .Type = "function",
              .Function = ChatFunctionCall{.Name = b.Name, .Arguments = std::move(args)}});
        } else if (b.Type == BlockType::kToolResult && !b.ToolUseID.empty()) {
          out.push_back(ChatMessage{
              .Role = "tool", .Content = ToolResultText(b.Content), .ToolCallID = b.ToolUseID});
        }
      }
    }
    if (msg.Content.empty() && msg.ToolCalls.empty()) continue;
    if (m.Role == Role::kAssistant) {
      // Reasoning text rides along only on assistant messages that carry tool calls; plain answers
      // never get it back.
      if (echo.text_with_tool_calls && !msg.ToolCalls.empty()) {
        msg.ReasoningContent = m.Reasoning.Text;
      }
      // Details go back only when they are a non-empty array.
      if (echo.details && m.Reasoning.Details.is_array() && !m.Reasoning.Details.empty()) {
        msg.ReasoningDetails = m.Reasoning.Details;
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::vector<ChatTool> OpenAIProvider::convertTools(const std::vector<Tool>& tools) {
  std::vector<ChatTool> out;
  out.reserve(tools.size());
  for (const Tool& t : tools) {
    // A copy, so the request never shares the registry's schema objects.
    out.push_back(
        ChatTool{.Name = t.Name, .Description = t.Description, .Parameters = Json(t.InputSchema)});
  }
  return out;
}

MessageResponse OpenAIProvider::convertResponse(const ChatCompletionResponse& reply) {
  return ConvertChatResponse(reply, /*tool_calls_as_tool_use=*/true);
}

ResponsesClient ResponsesOf(const ChatCompletionsClient& client, std::string name) {
  ResponsesOptions opts{.base_url = client.BaseURL(), .name = std::move(name)};
  // With an empty key, no Authorization header is added.
  if (!client.APIKey().empty())
    opts.headers.emplace_back("Authorization", "Bearer " + client.APIKey());
  return ResponsesClient(std::move(opts));
}

bool OverResponses(const ChatCompletionsClient& client, std::string_view model) {
  // ResponsesOnly can turn true after a chat-completions failure has taught the client, so the
  // same model may go to chat completions on one call and to Responses on the next.
  return UsesResponsesAPI(model) || ResponsesOnly(client.BaseURL(), model);
}

Result<MessageResponse> OpenAIProvider::CreateMessage(const Context& ctx,
                                                      const MessageRequest& req) {
  if (OverResponses(client_, req.Model)) return ResponsesOf(client_, Name()).Create(ctx, req);
  auto creq = BuildChatRequest(req, false);
  if (!creq) return FailWrap("openai API error", creq.error());
  auto reply = client_.CreateChatCompletion(ctx, *creq);
  // Chat completions said the model is served over Responses (and the
  // client remembered it): the request goes there now.
  if (!reply && ResponsesOnly(client_.BaseURL(), req.Model)) {
    return ResponsesOf(client_, Name()).Create(ctx, req);
  }
  if (!reply) return FailWrap("openai API error", reply.error());
  return convertResponse(*reply);
}

Status OpenAIProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                     const StreamCallback& callback) {
  if (OverResponses(client_, req.Model)) {
    return ResponsesOf(client_, Name()).Stream(ctx, req, callback);
  }
  auto creq = BuildChatRequest(req, true);
  if (!creq) return FailWrap("openai stream error", creq.error());
  // Usage is always requested here, which is why the handler keeps reading after "stop".
  creq->IncludeUsage = true;

  ChatChunkEmitter out(callback);
  // std::map keeps the calls in index order, so they are handed on in the order the service
  // numbered them, not in the order their first fragments arrived.
  std::map<int64_t, ChatToolCall> calls;  // by fragment index
  bool finished = false;
  // This keeps the handler's own error, so it can be reported as a receive error instead of
  // passing through StreamFailure's handler case unchanged.
  std::optional<nimbo::Error> bad_stream;
  auto handler = [&](const ChatStreamChunk& chunk) -> Result<StreamControl> {
    if (chunk.Usage) out.Count(*chunk.Usage);
    // After "stop" the reply is over; the stream is read on only for the
    // usage chunk that follows it.
    if (finished || chunk.Choices.empty()) return StreamControl::kContinue;
    const ChatStreamChoice& choice = chunk.Choices.front();
    if (auto st = out.Reasoning(choice.Delta); !st) return Fail(st.error());
    if (!choice.Delta.Content.empty()) {
      if (auto st = out.Text(choice.Delta.Content); !st) return Fail(st.error());
    }
    if (auto st = out.Refusal(choice.Delta.Refusal); !st) return Fail(st.error());
    out.Finish(choice.FinishReason);
    for (const ChatToolCall& f : choice.Delta.ToolCalls) {
      // A fragment without an index is filed under 0. Indices outside 0..255 end the stream before
      // try_emplace, so the table never holds more than 256 entries.
      int64_t key = f.Index.value_or(0);
      if (key < 0 || key >= kMaxToolCallIndex) {
        bad_stream = Errorf("tool call index {} out of range", key);
        return Fail(*bad_stream);
      }
      // The first fragment for an index is kept whole (id, name, arguments). Later fragments add
      // only their argument text, so "{\"a\"" followed by ":1}" gives {"a":1}.
      auto [it, fresh] = calls.try_emplace(key, f);
      if (!fresh) it->second.Function.Arguments += f.Function.Arguments;
    }
    if (choice.FinishReason == "stop") {
      // Calls still in the table are not handed on.
      if (auto st = out.CloseText(); !st) return Fail(st.error());
      finished = true;
    }
    return StreamControl::kContinue;
  };

  auto res = client_.CreateChatCompletionStream(ctx, *creq, handler);
  // Only a failure to open is retried over Responses, and only for a model the client now lists as
  // Responses-only. Once chunks have gone to the callback, a retry would repeat them.
  if (!res && res.error().stage == ChatStreamError::Stage::kOpen &&
      ResponsesOnly(client_.BaseURL(), req.Model)) {
    return ResponsesOf(client_, Name()).Stream(ctx, req, callback);
  }
  if (!res) {
    if (bad_stream) return FailWrap("stream receive error", *bad_stream);
    // The reply was whole at "stop"; a failure while waiting for the
    // counts costs only the counts.
    if (!finished || res.error().stage == ChatStreamError::Stage::kHandler) {
      return Fail(StreamFailure(res.error(), Name()));
    }
    return out.Stop();
  }
  if (finished) return out.Stop();

  // With no "stop" finish (for example "tool_calls", or a stream that just ended), text is closed
  // and each named call in the table is handed on whole. Calls that had no id get a generated one.
  if (auto st = out.CloseText(); !st) return st;
  for (auto& [index, call] : calls) {
    if (call.Function.Name.empty()) continue;
    std::string id = call.ID.empty() ? generateToolCallID() : call.ID;
    if (auto st = out.ToolUse(std::move(id), call.Function.Name, call.Function.Arguments); !st) {
      return st;
    }
  }
  return out.Stop();
}

}  // namespace nimbo::provider
