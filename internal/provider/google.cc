/*
 * Turns a MessageRequest into a generateContent body, posts it, decodes the single JSON reply into
 * a MessageResponse, and can replay that reply as stream chunks. A request flows from
 * MarshalGeminiRequest through BuildGeminiRequest, which asks Parts for each message's parts, and
 * Parts asks CallName for the names of tool results. The model path comes from EscapeModelPath,
 * and the reply goes to ReadReply and then to parseResponse, which uses DecodeCandidate and
 * DecodePart. StreamMessage is only a wrapper over CreateMessage. The provider object holds its
 * key, base address and HTTP client, and parseResponse is static, so none of it carries state
 * between calls.
 */
#include "internal/provider/google.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/strings.h"
#include "internal/provider/reply.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

// The name of the call that a tool result answers, from the nearest
// assistant message before message `at`; empty when there is none.
std::string CallName(const std::vector<Message>& messages, size_t at, const std::string& id) {
  // Walks from at-1 down to 0; when at is 0 the loop never runs and the name is empty.
  for (size_t i = at; i-- > 0;) {
    const Message& m = messages[i];
    if (m.Role != Role::kAssistant) continue;
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content)) {
      for (const ContentBlock& b : *blocks) {
        if (b.Type == BlockType::kToolUse && b.ID == id) return b.Name;
      }
    }
    // Only the nearest assistant message is searched. If its content is plain text, or none of its
    // tool uses has the id, the name is empty and earlier messages are not consulted.
    return "";
  }
  return "";
}

// The service's signature rides beside the part's data, on the part.
void Sign(Json& part, const std::string& signature) {
  // An empty signature leaves the key out entirely rather than sending an empty string.
  if (!signature.empty()) part["thoughtSignature"] = signature;
}

Json TextPart(const std::string& text, const std::string& signature = "") {
  Json p = Json::object();
  p["text"] = text;
  Sign(p, signature);
  return p;
}

// Builds the parts of message `at` from its content. Text, tool use and tool result blocks each
// become one part, and blocks of any other type add nothing.
Json Parts(const std::vector<Message>& messages, size_t at, GeminiDialect dialect) {
  Json parts = Json::array();
  const Message& m = messages[at];
  // Plain text always gives exactly one part, even when it is empty, so such a message is never
  // dropped by BuildGeminiRequest.
  if (const auto* text = std::get_if<std::string>(&m.Content)) {
    parts.push_back(TextPart(*text));
    return parts;
  }
  const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content);
  // Content that is neither text nor blocks gives an empty array, and the caller then skips the
  // message.
  if (blocks == nullptr) return parts;
  for (const ContentBlock& b : *blocks) {
    if (b.Type == BlockType::kText) {
      parts.push_back(TextPart(b.Text, b.ThoughtSignature));
    } else if (b.Type == BlockType::kToolUse) {
      Json call = Json::object();
      call["name"] = b.Name;
      // A tool use without input is sent with null args.
      call["args"] = b.Input ? *b.Input : Json(nullptr);
      Json p = Json::object();
      p["functionCall"] = std::move(call);
      Sign(p, b.ThoughtSignature);
      parts.push_back(std::move(p));
    } else if (b.Type == BlockType::kToolResult) {
      Json content = b.Content ? *b.Content : Json(nullptr);
      // The Gemini dialect sends non-string results, null included, as JSON text in a string.
      // Vertex keeps them as JSON values.
      if (dialect == GeminiDialect::kGemini && !content.is_string()) {
        content = platform::Marshal(content);
      }
      Json response = Json::object();
      response["content"] = std::move(content);
      Json reply = Json::object();
      reply["name"] = !b.Name.empty() ? b.Name : CallName(messages, at, b.ToolUseID);
      reply["response"] = std::move(response);
      Json p = Json::object();
      p["functionResponse"] = std::move(reply);
      parts.push_back(std::move(p));
    }
  }
  return parts;
}

// Gemini sends any non-zero value, so -0.5 and NaN are sent. Vertex sends only values above zero,
// so both of those are left out.
bool SendsTemperature(double t, GeminiDialect dialect) {
  return dialect == GeminiDialect::kGemini ? t != 0 : t > 0;
}

// A function call of a reply part.
struct GeminiCall {
  std::string name;
  std::optional<Json> args;
};

struct GeminiPart {
  std::string text;
  std::optional<GeminiCall> call;
  std::string signature;
};

struct GeminiCandidate {
  std::vector<GeminiPart> parts;
  std::string finishReason;
};

Status WrongKind(std::string_view field, const Json& v) {
  return Failf("json: cannot unmarshal {} into field {}", platform::JsonKind(v), field);
}

Status DecodePart(const Json& v, GeminiPart& part) {
  // A null part is accepted and decodes to an empty part. Any other non-object fails, reported
  // under the parts field.
  if (!v.is_null() && !v.is_object()) return WrongKind("geminiContent.parts", v);
  platform::JsonReader rd(v, "geminiPart");
  rd.Str("text", part.text);
  rd.Str("thoughtSignature", part.signature);
  rd.Object("functionCall", [&](const Json& fc) -> Status {
    if (!fc.is_object()) return WrongKind("geminiPart.functionCall", fc);
    GeminiCall call;
    platform::JsonReader cr(fc, "geminiFunctionCall");
    cr.Str("name", call.name);
    Json args;
    cr.Raw("args", args);
    if (!cr.ok()) return cr.Status();
    // Absent or null args leave call.args unset. An array or scalar is refused.
    if (args.is_object()) {
      call.args = std::move(args);
    } else if (!args.is_null()) {
      return WrongKind("geminiFunctionCall.args", args);
    }
    part.call = std::move(call);
    return Ok();
  });
  return rd.Status();
}

Status DecodeCandidate(const Json& v, GeminiCandidate& c) {
  // Null candidates decode as empty ones with no parts and no finish reason.
  if (!v.is_null() && !v.is_object()) return WrongKind("geminiResponse.candidates", v);
  platform::JsonReader rd(v, "geminiCandidate");
  rd.Str("finishReason", c.finishReason);
  rd.Object("content", [&](const Json& content) -> Status {
    if (!content.is_object()) return WrongKind("geminiCandidate.content", content);
    platform::JsonReader cr(content, "geminiContent");
    std::string role;
    cr.Str("role", role);
    cr.Object("parts", [&](const Json& parts) -> Status {
      if (!parts.is_array()) return WrongKind("geminiContent.parts", parts);
      for (const Json& p : parts) {
        GeminiPart part;
        if (auto st = DecodePart(p, part); !st) return st;
        c.parts.push_back(std::move(part));
      }
      return Ok();
    });
    return cr.Status();
  });
  return rd.Status();
}

}  // namespace

Json BuildGeminiRequest(const MessageRequest& req, GeminiDialect dialect) {
  Json contents = Json::array();
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    const auto& from = req.Messages[i].Role;
    // Vertex takes its system text only from req.System, so system-role messages are dropped here.
    if (dialect == GeminiDialect::kVertex && from == Role::kSystem) continue;
    // Assistant becomes "model", and every other role is sent under its own text.
    std::string role = from == Role::kAssistant ? "model" : std::string(from.Text());
    Json parts = Parts(req.Messages, i, dialect);
    // Messages with no parts are skipped, for example an empty block list or one holding only
    // unsent block types.
    if (parts.empty()) continue;
    Json content = Json::object();
    content["role"] = std::move(role);
    content["parts"] = std::move(parts);
    contents.push_back(std::move(content));
  }

  Json body = Json::object();
  body["contents"] = std::move(contents);
  if (!req.System.empty()) {
    Json parts = Json::array();
    parts.push_back(TextPart(req.System));
    body["systemInstruction"] = Json{{"parts", std::move(parts)}};
  }
  Json config = Json::object();
  if (req.MaxTokens > 0) config["maxOutputTokens"] = req.MaxTokens;
  if (SendsTemperature(req.Temperature, dialect)) config["temperature"] = req.Temperature;
  // generationConfig appears only when a token limit or temperature was set.
  if (!config.empty()) body["generationConfig"] = std::move(config);
  if (!req.Tools.empty()) {
    Json decls = Json::array();
    for (const auto& t : req.Tools) {
      Json d = Json::object();
      d["name"] = t.Name;
      d["description"] = t.Description;
      d["parameters"] = t.InputSchema;
      decls.push_back(std::move(d));
    }
    Json tools = Json::array();
    // All tools go into a single tools entry as one functionDeclarations list.
    tools.push_back(Json{{"functionDeclarations", std::move(decls)}});
    body["tools"] = std::move(tools);
  }
  return body;
}

Result<std::string> MarshalGeminiRequest(const MessageRequest& req, GeminiDialect dialect) {
  // Non-finite values are refused only when they would be sent. A NaN temperature fails in the
  // Gemini dialect but passes in Vertex, where it is dropped.
  if (SendsTemperature(req.Temperature, dialect) && !std::isfinite(req.Temperature)) {
    return Failf("failed to marshal request: json: unsupported value: {}", req.Temperature);
  }
  return platform::Marshal(BuildGeminiRequest(req, dialect));
}

Result<std::string> EscapeModelPath(std::string_view model) {
  std::string out;
  for (const std::string& segment : platform::Split(model, "/")) {
    // A leading, trailing or doubled "/" yields an empty segment and is refused, as are "." and
    // "..".
    if (segment.empty() || segment == "." || segment == "..") {
      std::string quoted;
      platform::AppendQuoted(quoted, model);
      return Failf("invalid model name {}: empty, \".\" or \"..\" path segment", quoted);
    }
    if (!out.empty()) out += '/';
    // For example, "tunedModels/a:b" becomes "tunedModels/a%3Ab". The replace catches any ":" the
    // path escape leaves alone.
    out += platform::ReplaceAll(platform::PathEscape(segment), ":", "%3A");
  }
  return out;
}

nimbo::Error WithoutAddress(const nimbo::Error& err) {
  const std::string& m = err.Message();
  // A message that has a cause, holds a space followed by a quote, and ends in a quote is taken as
  // the HTTP layer's wrapper, so its cause is returned in its place. Anything else is returned
  // unchanged.
  if (err.Cause() != nullptr && m.find(" \"") != std::string::npos && platform::EndsWith(m, "\"")) {
    return *err.Cause();
  }
  return err;
}

// Trailing slashes are trimmed so that appending "/models/" never doubles a slash, for example
// "x/v1beta//" becomes "x/v1beta".
GoogleProvider::GoogleProvider(std::string api_key, std::string base_url)
    : apiKey_(std::move(api_key)), baseURL_(std::move(base_url)) {
  while (platform::EndsWith(baseURL_, "/")) baseURL_.pop_back();
}

std::unique_ptr<GoogleProvider> NewGoogleProvider(std::string api_key, std::string base_url) {
  return std::make_unique<GoogleProvider>(std::move(api_key), std::move(base_url));
}

std::vector<std::string> GoogleProvider::Models() const { return config::ModelsOf(Name()); }

Result<MessageResponse> GoogleProvider::CreateMessage(const Context& ctx,
                                                      const MessageRequest& req) {
  // No model named: the default of the provider's row.
  const std::string model =
      req.Model.empty() ? std::string(config::FindProvider(Name())->model_id) : req.Model;
  // The body is encoded before the model path is checked, so a bad temperature is reported ahead
  // of a bad model name.
  auto body = MarshalGeminiRequest(req, GeminiDialect::kGemini);
  if (!body) return Fail(body.error());
  auto path = EscapeModelPath(model);
  if (!path) return FailWrap("failed to create request", path.error());

  platform::HttpRequest hr;
  hr.method = "POST";
  hr.url = baseURL_ + "/models/" + *path + ":generateContent";
  hr.headers = {{"Content-Type", "application/json"}};
  // Without a key, the request goes out with no key header at all.
  if (!apiKey_.empty()) hr.headers.emplace_back("x-goog-api-key", apiKey_);
  hr.body = std::move(*body);

  Reply r = ReadReply(client_, ctx, hr);
  // The request never got a reply at all.
  if (!r.responded) return FailWrap("failed to send request", WithoutAddress(r.Error()));
  if (!r.ok()) {
    if (r.error) return FailWrap("failed to read response", WithoutAddress(*r.error));
    // A non-success status with a fully read body becomes an API error carrying the status and
    // body, plus retry advice drawn from the reply.
    return Fail(WithRetryAdvice(Errorf("API error ({}): {}", r.status, r.body), r));
  }
  // The reply is one JSON document: cut short, it is no answer, and it
  // fails like a cut stream so that it is asked for again.
  if (r.error) {
    return FailWrap("failed to read response", IncompleteStream(WithoutAddress(*r.error)));
  }
  // A cut is told by where the parse stopped, not by its words: a body cut
  // inside a string, as most of a reply's bytes are, fails as a string error.
  auto reply = parseResponse(r.body, model);
  // A parse failure on a cut-short body is retried like a broken stream. Any other parse failure
  // is returned as it stands.
  if (!reply && platform::JsonCutShort(r.body)) {
    return FailWrap("failed to read response", IncompleteStream());
  }
  return reply;
}

Result<MessageResponse> GoogleProvider::parseResponse(std::string_view body,
                                                      const std::string& model) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return FailWrap("failed to parse response", parsed.error());
  const Json& j = *parsed;
  // The top level must be an object or null. Null yields no candidates and fails below.
  if (!j.is_null() && !j.is_object()) {
    return Failf("failed to parse response: json: cannot unmarshal {} into a reply object",
                 platform::JsonKind(j));
  }
  std::vector<GeminiCandidate> candidates;
  MessageResponse r;
  std::string blockReason, blockMessage;
  platform::JsonReader rd(j, "geminiResponse");
  rd.Object("promptFeedback", [&](const Json& f) -> Status {
    // A promptFeedback that is not an object is ignored rather than refused, unlike the other
    // fields.
    if (!f.is_object()) return Ok();
    platform::JsonReader fr(f, "geminiPromptFeedback");
    fr.Str("blockReason", blockReason);
    fr.Str("blockReasonMessage", blockMessage);
    return Ok();
  });
  rd.Object("candidates", [&](const Json& list) -> Status {
    if (!list.is_array()) return WrongKind("geminiResponse.candidates", list);
    for (const Json& c : list) {
      GeminiCandidate cand;
      if (auto st = DecodeCandidate(c, cand); !st) return st;
      candidates.push_back(std::move(cand));
    }
    return Ok();
  });
  rd.Object("usageMetadata", [&](const Json& u) -> Status {
    if (!u.is_object()) return WrongKind("geminiResponse.usageMetadata", u);
    platform::JsonReader ur(u, "geminiUsage");
    ur.Int("promptTokenCount", r.Usage.InputTokens);
    ur.Int("candidatesTokenCount", r.Usage.OutputTokens);
    ur.Int("cachedContentTokenCount", r.Usage.CacheReadTokens);
    // r.Usage is replaced whole by GeminiUsage(u), so what the reads above contribute is the
    // status returned next.
    r.Usage = GeminiUsage(u);
    return ur.Status();
  });
  if (!rd.ok()) return FailWrap("failed to parse response", rd.Status().error());
  // A prompt the service will not answer comes without candidates, and
  // says why.
  if (!blockReason.empty() && blockReason != "BLOCKED_REASON_UNSPECIFIED") {
    return Fail(PromptBlocked(blockReason, blockMessage));
  }
  // With no candidates and no block reason, the reply is refused.
  if (candidates.empty()) return Fail("no candidates in response");

  // Every reply gets this same ID. Only the first candidate is read below.
  r.ID = "gemini-resp";
  r.Model = model;
  r.Role = Role::kAssistant;
  int calls = 0;
  // For example, parts [{text:"hi"}, {functionCall:{name:"f"}, thoughtSignature:"s"}] give a text
  // block "hi", then a tool use "call_1" named f that carries signature s and has no input.
  for (GeminiPart& p : candidates.front().parts) {
    // A signature belongs to the call of its part, else to its text; a
    // signed text is kept even when empty, as the service may send it.
    const bool signed_text = !p.call && !p.signature.empty();
    if (!p.text.empty() || signed_text) {
      r.Content.push_back(ContentBlock{.Type = BlockType::kText,
                                       .Text = p.text,
                                       .ThoughtSignature = signed_text ? p.signature : ""});
    }
    // A part with both text and a call yields both blocks: the text first without a signature,
    // then the call with it.
    if (p.call) {
      r.Content.push_back(ContentBlock{.Type = BlockType::kToolUse,
                                       .ID = fmt::format("call_{}", ++calls),
                                       .Name = std::move(p.call->name),
                                       .Input = std::move(p.call->args),
                                       .ThoughtSignature = std::move(p.signature)});
    }
  }
  // The stop reason also depends on whether any call was decoded.
  r.StopReason = GeminiStopReason(candidates.front().finishReason, calls > 0);
  return r;
}

Status GoogleProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                     const StreamCallback& callback) {
  // The whole reply is fetched first, so on failure the callback is never called.
  auto reply = CreateMessage(ctx, req);
  if (!reply) return Fail(reply.error());

  // The start chunk already carries the full reply, content included. Any callback error ends the
  // replay at once and is returned.
  if (auto st = callback(StreamChunk{.Type = ChunkType::kMessageStart, .Message = *reply}); !st)
    return st;
  for (size_t i = 0; i < reply->Content.size(); ++i) {
    const ContentBlock& b = reply->Content[i];
    const auto index = static_cast<int64_t>(i);
    if (auto st = callback(
            StreamChunk{.Type = ChunkType::kBlockStart, .Index = index, .ContentBlock = b});
        !st) {
      return st;
    }
    // Only text blocks get a delta. A tool use's name and input travel in its start chunk.
    if (b.Type == BlockType::kText) {
      if (auto st =
              callback(StreamChunk{.Type = ChunkType::kBlockDelta,
                                   .Index = index,
                                   .Delta = provider::Delta{.Type = "text_delta", .Text = b.Text}});
          !st) {
        return st;
      }
    }
    if (auto st = callback(StreamChunk{.Type = ChunkType::kBlockStop, .Index = index}); !st) {
      return st;
    }
  }
  // The closing chunk carries only the stop reason.
  return callback(StreamChunk{.Type = ChunkType::kMessageStop,
                              .Message = MessageResponse{.StopReason = reply->StopReason}});
}

}  // namespace nimbo::provider
