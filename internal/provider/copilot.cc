#include "internal/provider/copilot.h"

#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/strings.h"
#include "internal/provider/copilot_login.h"
#include "internal/provider/openai.h"
#include "internal/provider/reply.h"
#include "internal/provider/responses.h"
#include "internal/provider/routing.h"
#include "internal/provider/transform.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

using platform::Json;
using platform::JsonReader;

nimbo::Error StatusFailure(int status, std::string_view body) {
  if (status == 401) {
    return nimbo::Error(
        "Copilot authentication failed (401). Your GitHub Copilot login may have expired or "
        "been revoked; run 'nimbo auth copilot' to re-authenticate");
  }
  return Errorf("Copilot API error ({}): {}", status, body);
}

std::string ToolResultText(const std::optional<Json>& content) {
  if (!content) return "null";
  if (content->is_string()) return content->get<std::string>();
  return platform::Marshal(*content);
}

struct PendingToolCall {
  std::string ID;
  std::string Name;
  std::string Args;
  bool emitted = false;
};

// The service's event stream in the engine's vocabulary.
class StreamParser : public LineReader {
 public:
  explicit StreamParser(const StreamCallback& callback) : callback_(callback) {}

  // "[DONE]" or a finish chunk arrived: the reply is whole.
  bool complete() const { return done_ || finished_; }
  // Why the parser stopped the reading: the callback's error (see
  // CallbackFailed()) or a malformed stream. "[DONE]" stops it without one.
  const std::optional<nimbo::Error>& failure() const { return failure_; }
  bool CallbackFailed() const { return callbackFailed_; }
  // The closing chunk, with the last token counts the service sent.
  StreamChunk StopChunk() const {
    StreamChunk stop{.Type = "message_stop", .Message = MessageResponse{}};
    if (usage_) stop.Message->Usage = ChatCompletionUsage(*usage_);
    std::string reason = ChatStopReason(finish_, refused_);
    const StopKind kind = KindOfStop(reason);
    if (kind == StopKind::kToolUse || (called_ && kind == StopKind::kFinished)) {
      reason = kStopToolUse;
    }
    stop.Message->StopReason = std::move(reason);
    return stop;
  }
  Status Emit(const StreamChunk& chunk) {
    auto st = callback_(chunk);
    if (!st) callbackFailed_ = true;
    return st;
  }

 private:
  Status Line(std::string_view line) override {
    Status st = Parse(line);
    if (!st && !done_) failure_ = st.error();
    return st;
  }
  Status Parse(std::string_view line);
  Status FinishCalls();

  const StreamCallback& callback_;
  bool started_ = false;
  bool done_ = false;
  bool finished_ = false;
  bool callbackFailed_ = false;
  bool textClosed_ = false;
  bool refused_ = false;
  bool called_ = false;
  std::string finish_;
  std::string text_;
  std::vector<PendingToolCall> pending_;
  std::optional<ChatUsage> usage_;
  std::optional<nimbo::Error> failure_;
};

Status StreamParser::Parse(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  if (!line.starts_with(kPrefix)) return Ok();
  std::string_view payload = line.substr(kPrefix.size());
  if (payload == "[DONE]") {
    done_ = true;
    return Fail("done");  // stops the reading; nothing after it counts
  }
  // A line that does not decode is skipped: the service interleaves
  // keep-alives and fields this client has no use for.
  auto parsed = platform::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return Ok();
  std::string id, model;
  JsonReader head(*parsed, "ChatCompletionStreamResponse");
  head.Str("id", id);
  head.Str("model", model);
  if (!head.ok()) return Ok();
  auto chunk = DecodeChatStreamChunk(*parsed);
  if (!chunk) return Ok();

  if (!started_) {
    started_ = true;
    MessageResponse msg{.ID = id, .Model = model, .Role = "assistant"};
    if (auto st = Emit(StreamChunk{.Type = "message_start", .Message = std::move(msg)}); !st) {
      return st;
    }
  }
  // The counts come in a chunk of their own after the finish one, or on it.
  if (chunk->Usage) usage_ = chunk->Usage;
  if (chunk->Choices.empty()) return Ok();
  const ChatStreamChoice& choice = chunk->Choices.front();

  // A refusal is what the model said instead: it is the answer's text.
  const bool refusal = choice.Delta.Content.empty() && !choice.Delta.Refusal.empty();
  refused_ |= refusal;
  if (const std::string& piece = refusal ? choice.Delta.Refusal : choice.Delta.Content;
      !piece.empty()) {
    if (text_.empty()) {
      auto st = Emit(StreamChunk{
          .Type = "content_block_start", .Index = 0, .ContentBlock = ContentBlock{.Type = "text"}});
      if (!st) return st;
    }
    text_ += piece;
    auto st = Emit(StreamChunk{.Type = "content_block_delta",
                               .Index = 0,
                               .Delta = provider::Delta{.Type = "text_delta", .Text = piece}});
    if (!st) return st;
  }

  for (const ChatToolCall& tc : choice.Delta.ToolCalls) {
    const int64_t index = tc.Index.value_or(0);
    if (index < 0 || index >= kMaxCopilotToolCalls) {
      return Failf("invalid tool call index {} in the Copilot stream", index);
    }
    if (static_cast<size_t>(index) >= pending_.size()) pending_.resize(index + 1);
    PendingToolCall& call = pending_[static_cast<size_t>(index)];
    if (!tc.ID.empty()) call.ID = tc.ID;
    if (!tc.Function.Name.empty()) call.Name = tc.Function.Name;
    call.Args += tc.Function.Arguments;
  }

  // Whether "finish_reason" is there and not null; an empty string counts.
  const Json* choices = platform::FindKey(*parsed, "choices");
  const Json* finish = platform::FindKey(choices->front(), "finish_reason");
  if (finish != nullptr && !finish->is_null()) {
    if (!choice.FinishReason.empty()) finish_ = choice.FinishReason;
    return FinishCalls();
  }
  return Ok();
}

// The finish chunk closes the text and hands on the tool calls whole. Each
// is handed on once: a second finish chunk must not make the engine run the
// same calls twice.
Status StreamParser::FinishCalls() {
  finished_ = true;
  const bool had_text = !text_.empty();
  if (had_text && !textClosed_) {
    textClosed_ = true;
    if (auto st = Emit(StreamChunk{.Type = "content_block_stop", .Index = 0}); !st) return st;
  }
  for (size_t i = 0; i < pending_.size(); ++i) {
    PendingToolCall& call = pending_[i];
    if (call.Name.empty() || call.emitted) continue;
    call.emitted = true;
    if (call.ID.empty()) call.ID = generateToolCallID();
    const auto index = static_cast<int64_t>(i) + (had_text ? 1 : 0);
    called_ = true;
    ContentBlock block = ChatToolUse(call.ID, call.Name, call.Args);
    auto st = Emit(StreamChunk{
        .Type = "content_block_start", .Index = index, .ContentBlock = std::move(block)});
    if (!st) return st;
    if (st = Emit(StreamChunk{.Type = "content_block_stop", .Index = index}); !st) return st;
  }
  return Ok();
}

}  // namespace

CopilotProvider::CopilotProvider(std::string auth_token, const CopilotOptions& opts)
    : authToken_(std::move(auth_token)),
      baseURL_(platform::TrimSuffix(opts.base_url, "/")),
      idleTimeout_(opts.idle_timeout) {}

std::vector<std::string> CopilotProvider::Models() const { return config::ModelsOf(Name()); }

Json CopilotProvider::convertMessages(const std::vector<Message>& messages) {
  // Calls that some assistant message holds, anywhere in the conversation.
  std::set<std::string> known;
  for (const Message& m : messages) {
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content);
    if (m.Role != "assistant" || blocks == nullptr) continue;
    for (const ContentBlock& b : *blocks) {
      if (b.Type == "tool_use" && !b.ID.empty() && !b.Name.empty()) known.insert(b.ID);
    }
  }

  Json out = Json::array();
  for (const Message& m : messages) {
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      out.push_back(Json{{"role", m.Role}, {"content", *text}});
      continue;
    }
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content);
    if (blocks == nullptr) continue;
    std::vector<std::string> texts;
    Json calls = Json::array();
    for (const ContentBlock& b : *blocks) {
      if (b.Type == "text") {
        texts.push_back(b.Text);
      } else if (b.Type == "tool_use" && !b.Name.empty()) {
        std::string args =
            b.Input && !b.Input->is_null() ? platform::Marshal(*b.Input) : std::string("{}");
        calls.push_back(Json{{"id", b.ID.empty() ? generateToolCallID() : b.ID},
                             {"type", "function"},
                             {"function", Json{{"name", b.Name}, {"arguments", std::move(args)}}}});
      } else if (b.Type == "tool_result" && !b.ToolUseID.empty() && known.contains(b.ToolUseID)) {
        out.push_back(Json{{"role", "tool"},
                           {"content", ToolResultText(b.Content)},
                           {"tool_call_id", b.ToolUseID}});
      }
    }
    if (texts.empty() && calls.empty()) continue;
    Json msg{{"role", m.Role}};
    msg["content"] = texts.empty() ? Json(nullptr) : Json(platform::JoinStrings(texts, "\n"));
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    out.push_back(std::move(msg));
  }
  return out;
}

Json CopilotProvider::BuildRequestBody(const MessageRequest& req, bool stream) {
  Json messages = convertMessages(NormalizeMessages(req.Messages, "copilot"));
  if (!req.System.empty()) {
    messages.insert(messages.begin(), Json{{"role", "system"}, {"content", req.System}});
  }
  Json body{{"messages", std::move(messages)}, {"model", req.Model}, {"n", 1}, {"stream", stream}};
  // Copilot's Claude models refuse "temperature" and "top_p" together
  // ("cannot both be specified"); only the temperature is sent, and none
  // to a reasoning model, which takes only its default. Those models want
  // "max_completion_tokens", as the OpenAI API does.
  const config::ModelFacts facts = config::FactsOf("copilot", req.Model);
  if (facts.kind.temperature) body["temperature"] = req.Temperature;
  if (req.MaxTokens > 0) {
    body[facts.kind.reasoning ? "max_completion_tokens" : "max_tokens"] = req.MaxTokens;
  }
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const Tool& t : req.Tools) {
      tools.push_back(Json{
          {"type", "function"},
          {"function",
           Json{{"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}}}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

Result<MessageResponse> CopilotProvider::parseOpenAIResponse(std::string_view body) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return FailWrap("failed to parse response", parsed.error());
  auto reply = DecodeChatResponse(*parsed);
  if (!reply) return FailWrap("failed to parse response", reply.error());
  if (reply->Choices.empty()) return Fail("no choices in response");
  // Only "stop" is renamed: "tool_calls" already makes the engine run them.
  return ConvertChatResponse(*reply, /*tool_calls_as_tool_use=*/false);
}

std::vector<std::pair<std::string, std::string>> CopilotHeaders(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)},
          {"User-Agent", "Nimbo/2.0"},
          {"Openai-Intent", "conversation-edits"},
          {"Editor-Version", std::string(kCopilotEditorVersion)},
          {"Copilot-Integration-Id", std::string(kCopilotIntegrationID)}};
}

platform::HttpRequest CopilotProvider::NewRequest(const MessageRequest& req, bool stream) const {
  platform::HttpRequest hr{.method = "POST", .url = baseURL_ + "/chat/completions"};
  hr.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : CopilotHeaders(authToken_)) hr.headers.push_back(std::move(h));
  Json body = BuildRequestBody(req, stream);
  if (Refused(baseURL_, req.Model, kParamTemperature)) body.erase("temperature");
  hr.body = platform::Marshal(body);
  return hr;
}

ResponsesClient CopilotProvider::Responses() const {
  return ResponsesClient(
      {.base_url = baseURL_, .headers = CopilotHeaders(authToken_), .name = "copilot"});
}

bool CopilotProvider::OverResponses(std::string_view model) const {
  return UsesResponsesAPI(model) || ResponsesOnly(baseURL_, model);
}

// What a failed chat reply says: a model served over Responses, or a
// refused temperature (true: send again without it).
bool CopilotProvider::Heard(const Reply& r, const MessageRequest& req) const {
  if (SaysResponsesOnly(r.status, r.body)) RememberResponsesOnly(baseURL_, req.Model);
  if (!config::FactsOf("copilot", req.Model).kind.temperature ||
      Refused(baseURL_, req.Model, kParamTemperature)) {
    return false;
  }
  if (!RefusedParameter(r.status, r.body, {kParamTemperature})) return false;
  RememberRefused(baseURL_, req.Model, kParamTemperature);
  return true;
}

Result<MessageResponse> CopilotProvider::CreateMessage(const Context& ctx,
                                                       const MessageRequest& req) {
  // Copilot serves the codex models only through the Responses API
  // (chat completions answers "unsupported_api_for_model").
  if (OverResponses(req.Model)) return Responses().Create(ctx, req);
  while (true) {
    Reply r = ReadReply(client_, ctx, NewRequest(req, false), {.idle_timeout = idleTimeout_});
    if (!r.responded) return FailWrap("failed to send request", r.Error());
    if (r.error) return FailWrap("failed to read response", *r.error);
    if (!r.ok()) {
      if (Heard(r, req)) continue;
      if (ResponsesOnly(baseURL_, req.Model)) return Responses().Create(ctx, req);
      return Fail(WithRetryAdvice(StatusFailure(r.status, r.body), r));
    }
    return parseOpenAIResponse(r.body);
  }
}

Status CopilotProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                      const StreamCallback& callback) {
  if (OverResponses(req.Model)) return Responses().Stream(ctx, req, callback);
  StreamParser parser(callback);
  Reply r = ReadReply(client_, ctx, NewRequest(req, true),
                      {.body = &parser, .idle_timeout = idleTimeout_});
  if (!r.responded) return FailWrap("failed to send request", r.Error());
  if (!r.ok()) {
    // A refused reply reached no callback: it may be asked again.
    if (Heard(r, req)) return StreamMessage(ctx, req, callback);
    if (ResponsesOnly(baseURL_, req.Model)) return Responses().Stream(ctx, req, callback);
    return Fail(WithRetryAdvice(StatusFailure(r.status, r.body), r));
  }

  // A stream the parser refused, or a line over the limit, is malformed:
  // not a cut one to be asked again as it was.
  const bool malformed = parser.failure() || parser.readError();
  std::optional<nimbo::Error> read_error = parser.failure()     ? parser.failure()
                                           : parser.readError() ? parser.readError()
                                                                : r.error;
  // The callback's own error ends the stream as it is, without a stop.
  if (read_error && parser.CallbackFailed()) return Fail(*read_error);
  if (!malformed && !parser.complete()) read_error = IncompleteStream(read_error);
  if (auto st = parser.Emit(parser.StopChunk()); !st) return st;
  if (read_error) return Fail(*read_error);
  return Ok();
}

Result<std::unique_ptr<CopilotProvider>> NewCopilotProvider(const CopilotOptions& opts) {
  auto token = getGitHubToken();
  if (!token) return FailWrap("failed to get GitHub token", token.error());
  return std::make_unique<CopilotProvider>(std::move(*token), opts);
}

}  // namespace nimbo::provider
