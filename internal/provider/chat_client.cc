/*
 * Builds chat-completion request bodies, sends them over HTTP and decodes whole replies or
 * streamed events into typed responses. A plain call goes MarshalBody, then NewRequest and
 * ReadReply, then DecodeChatResponse. A streamed call gives the body to a ChatStreamReader: its
 * Line decodes each data event with DecodeChatStreamChunk and passes it to the handler, and Finish
 * rules on how the stream ended. Both client calls loop, sending once more after dropping a
 * parameter the service refused. Such refusals are remembered for the rest of the process, so
 * later requests to the same base URL leave them out from the start.
 */
#include "internal/provider/chat_client.h"

#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/strings.h"
#include "internal/provider/provider.h"
#include "internal/provider/routing.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

using platform::Json;
using platform::JsonKind;
using platform::JsonReader;

// Collected non-data lines are only ever decoded as an error object; a
// stream that sends keep-alive comments for hours must not grow this
// without bound.
constexpr size_t kMaxCollected = platform::kMaxLineBytes;

// Line returns this to halt the line reader; once outcome_ has left kReading, error() reports
// error_ instead, so this text only serves to stop reading.
nimbo::Error StopReading() { return nimbo::Error("stop"); }

// The function member always carries both name and arguments, even when they are empty strings.
Json ToolCallJson(const ChatToolCall& tc) {
  Json j = Json::object();
  j["id"] = tc.ID;
  j["type"] = tc.Type;
  j["function"] = Json{{"name", tc.Function.Name}, {"arguments", tc.Function.Arguments}};
  return j;
}

// Optional members are written only when set, and reasoning_details only when it is an array.
Json MessageJson(const ChatMessage& m) {
  Json j = Json::object();
  j["role"] = m.Role;
  // A tool message without "content" is refused by the services, and an
  // empty tool output is an ordinary result.
  if (!m.Content.empty() || m.Role == "tool") j["content"] = m.Content;
  if (!m.ToolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& tc : m.ToolCalls) calls.push_back(ToolCallJson(tc));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  if (!m.ReasoningContent.empty()) j["reasoning_content"] = m.ReasoningContent;
  if (m.ReasoningDetails.is_array()) j["reasoning_details"] = m.ReasoningDetails;
  return j;
}

// The float's shortest decimal form, as a double that prints the same way.
Json Float32Number(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

// Zero counts and a zero temperature are left out of the body, so setting Temperature to 0 is how
// a refused temperature is dropped. stream_options is sent only when both stream and include_usage
// are true.
Result<std::string> MarshalBody(const ChatCompletionRequest& req, bool stream,
                                bool include_usage = false) {
  // JSON has no NaN or infinity, so such a temperature fails here before anything is sent.
  if (!std::isfinite(req.Temperature)) {
    return Failf("json: unsupported value: {}", req.Temperature);
  }
  Json body = Json::object();
  body["model"] = req.Model;
  Json msgs = Json::array();
  for (const auto& m : req.Messages) msgs.push_back(MessageJson(m));
  body["messages"] = std::move(msgs);
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (req.MaxCompletionTokens != 0) body["max_completion_tokens"] = req.MaxCompletionTokens;
  if (req.Temperature != 0) body["temperature"] = Float32Number(req.Temperature);
  if (stream) body["stream"] = true;
  if (stream && include_usage) body["stream_options"] = Json{{"include_usage", true}};
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.Tools) {
      Json fn = Json::object();
      fn["name"] = t.Name;
      if (!t.Description.empty()) fn["description"] = t.Description;
      // parameters is always written, whatever its JSON value.
      fn["parameters"] = t.Parameters;
      tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  return platform::Marshal(body);
}

Status KindError(std::string_view field, const Json& v, std::string_view type) {
  return Failf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v), field, type);
}

// A null element yields a default tool call. index is assigned only when it is present, non-null
// and read without error; otherwise tc.Index keeps its default.
Result<ChatToolCall> DecodeToolCall(const Json& v) {
  ChatToolCall tc;
  if (v.is_null()) return tc;
  if (!v.is_object()) return Fail(KindError("ToolCall", v, "object").error());
  JsonReader rd(v, "ToolCall");
  if (const Json* i = platform::FindKey(v, "index"); i != nullptr && !i->is_null()) {
    int64_t index = 0;
    rd.Int("index", index);
    if (rd.ok()) tc.Index = index;
  }
  rd.Str("id", tc.ID);
  rd.Str("type", tc.Type);
  rd.Object("function", [&](const Json& f) -> Status {
    JsonReader fr(f, "FunctionCall");
    fr.Str("name", tc.Function.Name);
    fr.Str("arguments", tc.Function.Arguments);
    return fr.Status();
  });
  // Any read error, including one from the function object, fails the whole tool call.
  if (!rd.ok()) return Fail(rd.Status().error());
  return tc;
}

// Fills m in place and appends tool calls to m.ToolCalls, so it expects a fresh message. One bad
// tool-call element fails the whole message.
Status DecodeMessageInto(const Json& v, std::string_view record, ChatMessage& m) {
  JsonReader rd(v, record);
  rd.Str("role", m.Role);
  rd.Str("content", m.Content);
  rd.Str("tool_call_id", m.ToolCallID);
  rd.Object("tool_calls", [&](const Json& calls) -> Status {
    if (!calls.is_array()) return KindError(fmt::format("{}.tool_calls", record), calls, "array");
    for (const Json& e : calls) {
      auto tc = DecodeToolCall(e);
      if (!tc) return Fail(tc.error());
      m.ToolCalls.push_back(std::move(*tc));
    }
    return Ok();
  });
  // The reasoning members are kept only in the forms the services
  // document; another shape is no reason to lose the reply.
  for (std::string_view key : {"reasoning_content", "reasoning"}) {
    rd.Object(key, [&](const Json& t) -> Status {
      if (t.is_string() && m.ReasoningContent.empty()) m.ReasoningContent = t.get<std::string>();
      return Ok();
    });
  }
  rd.Object("reasoning_details", [&](const Json& d) -> Status {
    if (d.is_array()) m.ReasoningDetails = d;
    return Ok();
  });
  rd.Object("refusal", [&](const Json& t) -> Status {
    if (t.is_string()) m.Refusal = t.get<std::string>();
    return Ok();
  });
  return rd.Status();
}

// Runs fn on each element of the array member `key`, which must be an array
// of objects (null elements read as empty objects).
template <typename Fn>
void EachObject(JsonReader& rd, std::string_view record, std::string_view key, Fn&& fn) {
  rd.Object(key, [&](const Json& arr) -> Status {
    if (!arr.is_array()) return KindError(fmt::format("{}.{}", record, key), arr, "array");
    for (const Json& e : arr) {
      if (!e.is_null() && !e.is_object()) {
        return KindError(fmt::format("{}.{}", record, key), e, "object");
      }
      if (auto st = fn(e.is_null() ? Json::object() : e); !st) return st;
    }
    return Ok();
  });
}

// The message of a service error object {"error": {"message": ...}}; the
// message may also be a list of texts. nullopt when `text` is not one.
std::optional<std::string> ErrorObjectMessage(std::string_view text) {
  auto parsed = platform::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* e = platform::FindKey(*parsed, "error");
  if (e == nullptr || !e->is_object()) return std::nullopt;
  const Json* m = platform::FindKey(*e, "message");
  if (m == nullptr) return std::nullopt;
  if (m->is_string()) return m->get<std::string>();
  if (m->is_null()) return std::string();
  if (!m->is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const Json& p : *m) {
    if (!p.is_string()) return std::nullopt;
    parts.push_back(p.get<std::string>());
  }
  return platform::JoinStrings(parts, ", ");
}

// When the body holds no error object, the message says why (the JSON parse error, or that there
// is no error object) and adds the raw body.
nimbo::Error StatusError(int code, std::string_view status, std::string_view body) {
  if (auto msg = ErrorObjectMessage(body)) {
    return Errorf("error, status code: {}, status: {}, message: {}", code, status, *msg);
  }
  auto parsed = platform::ParseJSON(body);
  std::string why = parsed ? "the reply holds no error object" : parsed.error().What();
  return Errorf("error, status code: {}, status: {}, message: {}, body: {}", code, status, why,
                body);
}

// "data:" followed by optional white space; the rest is the payload.
bool DataPayload(std::string_view line, std::string_view& payload) {
  if (!line.starts_with("data:")) return false;
  line.remove_prefix(5);
  while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\r' ||
                           line[0] == '\n' || line[0] == '\f' || line[0] == '\v')) {
    line.remove_prefix(1);
  }
  payload = line;
  return true;
}

// Base URLs of services that refused "stream_options" in this process.
struct Refusals {
  platform::Mutex mu;
  std::set<std::string, std::less<>> urls GUARDED_BY(mu);
};

Refusals& TheRefusals() {
  static platform::NoDestructor<Refusals> refusals;
  return *refusals;
}

void RememberRefusal(std::string_view base_url) {
  Refusals& r = TheRefusals();
  platform::MutexLock l(r.mu);
  r.urls.emplace(base_url);
}

}  // namespace

bool RefusedStreamOptions(std::string_view base_url) {
  Refusals& r = TheRefusals();
  platform::MutexLock l(r.mu);
  return r.urls.contains(base_url);
}

// Takes the stream and usage flags from the request itself; the client calls pass their own flags
// to MarshalBody instead.
Result<std::string> MarshalChatRequest(const ChatCompletionRequest& req) {
  return MarshalBody(req, req.Stream, req.IncludeUsage);
}

// Usage is read strictly here: a malformed count fails the whole response, unlike in stream
// chunks.
Result<ChatCompletionResponse> DecodeChatResponse(const Json& v) {
  ChatCompletionResponse r;
  JsonReader rd(v, "ChatCompletionResponse");
  rd.Str("id", r.ID);
  rd.Str("model", r.Model);
  EachObject(rd, "ChatCompletionResponse", "choices", [&](const Json& c) -> Status {
    ChatChoice choice;
    JsonReader cr(c, "ChatCompletionChoice");
    cr.Str("finish_reason", choice.FinishReason);
    cr.Object("message", [&](const Json& m) -> Status {
      return DecodeMessageInto(m, "ChatCompletionMessage", choice.Message);
    });
    if (!cr.ok()) return cr.Status();
    r.Choices.push_back(std::move(choice));
    return Ok();
  });
  rd.Object("usage", [&](const Json& u) -> Status {
    JsonReader ur(u, "Usage");
    ur.Int("prompt_tokens", r.Usage.PromptTokens);
    ur.Int("completion_tokens", r.Usage.CompletionTokens);
    ReadChatUsageDetails(u, r.Usage);
    return ur.Status();
  });
  if (!rd.ok()) return Fail(rd.Status().error());
  return r;
}

// Choices are read strictly; the usage member is read afterwards and loosely, so only the choices
// can fail the chunk.
Result<ChatStreamChunk> DecodeChatStreamChunk(const Json& v) {
  ChatStreamChunk r;
  JsonReader rd(v, "ChatCompletionStreamResponse");
  EachObject(rd, "ChatCompletionStreamResponse", "choices", [&](const Json& c) -> Status {
    ChatStreamChoice choice;
    JsonReader cr(c, "ChatCompletionStreamChoice");
    cr.Str("finish_reason", choice.FinishReason);
    cr.Object("delta", [&](const Json& d) -> Status {
      return DecodeMessageInto(d, "ChatCompletionStreamChoiceDelta", choice.Delta);
    });
    if (!cr.ok()) return cr.Status();
    r.Choices.push_back(std::move(choice));
    return Ok();
  });
  if (!rd.ok()) return Fail(rd.Status().error());
  // Read loosely: a count of a kind this client does not expect costs the
  // figures, never the reply.
  if (const Json* u = platform::FindKey(v, "usage"); u != nullptr && u->is_object()) {
    ChatUsage usage;
    auto count = [&](std::string_view key, int64_t& out) {
      const Json* n = platform::FindKey(*u, key);
      if (n == nullptr || !n->is_number_integer()) return;
      // A count above INT64_MAX, such as 2^63, would wrap negative as int64_t, so it is skipped
      // and the field keeps zero.
      if (n->is_number_unsigned() && n->get<uint64_t>() > INT64_MAX) return;
      out = n->get<int64_t>();
    };
    count("prompt_tokens", usage.PromptTokens);
    count("completion_tokens", usage.CompletionTokens);
    ReadChatUsageDetails(*u, usage);
    r.Usage = usage;
  }
  return r;
}

// limit is how many non-data lines in a row are tolerated before the stream fails.
ChatStreamReader::ChatStreamReader(ChatChunkHandler handler, size_t limit)
    : handler_(std::move(handler)), limit_(limit) {}

// While still reading, an error from the underlying line reader counts as a failure.
ChatStreamReader::Outcome ChatStreamReader::outcome() const {
  if (outcome_ == Outcome::kReading && readError()) return Outcome::kFailed;
  return outcome_;
}

const std::optional<nimbo::Error>& ChatStreamReader::error() const {
  if (outcome_ == Outcome::kReading && readError()) return readError();
  return error_;
}

// Records the real error, then returns the stop signal so no further line is read.
Status ChatStreamReader::Failed(nimbo::Error e) {
  outcome_ = Outcome::kFailed;
  error_ = std::move(e);
  return Fail(StopReading());
}

// Returns false whenever Line has already settled the outcome, including after [DONE] or a handler
// stop. The error-body check comes before the completeness check, so a status-200 JSON error
// reports the service's message rather than a cut stream.
bool ChatStreamReader::Finish() {
  if (!LineReader::Finish()) return false;
  if (outcome_ != Outcome::kReading) return false;
  // Some services answer a failure with status 200 and a plain JSON error
  // body; its lines were collected as non-data lines.
  if (auto msg = ErrorObjectMessage(collected_)) {
    outcome_ = Outcome::kFailed;
    error_ = Errorf("error, {}", *msg);
    return false;
  }
  if (!complete_) {
    outcome_ = Outcome::kFailed;
    error_ = IncompleteStream();
    return false;
  }
  outcome_ = Outcome::kDone;
  return true;
}

// Lines are trimmed first. Non-data lines and data lines carrying an error object are collected
// for Finish, and only non-data lines count toward the empty-line limit.
Status ChatStreamReader::Line(std::string_view raw) {
  std::string_view line = platform::TrimSpace(raw);
  std::string_view payload;
  bool data = DataPayload(line, payload);
  // Only the exact prefix {"error": counts; a payload with a space before the colon is decoded as
  // an ordinary event.
  bool service_error = data && payload.starts_with(R"({"error":)");
  if (!data || service_error) {
    std::string_view keep = service_error ? payload : line;
    // A line is kept only if it fits whole, so collected_ never exceeds kMaxCollected.
    if (collected_.size() + keep.size() <= kMaxCollected) collected_.append(keep);
    if (service_error) {
      // The service has given up; nothing after this line can mend that, so
      // there is no point in waiting for more.
      auto msg = ErrorObjectMessage(payload);
      return Failed(Errorf("error, {}", msg ? *msg : std::string(payload)));
    }
    // The count resets at each data line, so with a limit of 3 only the fourth non-data line in a
    // row fails the stream.
    if (++empty_ > limit_) return Failed(nimbo::Error("stream has sent too many empty messages"));
    return Ok();
  }
  // [DONE] marks the stream complete and stops reading; Finish then leaves this outcome as it is.
  if (payload == "[DONE]") {
    complete_ = true;
    outcome_ = Outcome::kDone;
    return Fail(StopReading());
  }
  // A body without a length ends where the service closed the connection,
  // so its last line, lacking a line break, may stop anywhere in an event.
  // That is a cut stream, asked again, not a malformed event; it is dropped,
  // and Finish judges the stream by what came whole before it.
  if (unterminated() && std::string_view("[DONE]").starts_with(payload)) return Ok();
  empty_ = 0;
  auto parsed = platform::ParseJSON(payload);
  if (!parsed) {
    // A cut-off JSON event on the unterminated last line is dropped the same way; any other parse
    // failure ends the stream.
    if (unterminated() && platform::JsonCutShort(payload)) return Ok();
    return Failed(parsed.error());
  }
  auto chunk = DecodeChatStreamChunk(*parsed);
  if (!chunk) return Failed(chunk.error());
  // Any choice with a finish reason marks the stream complete, so a connection that closes after
  // it but before [DONE] still counts as whole.
  for (const ChatStreamChoice& c : chunk->Choices) complete_ |= !c.FinishReason.empty();
  auto ctl = handler_(*chunk);
  // A handler error is kept apart as kHandlerFailed so the caller can report it at the handler
  // stage.
  if (!ctl) {
    outcome_ = Outcome::kHandlerFailed;
    error_ = ctl.error();
    return Fail(StopReading());
  }
  // The handler asked to stop early; this is a success, not an error.
  if (*ctl == StreamControl::kStop) {
    outcome_ = Outcome::kDone;
    return Fail(StopReading());
  }
  return Ok();
}

// An empty base URL falls back to kOpenAIBaseURL.
ChatCompletionsClient::ChatCompletionsClient(std::string api_key, std::string base_url)
    : apiKey_(std::move(api_key)),
      baseURL_(base_url.empty() ? std::string(kOpenAIBaseURL) : std::move(base_url)) {}

platform::HttpRequest ChatCompletionsClient::NewRequest(std::string body, bool stream) const {
  platform::HttpRequest r;
  r.method = "POST";
  std::string_view base = baseURL_;
  while (base.ends_with('/')) base.remove_suffix(1);
  r.url = std::string(base) + "/chat/completions";
  if (!apiKey_.empty()) r.headers.emplace_back("Authorization", "Bearer " + apiKey_);
  r.headers.emplace_back("Content-Type", "application/json");
  if (stream) {
    r.headers.emplace_back("Accept", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("Connection", "keep-alive");
  } else {
    r.headers.emplace_back("Accept", "application/json");
  }
  r.body = std::move(body);
  return r;
}

// Drops the temperature up front when this base URL and model are already recorded as refusing it.
ChatCompletionRequest ChatCompletionsClient::AsSent(const ChatCompletionRequest& req) const {
  ChatCompletionRequest out = req;
  if (Refused(baseURL_, req.Model, kParamTemperature)) out.Temperature = 0;
  return out;
}

// Records a responses-only hint either way, but returns true only when it changed req. A
// temperature that is already 0 gives false, so each call retries for a temperature refusal at
// most once.
bool ChatCompletionsClient::Heard(const Reply& r, ChatCompletionRequest& req) const {
  if (SaysResponsesOnly(r.status, r.body)) RememberResponsesOnly(baseURL_, req.Model);
  if (req.Temperature == 0 || !RefusedParameter(r.status, r.body, {kParamTemperature})) {
    return false;
  }
  RememberRefused(baseURL_, req.Model, kParamTemperature);
  req.Temperature = 0;
  return true;
}

// The loop runs at most twice: after Heard zeroes the temperature, a second failure returns an
// error.
Result<ChatCompletionResponse> ChatCompletionsClient::CreateChatCompletion(
    const Context& ctx, const ChatCompletionRequest& asked) const {
  ChatCompletionRequest req = AsSent(asked);
  while (true) {
    auto body = MarshalBody(req, false);
    if (!body) return Fail(body.error());
    Reply r = ReadReply(http_, ctx, NewRequest(std::move(*body), false));
    if (r.error) return Fail(*r.error);
    // Transport errors return above; here the service answered with a failing status.
    if (!r.ok()) {
      // A refused temperature is dropped and the request sent once more.
      if (Heard(r, req)) continue;
      return Fail(WithRetryAdvice(StatusError(r.status, r.status_line, r.body), r));
    }
    auto parsed = platform::ParseJSON(r.body);
    if (!parsed) return Fail(parsed.error());
    return DecodeChatResponse(*parsed);
  }
}

// The error stage tells whether the failure came before the stream opened, while receiving, or
// from the handler. Each attempt uses a fresh reader, so its counters and collected text start
// empty.
std::expected<void, ChatStreamError> ChatCompletionsClient::CreateChatCompletionStream(
    const Context& ctx, const ChatCompletionRequest& asked, const ChatChunkHandler& handler) const {
  ChatCompletionRequest req = AsSent(asked);
  using Stage = ChatStreamError::Stage;
  auto fail = [](Stage stage, nimbo::Error e) {
    return std::unexpected(ChatStreamError{.stage = stage, .error = std::move(e)});
  };
  // stream_options is left out from the start once this base URL has refused it.
  bool ask_usage = req.IncludeUsage && !RefusedStreamOptions(baseURL_);
  while (true) {
    auto body = MarshalBody(req, true, ask_usage);
    if (!body) return fail(Stage::kOpen, body.error());

    ChatStreamReader reader(handler, emptyMessagesLimit_);
    Reply r = ReadReply(http_, ctx, NewRequest(std::move(*body), true), {.body = &reader});
    if (!r.responded) return fail(Stage::kOpen, r.Error());
    if (!r.ok()) {
      // Services that do not know the option say so by name; nothing has
      // reached the handler yet, so asking again without it is safe.
      if (ask_usage && r.status == 400 && r.body.find("stream_options") != std::string::npos) {
        RememberRefusal(baseURL_);
        ask_usage = false;
        continue;
      }
      if (Heard(r, req)) continue;
      return fail(Stage::kOpen, WithRetryAdvice(StatusError(r.status, r.status_line, r.body), r));
    }

    using Outcome = ChatStreamReader::Outcome;
    // The transport failed while the reader was still mid-stream. The error is wrapped as an
    // incomplete stream unless a finish reason had already arrived.
    if (reader.outcome() == Outcome::kReading && r.error) {
      return fail(Stage::kReceive, reader.complete() ? *r.error : IncompleteStream(*r.error));
    }
    switch (reader.outcome()) {
      case Outcome::kHandlerFailed:
        return fail(Stage::kHandler, *reader.error());
      case Outcome::kFailed:
        return fail(Stage::kReceive, *reader.error());
      // Both a stream still marked reading with no error and a finished one count as success here.
      case Outcome::kReading:
      case Outcome::kDone:
        break;
    }
    return {};
  }
}

}  // namespace nimbo::provider
