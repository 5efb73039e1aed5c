/*
 * Implements the Messages API client. A MessageRequest is turned into a JSON body, POSTed, and the
 * result is either parsed whole by ParseReply or streamed. When streaming, the body goes through
 * AnthropicStreamReader, which turns each "data: " payload into a StreamChunk with
 * DecodeStreamEvent and passes it to the callback. DecodeStreamEvent first tries a quick scanner
 * over the raw text for the common events and falls back to a full JSON parse whenever the scanner
 * gives up, so both must yield the same chunk. After the transfer, StreamMessage reads the
 * reader's outcome, sends the caller a closing message_stop unless the callback itself failed, and
 * then returns any failure.
 */
#include "internal/provider/anthropic.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace nimbo::provider {

namespace {

// The blank after the colon is part of the prefix, so a line such as data:{...} is not a data line
// and is ignored.
constexpr std::string_view kDataPrefix = "data: ";

// Stops the line splitter; the reader's outcome says why.
nimbo::Error StopReading() { return nimbo::Error("stop"); }

// The services want an object for a call's input and a text (or a list of
// blocks) for a result's content: a call stored without arguments goes out
// as {}, a result without output as "", never as null or left out.
Json ConvertBlock(const ContentBlock& b) {
  // nlohmann's default object keeps its keys sorted, which is why the marshalled blocks list their
  // members alphabetically.
  Json j = Json::object();
  j["type"] = b.Type.Text();
  if (b.Type == BlockType::kToolUse) {
    j["id"] = b.ID;
    j["name"] = b.Name;
    // An input that is absent or is not an object (null, an array, a scalar) goes out as {}.
    j["input"] = b.Input && b.Input->is_object() ? *b.Input : Json::object();
    return j;
  }
  if (b.Type == BlockType::kToolResult) {
    j["tool_use_id"] = b.ToolUseID;
    // Absent and null both become "", so the service always sees a content member.
    if (!b.Content || b.Content->is_null()) {
      j["content"] = "";
    } else if (b.Content->is_string() || b.Content->is_array()) {
      j["content"] = *b.Content;
    } else {
      // Any other kind (a number, a boolean, an object) is sent as its JSON text, e.g. the object
      // {"a":1} becomes the string {"a":1}.
      j["content"] = platform::Marshal(*b.Content);
    }
    // is_error appears only when set; a false flag is left out rather than sent as false.
    if (b.IsError) j["is_error"] = true;
    return j;
  }
  // A text block always carries text, even when empty; other kinds carry text, id, name and input
  // only when set. Reasoning and ThoughtSignature are never written.
  if (!b.Text.empty() || b.Type == BlockType::kText) j["text"] = b.Text;
  if (!b.ID.empty()) j["id"] = b.ID;
  if (!b.Name.empty()) j["name"] = b.Name;
  if (b.Input) j["input"] = *b.Input;
  return j;
}

// The whole reply, strictly: a member of the wrong kind fails the parse.
Result<MessageResponse> ParseReply(std::string_view body) {
  // Text that is not JSON fails here, with the parser's own error wrapped.
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return FailWrap("failed to parse response", parsed.error());
  const Json& j = *parsed;
  // A top-level array or scalar, e.g. [1], is refused by its kind before any member is read.
  if (!j.is_object()) {
    return Failf("failed to parse response: json: cannot unmarshal {} into a reply object",
                 platform::JsonKind(j));
  }
  MessageResponse r;
  // The reader collects the failures of member reads, including a Status returned from an Object
  // callback, and they are checked once after every member is read.
  platform::JsonReader rd(j, "anthropicResponse");
  rd.Str("id", r.ID);
  rd.Str("model", r.Model);
  std::string role;
  rd.Str("role", role);
  r.Role = platform::Kind<provider::Role>::Parse(role);
  std::string stop;
  rd.Str("stop_reason", stop);
  r.StopReason = platform::Kind<StopReason>::Parse(stop);
  // content must be an array of objects; a string such as "x" fails the whole reply.
  rd.Object("content", [&](const Json& content) -> Status {
    if (!content.is_array()) {
      return Failf("json: cannot unmarshal {} into field anthropicResponse.content",
                   platform::JsonKind(content));
    }
    for (const Json& e : content) {
      if (!e.is_object()) {
        return Failf("json: cannot unmarshal {} into field anthropicResponse.content",
                     platform::JsonKind(e));
      }
      ContentBlock b;
      std::string type, text, id, name;
      Json input;
      platform::JsonReader er(e, "anthropicContent");
      er.Str("type", type);
      er.Str("text", text);
      er.Str("id", id);
      er.Str("name", name);
      // input is taken raw so that a missing member stays null and can be told apart from {}.
      er.Raw("input", input);
      if (!er.ok()) return er.Status();
      if (!input.is_null() && !input.is_object()) {
        return Failf("json: cannot unmarshal {} into field anthropicContent.input",
                     platform::JsonKind(input));
      }
      // Only text blocks keep their text, and only tool_use blocks keep id, name and input; a
      // thinking block keeps just its type and loses its text.
      b.Type = platform::Kind<BlockType>::Parse(type);
      if (b.Type == BlockType::kText) {
        b.Text = std::move(text);
      } else if (b.Type == BlockType::kToolUse) {
        b.ID = std::move(id);
        b.Name = std::move(name);
        // A tool call sent without input leaves Input empty rather than {}.
        if (input.is_object()) b.Input = std::move(input);
      }
      r.Content.push_back(std::move(b));
    }
    return Ok();
  });
  // A count of the wrong kind, e.g. "many", fails the parse instead of being skipped.
  rd.Object("usage", [&](const Json& u) -> Status {
    if (!u.is_object()) {
      return Failf("json: cannot unmarshal {} into field anthropicResponse.usage",
                   platform::JsonKind(u));
    }
    platform::JsonReader ur(u, "anthropicUsage");
    ur.Int("input_tokens", r.Usage.InputTokens);
    ur.Int("output_tokens", r.Usage.OutputTokens);
    ur.Int("cache_read_input_tokens", r.Usage.CacheReadTokens);
    ur.Int("cache_creation_input_tokens", r.Usage.CacheCreateTokens);
    return ur.Status();
  });
  if (!rd.ok()) return FailWrap("failed to parse response", rd.Status().error());
  return r;
}

// Token counts under the service's own keys; its cache counts are not under
// the record's ("cache_read_tokens"), so both spellings are read.
provider::Usage WireUsage(const Json& u) {
  // DecodeUsage reads the record's own keys first and the service's cache keys then overwrite
  // them, so when both spellings are present the service's wins.
  provider::Usage out = DecodeUsage(u);
  auto count = [&](std::string_view key, int64_t& field) {
    const Json* v = platform::FindKey(u, key);
    // Missing, fractional or non-numeric values leave DecodeUsage's figure in place.
    if (v == nullptr || !v->is_number_integer()) return;
    // An unsigned value above INT64_MAX is skipped rather than wrapped to a negative count.
    if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) return;
    field = v->get<int64_t>();
  };
  count("cache_read_input_tokens", out.CacheReadTokens);
  count("cache_creation_input_tokens", out.CacheCreateTokens);
  return out;
}

// "overloaded_error: Overloaded" from {"type":"error","error":{...}}, or the
// payload itself when it has another shape.
std::string ServiceErrorText(const Json& event, std::string_view payload) {
  const Json* e = platform::FindKey(event, "error");
  if (e != nullptr && e->is_object()) {
    std::string type, message;
    if (const Json* t = platform::FindKey(*e, "type"); t && t->is_string()) {
      type = t->get<std::string>();
    }
    if (const Json* m = platform::FindKey(*e, "message"); m && m->is_string()) {
      message = m->get<std::string>();
    }
    // With only one part present the other stays empty, e.g. "stream error: : Overloaded" for an
    // error without a type; with neither part, the raw payload is reported.
    if (!type.empty() || !message.empty()) {
      return fmt::format("stream error: {}: {}", type, message);
    }
  }
  return fmt::format("stream error: {}", payload);
}

// The events that make up nearly all of a stream (text and argument deltas,
// stops, pings), read straight from the text without building a tree. It
// takes only what it decodes exactly as the general path does: scalar
// members, a delta object of scalars, each key the events use once and spelt
// exactly (the general path also finds other spellings, and keeps the last of
// a repeated key), and text JsonScanner accepts. Anything else (nested
// values, other spellings of a key, fractions, ill-formed text) gives up, and
// the general path decides.
enum EventKey { kType, kIndex, kDelta, kMessage, kContentBlock, kFolded = 100, kOther = -1 };
// The enumerators are positions in kDeltaKeys, as EventKey's are in kEventKeys, so a key's
// position from KeyIndex is used directly as one of them.
enum DeltaKey { kDType, kDText, kDPartial, kDReasoning, kDInput };

// Returns the exact key's position; kFolded when the key matches one only without regard to ASCII
// case, e.g. "Type"; and kOther for anything else.
template <size_t N>
int KeyIndex(std::string_view key, const std::string_view (&keys)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key == keys[i]) return static_cast<int>(i);
  }
  for (auto k : keys) {
    if (platform::EqualFoldASCII(key, k)) return kFolded;
  }
  return kOther;
}

// The order must match EventKey and DeltaKey, because KeyIndex returns the position in these
// arrays.
constexpr std::string_view kEventKeys[] = {"type", "index", "delta", "message", "content_block"};
constexpr std::string_view kDeltaKeys[] = {"type", "text", "partial_json", "reasoning", "input"};

// False for a key met before, or one of the events' keys spelt otherwise.
bool FirstSight(int k, unsigned& seen) {
  // kFolded is refused before any shift, so its value is never used as a bit; kOther keys take no
  // bit, so unknown keys may repeat, and they are only ever skipped.
  if (k == kFolded) return false;
  if (k == kOther) return true;
  // seen holds one bit per known key. A second sight of a key hands the event to the general path,
  // which keeps the last value.
  if (seen & (1u << k)) return false;
  seen |= 1u << k;
  return true;
}

bool SkipScalar(platform::JsonScanner& in) {
  using Kind = platform::JsonScanner::Kind;
  const Kind kind = in.Peek();
  // Objects and arrays are refused without being read, so any nested value sends the event to the
  // general path.
  return kind != Kind::kObject && kind != Kind::kArray && in.Skip();
}

bool NullOrString(platform::JsonScanner& in, std::string& out) {
  // null leaves out unchanged, as an absent member would in the general path.
  return in.TakeNull() || in.ReadString(out);
}

bool QuickDelta(platform::JsonScanner& in, provider::Delta& d) {
  // A delta that is not an object (a string, an array) gives up here.
  if (!in.BeginObject()) return false;
  unsigned seen = 0;
  std::string_view key;
  while (in.NextMember(key)) {
    const int k = KeyIndex(key, kDeltaKeys);
    if (!FirstSight(k, seen)) return false;
    bool good = false;
    switch (k) {
      case kDType:
        good = NullOrString(in, d.Type);
        break;
      case kDText:
        good = NullOrString(in, d.Text);
        break;
      case kDPartial:
        good = NullOrString(in, d.PartialJSON);
        break;
      case kDReasoning:
        good = NullOrString(in, d.Reasoning);
        break;
      case kDInput:
        // Only a null input is taken; an input object needs the general path's decoding.
        good = in.TakeNull();
        break;
      default:
        good = SkipScalar(in);
    }
    if (!good) return false;
  }
  // The member loop ends either at the closing brace or on a scanner error, and ok() tells the two
  // apart.
  return in.ok();
}

bool QuickDecodeEvent(std::string_view payload, StreamChunk& chunk) {
  platform::JsonScanner in(payload);
  // Non-object payloads, empty text included, give up here and are judged by the general path.
  if (!in.BeginObject()) return false;
  std::string type;
  std::optional<provider::Delta> delta;
  unsigned seen = 0;
  std::string_view key;
  while (in.NextMember(key)) {
    const int k = KeyIndex(key, kEventKeys);
    if (!FirstSight(k, seen)) return false;
    bool good = false;
    switch (k) {
      case kType:
        good = NullOrString(in, type);
        break;
      case kIndex:
        // ReadInt writes chunk.Index directly. A value it refuses, e.g. a string, gives up, and
        // the caller then decodes into a fresh chunk.
        good = in.TakeNull() || in.ReadInt(chunk.Index);
        break;
      case kDelta:
        // The optional is emplaced first so QuickDelta fills it in place; it is kept only for
        // block deltas below.
        good = in.TakeNull() || QuickDelta(in, delta.emplace());
        break;
      case kMessage:
      case kContentBlock:
        // These members carry nested records that only the general path decodes, so only null is
        // taken.
        good = in.TakeNull();
        break;
      default:
        good = SkipScalar(in);
    }
    if (!good) return false;
  }
  // AtEnd refuses trailing text after the object, e.g. {"type":"ping"} x.
  if (!in.ok() || !in.AtEnd()) return false;
  // The reply's stop reason rides in a "message_delta"'s delta, which only
  // the general path reads.
  if (type == "message_delta") return false;
  chunk.Type = platform::Kind<ChunkType>::Parse(type);
  // Other event types drop a decoded delta, just as the general path decodes a delta only for
  // block deltas.
  if (chunk.Type == ChunkType::kBlockDelta) chunk.Delta = std::move(delta);
  return true;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url)
    : apiKey_(std::move(api_key)), baseURL_(std::move(base_url)) {}

// Same as constructing directly, for callers that hold providers by pointer.
std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key, std::string base_url) {
  return std::make_unique<AnthropicProvider>(std::move(api_key), std::move(base_url));
}

// The list comes from the model configuration, keyed by this provider's name.
std::vector<std::string> AnthropicProvider::Models() const { return config::ModelsOf(Name()); }

Json AnthropicProvider::convertMessages(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const Message& m : messages) {
    Json msg = Json::object();
    msg["role"] = m.Role.Text();
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      msg["content"] = *text;
    } else if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content)) {
      Json arr = Json::array();
      for (const ContentBlock& b : *blocks) {
        // Blocks that carry only a signature are dropped, so a signed empty text from another
        // service never reaches this one.
        if (!OnlySignature(b)) arr.push_back(ConvertBlock(b));
      }
      msg["content"] = std::move(arr);
    } else {
      // Never produced by the engine; an empty text keeps the body valid.
      msg["content"] = "";
    }
    out.push_back(std::move(msg));
  }
  return out;
}

Result<std::string> AnthropicProvider::BuildRequestBody(const MessageRequest& req, bool stream) {
  // NaN or infinity has no JSON form, so the request fails before anything is sent.
  if (!std::isfinite(req.Temperature)) {
    return Failf("failed to marshal request: json: unsupported value: {}", req.Temperature);
  }
  Json body = Json::object();
  body["model"] = req.Model;
  body["max_tokens"] = req.MaxTokens;
  body["messages"] = convertMessages(req.Messages);
  // stream appears only for streaming calls; req.Stream and req.TopP are never read here.
  if (stream) body["stream"] = true;
  if (!req.System.empty()) body["system"] = req.System;
  // Zero counts as unset: a temperature of 0 is left out of the body.
  if (req.Temperature != 0) body["temperature"] = req.Temperature;
  // Tools go out with name, description and schema only; an empty list leaves the key out.
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.Tools) {
      tools.push_back(
          Json{{"name", t.Name}, {"description", t.Description}, {"input_schema", t.InputSchema}});
    }
    body["tools"] = std::move(tools);
  }
  return platform::Marshal(body);
}

platform::HttpRequest AnthropicProvider::NewRequest(std::string body, bool stream) const {
  platform::HttpRequest r;
  r.method = "POST";
  // The base is joined as given, e.g. a base of <server>/v1 gives <server>/v1/messages.
  r.url = baseURL_ + "/messages";
  r.headers = {
      {"Content-Type", "application/json"},
      {"x-api-key", apiKey_},
      {"anthropic-version", std::string(kAnthropicVersion)},
  };
  // Accept is sent only when streaming; the whole-reply request has none.
  if (stream) r.headers.emplace_back("Accept", "text/event-stream");
  r.body = std::move(body);
  return r;
}

Result<MessageResponse> AnthropicProvider::CreateMessage(const Context& ctx,
                                                         const MessageRequest& req) {
  auto body = BuildRequestBody(req, false);
  if (!body) return Fail(body.error());

  Reply r = ReadReply(client_, ctx, NewRequest(std::move(*body), false));
  // responded false means no status arrived: a refused connection, a send failure, or a
  // cancellation before the reply.
  if (!r.responded) return FailWrap("failed to send request", r.Error());
  // A status arrived, but the body could not be read in full.
  if (r.error) return FailWrap("failed to read response", *r.error);
  // Any non-success status reports the status code and raw body without attempting a parse, and
  // WithRetryAdvice is handed the reply to add its advice.
  if (!r.ok()) return Fail(WithRetryAdvice(Errorf("API error ({}): {}", r.status, r.body), r));
  return ParseReply(r.body);
}

Status AnthropicProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                        const StreamCallback& callback) {
  auto body = BuildRequestBody(req, true);
  if (!body) return Fail(body.error());

  AnthropicStreamReader reader(callback);
  // The reader takes the body as it arrives. A non-success status reports r.body instead, and by
  // then the callback has seen nothing.
  Reply r = ReadReply(client_, ctx, NewRequest(std::move(*body), true), {.body = &reader});
  if (!r.responded) return FailWrap("failed to send request", r.Error());
  if (!r.ok()) return Fail(WithRetryAdvice(Errorf("API error ({}): {}", r.status, r.body), r));

  using Outcome = AnthropicStreamReader::Outcome;
  std::optional<nimbo::Error> failure;
  // The reader's outcome decides the result; r.error is consulted only while the reader was still
  // reading.
  switch (reader.outcome()) {
    case Outcome::kCallbackFailed:
      // A failed callback gets no closing message_stop, and its own error is returned unwrapped.
      return Fail(*reader.error());
    case Outcome::kServiceError:
    case Outcome::kReadFailed:
      // An error event or an over-long line ends in failure, but the closing message_stop below is
      // still sent.
      failure = *reader.error();
      break;
    case Outcome::kReading:
      // The body ended, or the connection broke, before the service's stop.
      failure = r.error;
      // Without message_stop or [DONE] the stream fails as incomplete, even when the body ended
      // cleanly; once the reply is complete, only a transport error fails it.
      if (!reader.complete()) failure = IncompleteStream(failure);
      break;
    case Outcome::kDone:
      break;
  }
  // The consumer closes the reply here whatever the service sent; a second
  // "message_stop" after the service's own changes nothing.
  (void)callback(StreamChunk{.Type = ChunkType::kMessageStop});
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

AnthropicStreamReader::AnthropicStreamReader(StreamCallback callback)
    : callback_(std::move(callback)) {}

AnthropicStreamReader::Outcome AnthropicStreamReader::outcome() const {
  // A LineReader read error counts only if Line had not already settled the outcome.
  if (outcome_ == Outcome::kReading && readError()) return Outcome::kReadFailed;
  return outcome_;
}

const std::optional<nimbo::Error>& AnthropicStreamReader::error() const {
  if (outcome_ == Outcome::kReading && readError()) return readError();
  return error_;
}

Status AnthropicStreamReader::Line(std::string_view line) {
  // Event names, comments, id and retry lines, and blank separators are all ignored.
  if (!platform::StartsWith(line, kDataPrefix)) return Ok();
  std::string_view payload = line.substr(kDataPrefix.size());
  // [DONE] is never passed to the callback; it only marks the reply whole and stops the splitter.
  if (payload == "[DONE]") {
    complete_ = true;
    outcome_ = Outcome::kDone;
    return Fail(StopReading());
  }
  std::optional<StreamChunk> chunk = DecodeStreamEvent(payload);
  // Payloads that are not event objects are skipped without failing the stream.
  if (!chunk) return Ok();
  // complete_ is set before the callback runs, so the reply counts as whole even if the callback
  // fails on this chunk.
  if (chunk->Type == ChunkType::kMessageStop) complete_ = true;

  // The callback sees each chunk, an error event included, before that event ends the stream.
  if (auto st = callback_(*chunk); !st) {
    outcome_ = Outcome::kCallbackFailed;
    error_ = st.error();
    return Fail(StopReading());
  }
  if (chunk->Type == ChunkType::kError) {
    outcome_ = Outcome::kServiceError;
    // The payload is parsed again because the chunk keeps no error body; if that parse fails, the
    // raw payload becomes the message.
    auto parsed = platform::ParseJSON(payload);
    error_ = nimbo::Error(ServiceErrorText(parsed ? *parsed : Json(), payload));
    return Fail(StopReading());
  }
  return Ok();
}

std::optional<StreamChunk> DecodeStreamEvent(std::string_view payload, EventDecoding how) {
  if (how == EventDecoding::kAuto) {
    // The general path below builds a fresh chunk, so fields the quick path wrote before giving up
    // are dropped.
    StreamChunk chunk;
    if (QuickDecodeEvent(payload, chunk)) return chunk;
  }
  auto parsed = platform::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& ev = *parsed;

  StreamChunk chunk;
  // A type of another kind, e.g. 5, skips the whole event; null counts as absent.
  if (const Json* t = platform::FindKey(ev, "type"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    chunk.Type = platform::Kind<ChunkType>::Parse(t->get<std::string>());
  }
  if (const Json* i = platform::FindKey(ev, "index"); i != nullptr && !i->is_null()) {
    if (!i->is_number_integer()) return std::nullopt;
    // An index that is fractional, a string, or above INT64_MAX skips the event rather than being
    // truncated.
    if (i->is_number_unsigned() && i->get<uint64_t>() > INT64_MAX) return std::nullopt;
    chunk.Index = i->get<int64_t>();
  }
  // Null members count as absent, as they do for type and index above.
  auto member = [&](std::string_view key) -> const Json* {
    const Json* m = platform::FindKey(ev, key);
    return m != nullptr && !m->is_null() ? m : nullptr;
  };
  if (chunk.Type == ChunkType::kMessageStart) {
    if (const Json* m = member("message")) {
      chunk.Message = DecodeMessageResponse(*m);
      if (const Json* u = platform::FindKey(*m, "usage"); u != nullptr && u->is_object()) {
        // WireUsage is used instead of the record's decoder so that cache_read_input_tokens, under
        // the service's key, is kept.
        chunk.Message->Usage = WireUsage(*u);
      }
    }
  } else if (chunk.Type == ChunkType::kMessageDelta || chunk.Type == ChunkType::kMessageStop) {
    // The closing figures: "output_tokens" is the reply's final count, and
    // the service may repeat or complete the input and cache counts here.
    if (const Json* u = member("usage"); u != nullptr && u->is_object()) {
      // These events carry only a usage and a stop reason, so Message holds just those.
      chunk.Message = MessageResponse{.Usage = WireUsage(*u)};
    }
    // "message_delta" says why the reply ended: {"delta": {"stop_reason": ...}}.
    if (const Json* d = member("delta"); d != nullptr && d->is_object()) {
      if (const Json* r = platform::FindKey(*d, "stop_reason"); r != nullptr && r->is_string()) {
        // Message is created here when no usage came, so a stop reason alone still arrives.
        if (!chunk.Message) chunk.Message.emplace();
        chunk.Message->StopReason = platform::Kind<StopReason>::Parse(r->get<std::string>());
      }
    }
  } else if (chunk.Type == ChunkType::kBlockStart) {
    if (const Json* b = member("content_block")) chunk.ContentBlock = DecodeContentBlock(*b);
  } else if (chunk.Type == ChunkType::kBlockDelta) {
    // Only block deltas decode their delta. A message_delta's delta feeds StopReason above, and
    // its Delta stays empty.
    if (const Json* d = member("delta")) chunk.Delta = DecodeDelta(*d);
  }
  return chunk;
}

}  // namespace nimbo::provider
