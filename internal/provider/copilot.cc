#include "internal/provider/copilot.h"

#include "internal/provider/idle_watch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/platform/lines.h"
#include "internal/platform/strings.h"
#include "internal/provider/copilot_login.h"
#include "internal/provider/openai.h"
#include "internal/provider/transform.h"

namespace nimbo::provider {

namespace {

using platform::Json;
using platform::JsonReader;

const std::vector<std::string>& ModelList() {
  static const std::vector<std::string> models = {
      "claude-opus-4.6",   "claude-sonnet-4.5", "claude-opus-4.5",
      "claude-opus-41",    "claude-sonnet-4",   "claude-haiku-4.5",
      "gpt-5.2-codex",     "gpt-5.2",           "gpt-5.1-codex-max",
      "gpt-5.1-codex",     "gpt-5.1-codex-mini", "gpt-5.1",
      "gpt-5",             "gpt-5-mini",        "gpt-4.1",
      "gpt-4o",            "grok-code-fast-1",  "gemini-3-flash-preview",
      "gemini-3-pro-preview", "gemini-2.5-pro",
  };
  return models;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}


// One HTTP exchange as the two operations need it.
struct Exchange {
  bool responded = false;  // a status line arrived
  int status = 0;
  // The whole body, unless a 200 body went to on_ok_data; any other status
  // keeps at most platform::kMaxErrorBody of it.
  std::string body;
  std::optional<nimbo::Error> error;
};

// Sends `req`; a 200 body goes to on_ok_data as it arrives when that is set
// (returning false stops reading), any other body is collected.
Exchange Send(const platform::HttpClient& client, const Context& ctx,
              std::chrono::milliseconds idle, const platform::HttpRequest& req,
              const std::function<bool(std::string_view)>& on_ok_data) {
  Exchange ex;
  platform::ErrorBody failed;
  IdleWatch watchdog(ctx, idle);
  platform::BodySink sink{
      .on_response =
          [&](const platform::HttpResponse& resp) {
            watchdog.Touch();
            ex.responded = true;
            ex.status = resp.status_code;
            return true;
          },
      .on_data =
          [&](std::string_view chunk) {
            watchdog.Touch();
            if (ex.status == 200 && on_ok_data) return on_ok_data(chunk);
            if (ex.status != 200) return failed.Append(chunk);
            ex.body.append(chunk);
            return true;
          },
  };
  auto resp = client.Do(watchdog.ctx(), req, sink);
  if (ex.status != 200) ex.body = failed.Text();
  if (!resp) {
    if (watchdog.Fired() && !ctx.Done()) {
      ex.error = nimbo::Error(
          fmt::format("timeout: the Copilot API sent nothing for {}", DurationText(idle)),
          ErrorCode::kTimeout);
    } else {
      ex.error = resp.error();
    }
  }
  return ex;
}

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

struct pendingToolCall {
  std::string ID;
  std::string Name;
  std::string Args;
  bool emitted = false;
};

// The service's event stream in the engine's vocabulary.
class StreamParser {
 public:
  explicit StreamParser(const StreamCallback& callback) : callback_(callback) {}

  // An error is the callback's (see callback_failed()) or a malformed
  // stream; either ends the reading.
  Status Line(std::string_view line);
  bool done() const { return done_; }
  // "[DONE]" or a finish chunk arrived: the reply is whole.
  bool complete() const { return done_ || finished_; }
  bool callback_failed() const { return callbackFailed_; }
  // The closing chunk, with the last token counts the service sent.
  StreamChunk StopChunk() const {
    StreamChunk stop{.Type = "message_stop"};
    if (usage_) {
      stop.Message = MessageResponse{.Usage = {.InputTokens = usage_->PromptTokens,
                                               .OutputTokens = usage_->CompletionTokens}};
    }
    return stop;
  }
  Status Emit(StreamChunk chunk) {
    auto st = callback_(chunk);
    if (!st) callbackFailed_ = true;
    return st;
  }

 private:
  Status Finish();

  const StreamCallback& callback_;
  bool started_ = false;
  bool done_ = false;
  bool finished_ = false;
  bool callbackFailed_ = false;
  bool textClosed_ = false;
  std::string text_;
  std::vector<pendingToolCall> pending_;
  std::optional<ChatUsage> usage_;
};

Status StreamParser::Line(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  // Lines after "[DONE]" that arrived in the same piece of body.
  if (done_) return Ok();
  if (!line.starts_with(kPrefix)) return Ok();
  std::string_view payload = line.substr(kPrefix.size());
  if (payload == "[DONE]") {
    done_ = true;
    return Ok();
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

  if (const std::string& piece = choice.Delta.Content; !piece.empty()) {
    if (text_.empty()) {
      auto st = Emit(StreamChunk{.Type = "content_block_start",
                                 .Index = 0,
                                 .ContentBlock = ContentBlock{.Type = "text"}});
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
    pendingToolCall& call = pending_[static_cast<size_t>(index)];
    if (!tc.ID.empty()) call.ID = tc.ID;
    if (!tc.Function.Name.empty()) call.Name = tc.Function.Name;
    call.Args += tc.Function.Arguments;
  }

  // Whether "finish_reason" is there and not null; an empty string counts.
  const Json* choices = platform::FindKey(*parsed, "choices");
  const Json* finish = platform::FindKey(choices->front(), "finish_reason");
  if (finish != nullptr && !finish->is_null()) return Finish();
  return Ok();
}

// The finish chunk closes the text and hands on the tool calls whole. Each
// is handed on once: a second finish chunk must not make the engine run the
// same calls twice.
Status StreamParser::Finish() {
  finished_ = true;
  const bool had_text = !text_.empty();
  if (had_text && !textClosed_) {
    textClosed_ = true;
    if (auto st = Emit(StreamChunk{.Type = "content_block_stop", .Index = 0}); !st) return st;
  }
  for (size_t i = 0; i < pending_.size(); ++i) {
    pendingToolCall& call = pending_[i];
    if (call.Name.empty() || call.emitted) continue;
    call.emitted = true;
    if (call.ID.empty()) call.ID = generateToolCallID();
    const auto index = static_cast<int64_t>(i) + (had_text ? 1 : 0);
    ContentBlock block{
        .Type = "tool_use", .ID = call.ID, .Name = call.Name, .Input = ParseArguments(call.Args)};
    auto st = Emit(StreamChunk{
        .Type = "content_block_start", .Index = index, .ContentBlock = std::move(block)});
    if (!st) return st;
    if (st = Emit(StreamChunk{.Type = "content_block_stop", .Index = index}); !st) return st;
  }
  return Ok();
}

}  // namespace

CopilotProvider::CopilotProvider(std::string auth_token, CopilotOptions opts)
    : authToken_(std::move(auth_token)),
      baseURL_(platform::TrimSuffix(opts.base_url, "/")),
      idleTimeout_(opts.idle_timeout) {}

std::vector<std::string> CopilotProvider::Models() const { return ModelList(); }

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
  Json body{{"messages", std::move(messages)},
            {"model", req.Model},
            {"temperature", req.Temperature},
            {"top_p", 1},
            {"n", 1},
            {"stream", stream}};
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const Tool& t : req.Tools) {
      tools.push_back(Json{{"type", "function"},
                           {"function", Json{{"name", t.Name},
                                             {"description", t.Description},
                                             {"parameters", t.InputSchema}}}});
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

platform::HttpRequest CopilotProvider::NewRequest(const MessageRequest& req, bool stream) const {
  return platform::HttpRequest{.method = "POST",
                               .url = baseURL_ + "/chat/completions",
                               .headers = {{"Content-Type", "application/json"},
                                           {"Authorization", "Bearer " + authToken_},
                                           {"User-Agent", "Nimbo/2.0"},
                                           {"Openai-Intent", "conversation-edits"}},
                               .body = platform::Marshal(BuildRequestBody(req, stream))};
}

Result<MessageResponse> CopilotProvider::CreateMessage(const Context& ctx,
                                                       const MessageRequest& req) {
  Exchange ex = Send(client_, ctx, idleTimeout_, NewRequest(req, false), nullptr);
  if (!ex.responded) return FailWrap("failed to send request", *ex.error);
  if (ex.error) return FailWrap("failed to read response", *ex.error);
  if (ex.status != 200) return Fail(StatusFailure(ex.status, ex.body));
  return parseOpenAIResponse(ex.body);
}

Status CopilotProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                      const StreamCallback& callback) {
  StreamParser parser(callback);
  std::optional<nimbo::Error> stopped;  // why the parser ended the reading
  platform::LineSplitter lines([&](std::string_view line) { return parser.Line(line); });
  auto on_data = [&](std::string_view chunk) {
    if (auto st = lines.Feed(chunk); !st) {
      stopped = st.error();
      return false;
    }
    return !parser.done();
  };

  Exchange ex = Send(client_, ctx, idleTimeout_, NewRequest(req, true), on_data);
  if (!ex.responded) return FailWrap("failed to send request", *ex.error);
  if (ex.status != 200) return Fail(StatusFailure(ex.status, ex.body));

  std::optional<nimbo::Error> read_error = stopped ? stopped : ex.error;
  bool malformed = stopped.has_value();
  if (!read_error && !parser.done()) {
    if (auto st = lines.Finish(); !st) {
      read_error = st.error();
      malformed = true;
    }
  }
  // The callback's own error ends the stream as it is, without a stop.
  if (read_error && parser.callback_failed()) return Fail(*read_error);
  if (!malformed && !parser.complete()) read_error = IncompleteStream(read_error);
  if (auto st = parser.Emit(parser.StopChunk()); !st) return st;
  if (read_error) return Fail(*read_error);
  return Ok();
}

Result<std::unique_ptr<CopilotProvider>> NewCopilotProvider(CopilotOptions opts) {
  auto token = getGitHubToken();
  if (!token) return FailWrap("failed to get GitHub token", token.error());
  return std::make_unique<CopilotProvider>(std::move(*token), std::move(opts));
}

}  // namespace nimbo::provider
