/*
 * Provides a Gemini provider that posts to Vertex AI when a cloud project is set in the
 * environment, and to the plain Gemini API base URL otherwise. NewRequest builds the body, the
 * endpoint and the auth header. CreateMessage reads the whole reply and parseResponse turns the
 * first candidate's parts into content blocks. StreamMessage feeds server-sent event lines to
 * VertexStreamReader, which forwards chunks to the callback as they arrive. After the read,
 * StreamMessage chooses between a callback error, a blocked prompt, a read failure and an
 * incomplete stream, then closes the message. Call IDs are derived from function names and kept
 * distinct within one reply.
 */
#include "internal/provider/google_vertex.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/strings.h"
#include "internal/provider/google.h"
#include "internal/provider/reply.h"
#include "internal/provider/transform.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Identifiers from the function's name, kept distinct within one reply.
class CallIDs {
 public:
  // Three calls named "read" give "call_read", "call_read_2" and "call_read_3". An unnamed call
  // gives "call_", then "call__2".
  std::string Next(const std::string& name) {
    std::string id = "call_" + name;
    for (int n = 2; used_.contains(id); ++n) id = fmt::format("call_{}_{}", name, n);
    used_.insert(id);
    return id;
  }

 private:
  // One CallIDs is used per reply or per stream, so IDs start over with each reply.
  std::set<std::string> used_;
};

// The block of a prompt the service will not answer ("promptFeedback"),
// as the error to return; nullopt when the prompt was not blocked.
std::optional<nimbo::Error> BlockedPrompt(const Json& reply) {
  // A missing, non-string or empty blockReason means not blocked, as does
  // BLOCKED_REASON_UNSPECIFIED. The message is optional and is empty when absent.
  auto f = reply.find("promptFeedback");
  if (f == reply.end() || !f->is_object()) return std::nullopt;
  auto reason = f->find("blockReason");
  if (reason == f->end() || !reason->is_string() || reason->get<std::string>().empty() ||
      *reason == "BLOCKED_REASON_UNSPECIFIED") {
    return std::nullopt;
  }
  auto message = f->find("blockReasonMessage");
  return PromptBlocked(reason->get<std::string>(), message != f->end() && message->is_string()
                                                       ? message->get<std::string>()
                                                       : std::string());
}

// The first candidate's "finishReason"; empty when there is none.
std::string FinishReasonOf(const Json& reply) {
  auto c = reply.find("candidates");
  // A non-object first candidate counts as having no finish reason.
  if (c == reply.end() || !c->is_array() || c->empty() || !c->front().is_object()) return "";
  auto f = c->front().find("finishReason");
  return f != c->front().end() && f->is_string() ? f->get<std::string>() : "";
}

// The "parts" list of the first candidate, when the reply has one.
const Json* FirstCandidateParts(const Json& reply) {
  // A wrong type at any level gives nullptr, which callers treat as a reply with no content. The
  // returned pointer is valid only while reply lives.
  auto c = reply.find("candidates");
  if (c == reply.end() || !c->is_array() || c->empty()) return nullptr;
  const Json& first = c->front();
  if (!first.is_object()) return nullptr;
  auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return nullptr;
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return nullptr;
  return &*parts;
}

// Returns nullptr when the key is missing or the value is not a string. The pointer refers into
// obj.
const std::string* StringMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Args given as an array or any other non-object give nullptr, which leaves a call's Input empty.
const Json* ObjectMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// The part's "thoughtSignature", which goes back with it as received.
std::string SignatureOf(const Json& part) {
  const std::string* sig = StringMember(part, "thoughtSignature");
  return sig != nullptr ? *sig : std::string();
}

// The signature comes from the enclosing part, not from the call object. The ID is taken from the
// name, so it is drawn after the name is set.
ContentBlock CallBlock(const Json& part, const Json& call, CallIDs& ids) {
  ContentBlock b{.Type = BlockType::kToolUse, .ThoughtSignature = SignatureOf(part)};
  if (const std::string* name = StringMember(call, "name")) b.Name = *name;
  b.ID = ids.Next(b.Name);
  if (const Json* args = ObjectMember(call, "args")) b.Input = *args;
  return b;
}

// Accepts only non-empty runs of ASCII letters, digits and hyphens. "us-central1" passes, while
// "a.b" and "a/b" fail. Length and hyphen position are not checked.
bool HostLabel(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads a streamed reply line by line as it arrives and hands each event's
// parts on as chunks, every one at index 0. A text block stays open across
// events until a call, a signed text or the end closes it: a text part that
// carries a signature is a block of its own, since the service wants it
// back as it came, not merged with the texts around it.
class VertexStreamReader : public LineReader {
 public:
  // The callback is held by reference, so the reader must not outlive it. StreamMessage keeps both
  // on its stack for the whole read.
  VertexStreamReader(const StreamCallback& callback, std::string model)
      : callback_(callback), model_(std::move(model)) {}

  // The callback's own error: returned unchanged, nothing more is sent.
  const std::optional<nimbo::Error>& callbackError() const { return callbackError_; }
  // The service refused the prompt: the stream's one event said so.
  const std::optional<nimbo::Error>& blocked() const { return blocked_; }
  // An event with a finish reason (or "[DONE]") has arrived: the reply is
  // whole.
  bool complete() const { return complete_; }

  // Closes the open text block and the message.
  Status Close() {
    // Sends message_stop even when nothing was streamed. The stop reason comes from the last
    // finish reason and whether any call was seen, and the usage comes from the last
    // usageMetadata.
    if (auto st = CloseText(); !st) return st;
    return Emit(
        StreamChunk{.Type = ChunkType::kMessageStop,
                    .Message = MessageResponse{.Model = model_,
                                               .Role = Role::kAssistant,
                                               .StopReason = GeminiStopReason(finish_, called_),
                                               .Usage = usage_}});
  }

 private:
  // A failed callback status is kept so StreamMessage can return it unchanged after the read ends.
  Status Emit(const StreamChunk& c) {
    auto st = callback_(c);
    if (!st) callbackError_ = st.error();
    return st;
  }

  // Does nothing when no text block is open, so repeated calls send at most one block stop.
  Status CloseText() {
    if (!open_) return Ok();
    open_ = false;
    return Emit(StreamChunk{.Type = ChunkType::kBlockStop});
  }

  // An unsigned text joins the open text block. A signed text closes that block, opens its own
  // carrying the signature, sends its delta and closes at once. For "a", then signed "b", then
  // "c", the chunks are start, delta a, stop; start(signed), delta b, stop; start, delta c.
  Status Text(const std::string& text, const std::string& signature) {
    if (!signature.empty()) {
      if (auto st = CloseText(); !st) return st;
    }
    if (!open_) {
      open_ = true;
      auto st = Emit(StreamChunk{
          .Type = ChunkType::kBlockStart,
          .ContentBlock = ContentBlock{.Type = BlockType::kText, .ThoughtSignature = signature}});
      if (!st) return st;
    }
    auto st = Emit(StreamChunk{.Type = ChunkType::kBlockDelta,
                               .Delta = provider::Delta{.Type = "text_delta", .Text = text}});
    if (!st) return st;
    return signature.empty() ? Ok() : CloseText();
  }

  // Lines without a "data:" prefix, such as event names and comments, are ignored. The 5-character
  // prefix is cut and the rest trimmed. Payloads that are not JSON objects are skipped rather than
  // failing the stream.
  Status Line(std::string_view line) override {
    if (!platform::StartsWith(line, "data:")) return Ok();
    std::string_view payload = platform::TrimSpace(line.substr(5));
    if (payload == "[DONE]") complete_ = true;
    if (payload.empty() || payload == "[DONE]") return Ok();
    auto parsed = platform::ParseJSON(payload);
    if (!parsed || !parsed->is_object()) return Ok();
    // The event is marked complete before its own parts are handled, and those parts are still
    // forwarded.
    if (std::string finish = FinishReasonOf(*parsed); !finish.empty()) {
      complete_ = true;
      finish_ = std::move(finish);
    }
    // A blocked prompt gets one event with no candidates: it is an answer,
    // not a stream cut short, and asking again gets the same one.
    if (auto blocked = BlockedPrompt(*parsed)) {
      complete_ = true;
      blocked_ = std::move(blocked);
      return Ok();
    }
    // Each event repeats the counts so far; the last event's are the reply's.
    if (const Json* usage = ObjectMember(*parsed, "usageMetadata")) usage_ = GeminiUsage(*usage);
    const Json* parts = FirstCandidateParts(*parsed);
    if (parts == nullptr) return Ok();
    for (const Json& part : *parts) {
      if (!part.is_object()) continue;
      const Json* call = ObjectMember(part, "functionCall");
      // A part holding both text and a call sends its text unsigned, because the signature belongs
      // to the call.
      if (const std::string* text = StringMember(part, "text")) {
        if (auto st = Text(*text, call == nullptr ? SignatureOf(part) : ""); !st) return st;
      }
      if (call != nullptr) {
        if (auto st = CloseText(); !st) return st;
        called_ = true;
        // The whole args value travels on the call's start chunk as an input_json_delta. It is
        // serialized as received, or as "null" when absent.
        auto it = call->find("args");
        std::string args = it != call->end() ? platform::Marshal(*it) : "null";
        auto st = Emit(StreamChunk{
            .Type = ChunkType::kBlockStart,
            .ContentBlock = CallBlock(part, *call, ids_),
            .Delta = provider::Delta{.Type = "input_json_delta", .PartialJSON = std::move(args)}});
        if (!st) return st;
      }
    }
    return Ok();
  }

  // The callback is borrowed from StreamMessage; the reader does not own it.
  const StreamCallback& callback_;
  std::string model_;
  CallIDs ids_;
  // True between a text block's start and its stop.
  bool open_ = false;
  bool complete_ = false;
  // Set by any call in the stream, which turns the stop reason into tool use.
  bool called_ = false;
  // The last non-empty finish reason seen.
  std::string finish_;
  provider::Usage usage_;
  std::optional<nimbo::Error> callbackError_;
  std::optional<nimbo::Error> blocked_;
};

}  // namespace

// The project comes from GOOGLE_CLOUD_PROJECT, falling back to GCLOUD_PROJECT, and the region
// defaults to us-central1. Both are read once here. Trailing slashes are cut from both base URLs
// so the formatted paths never contain "//".
GoogleVertexProvider::GoogleVertexProvider(std::string api_key, GoogleVertexOptions opts)
    : projectID_(Env("GOOGLE_CLOUD_PROJECT")),
      region_(Env("GOOGLE_CLOUD_REGION")),
      apiKey_(std::move(api_key)),
      opts_(std::move(opts)) {
  if (projectID_.empty()) projectID_ = Env("GCLOUD_PROJECT");
  if (region_.empty()) region_ = "us-central1";
  while (platform::EndsWith(opts_.vertex_base_url, "/")) opts_.vertex_base_url.pop_back();
  while (platform::EndsWith(opts_.gemini_base_url, "/")) opts_.gemini_base_url.pop_back();
}

std::unique_ptr<GoogleVertexProvider> NewGoogleVertexProvider(std::string api_key,
                                                              GoogleVertexOptions opts) {
  return std::make_unique<GoogleVertexProvider>(std::move(api_key), std::move(opts));
}

std::vector<std::string> GoogleVertexProvider::Models() const { return config::ModelsOf(Name()); }

std::string VertexHost(std::string_view location) {
  // As Google's own client dials them: the global endpoint has no location
  // in its host, and the multi-region locations have their own domain.
  if (location == "global") return "https://aiplatform.googleapis.com";
  if (location == "us" || location == "eu") {
    return fmt::format("https://aiplatform.{}.rep.googleapis.com", location);
  }
  return fmt::format("https://{}-aiplatform.googleapis.com", location);
}

Result<std::string> GoogleVertexProvider::getEndpoint(const std::string& model, bool stream) const {
  // The stream method carries its own ?alt=sse query after the escaped model, so the model cannot
  // change it.
  const std::string_view method = stream ? "streamGenerateContent?alt=sse" : "generateContent";
  auto path = EscapeModelPath(model);
  if (!path) return Fail(path.error());
  if (projectID_.empty()) {
    return fmt::format("{}/v1beta/models/{}:{}", opts_.gemini_base_url, *path, method);
  }
  std::string base = opts_.vertex_base_url;
  if (base.empty()) {
    if (!HostLabel(region_)) {
      std::string quoted;
      platform::AppendQuoted(quoted, region_);
      return Failf("invalid region {}: not a host name label", quoted);
    }
    base = VertexHost(region_);
  }
  return fmt::format("{}/v1/projects/{}/locations/{}/publishers/google/models/{}:{}", base,
                     platform::PathEscape(projectID_), platform::PathEscape(region_), *path,
                     method);
}

Result<platform::HttpRequest> GoogleVertexProvider::NewRequest(const MessageRequest& req,
                                                               bool stream) const {
  // The body is marshaled before the URL is built, so an unencodable request fails before the
  // model name is checked.
  auto body = MarshalGeminiRequest(req, GeminiDialect::kVertex);
  if (!body) return Fail(body.error());
  auto url = getEndpoint(req.Model, stream);
  if (!url) return FailWrap("failed to create request", url.error());

  platform::HttpRequest hr;
  hr.method = "POST";
  hr.url = std::move(*url);
  hr.headers = {{"Content-Type", "application/json"}};
  // GOOGLE_ACCESS_TOKEN is read on every request and takes precedence over the API key. With
  // neither set, no auth header is sent.
  if (std::string token = Env("GOOGLE_ACCESS_TOKEN"); !token.empty()) {
    hr.headers.emplace_back("Authorization", "Bearer " + token);
  } else if (!apiKey_.empty()) {
    hr.headers.emplace_back("x-goog-api-key", apiKey_);
  }
  hr.body = std::move(*body);
  return hr;
}

Result<MessageResponse> GoogleVertexProvider::CreateMessage(const Context& ctx,
                                                            const MessageRequest& req) {
  auto hr = NewRequest(req, false);
  if (!hr) return Fail(hr.error());

  // responded is false when no HTTP status arrived. The server address is stripped from transport
  // errors before they are wrapped.
  Reply r = ReadReply(client_, ctx, *hr, {.idle_timeout = opts_.idle_timeout});
  if (!r.responded) return FailWrap("vertex ai request failed", WithoutAddress(r.Error()));
  if (r.error) return FailWrap("failed to read response", WithoutAddress(*r.error));
  // Non-success statuses are classified from the status and body, with retry advice attached.
  if (!r.ok()) {
    return Fail(
        WithRetryAdvice(ClassifyError(nimbo::Error(r.body), r.status, r.body)->ToError(), r));
  }
  return parseResponse(r.body, req.Model);
}

// A blocked prompt is returned as an error before candidates are read. A reply without usable
// parts is not an error: it yields empty Content with the finish reason's stop reason. Once a call
// is seen, the stop reason is recomputed as tool use. Empty texts are kept, and non-object parts
// are skipped.
Result<MessageResponse> GoogleVertexProvider::parseResponse(std::string_view body,
                                                            const std::string& model) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return FailWrap("failed to parse response", parsed.error());
  if (!parsed->is_object()) {
    return Failf("failed to parse response: json: cannot unmarshal {} into a reply object",
                 platform::JsonKind(*parsed));
  }
  if (auto blocked = BlockedPrompt(*parsed)) return Fail(std::move(*blocked));
  MessageResponse r{.Model = model,
                    .Role = Role::kAssistant,
                    .StopReason = GeminiStopReason(FinishReasonOf(*parsed), false)};
  const Json* parts = FirstCandidateParts(*parsed);
  if (parts == nullptr) return r;
  CallIDs ids;
  for (const Json& part : *parts) {
    if (!part.is_object()) continue;
    const Json* call = ObjectMember(part, "functionCall");
    if (const std::string* text = StringMember(part, "text")) {
      r.Content.push_back(ContentBlock{.Type = BlockType::kText,
                                       .Text = *text,
                                       .ThoughtSignature = call ? "" : SignatureOf(part)});
    }
    if (call != nullptr) {
      r.Content.push_back(CallBlock(part, *call, ids));
      r.StopReason = GeminiStopReason(FinishReasonOf(*parsed), true);
    }
  }
  if (const Json* usage = ObjectMember(*parsed, "usageMetadata")) r.Usage = GeminiUsage(*usage);
  return r;
}

Status GoogleVertexProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                           const StreamCallback& callback) {
  auto hr = NewRequest(req, true);
  if (!hr) return Fail(hr.error());

  // ReadReply hands the body's lines to the reader while the response arrives.
  VertexStreamReader reader(callback, req.Model);
  Reply r = ReadReply(client_, ctx, *hr, {.body = &reader, .idle_timeout = opts_.idle_timeout});
  if (!r.responded) return FailWrap("vertex ai stream request failed", WithoutAddress(r.Error()));
  if (!r.ok()) {
    return Fail(
        WithRetryAdvice(ClassifyError(nimbo::Error(r.body), r.status, r.body)->ToError(), r));
  }

  // Precedence: a callback error is returned first, without closing the message, then a blocked
  // prompt. After those comes a read error from the reader, then the transport error. A reply that
  // never got its finishing event is wrapped as an incomplete stream even when the transport
  // reported no error.
  if (reader.callbackError()) return Fail(*reader.callbackError());
  if (reader.blocked()) return Fail(*reader.blocked());
  std::optional<nimbo::Error> failure;
  if (reader.readError()) {
    failure = *reader.readError();
  } else {
    if (r.error) failure = WithoutAddress(*r.error);
    // The body ended, or the connection broke, before the finishing event.
    if (!reader.complete()) failure = IncompleteStream(failure);
  }
  // The message is closed before any failure is returned, so the listener sees an ended message
  // with whatever arrived. If the callback fails during the close, that error is returned instead.
  if (auto st = reader.Close(); !st) return st;
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

}  // namespace nimbo::provider
