#include "internal/provider/anthropic.h"

#include <cmath>
#include <utility>

#include "internal/platform/strings.h"

namespace nimbo::provider {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

// Stops the line splitter; the reader's outcome says why.
nimbo::Error StopReading() { return nimbo::Error("stop"); }

Json ConvertBlock(const ContentBlock& b) {
  Json j = Json::object();
  j["type"] = b.Type;
  if (!b.Text.empty()) j["text"] = b.Text;
  if (!b.ID.empty()) j["id"] = b.ID;
  if (!b.Name.empty()) j["name"] = b.Name;
  if (b.Input) j["input"] = *b.Input;
  if (!b.ToolUseID.empty()) j["tool_use_id"] = b.ToolUseID;
  if (b.Content) j["content"] = *b.Content;
  if (b.IsError) j["is_error"] = true;
  return j;
}

// The whole reply, strictly: a member of the wrong kind fails the parse.
Result<MessageResponse> ParseReply(std::string_view body) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return FailWrap("failed to parse response", parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) {
    return Failf("failed to parse response: json: cannot unmarshal {} into a reply object",
                 platform::JsonKind(j));
  }
  MessageResponse r;
  platform::JsonReader rd(j, "anthropicResponse");
  rd.Str("id", r.ID);
  rd.Str("model", r.Model);
  rd.Str("role", r.Role);
  rd.Str("stop_reason", r.StopReason);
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
      std::string text, id, name;
      Json input;
      platform::JsonReader er(e, "anthropicContent");
      er.Str("type", b.Type);
      er.Str("text", text);
      er.Str("id", id);
      er.Str("name", name);
      er.Raw("input", input);
      if (!er.ok()) return er.Status();
      if (!input.is_null() && !input.is_object()) {
        return Failf("json: cannot unmarshal {} into field anthropicContent.input",
                     platform::JsonKind(input));
      }
      if (b.Type == "text") {
        b.Text = std::move(text);
      } else if (b.Type == "tool_use") {
        b.ID = std::move(id);
        b.Name = std::move(name);
        if (input.is_object()) b.Input = std::move(input);
      }
      r.Content.push_back(std::move(b));
    }
    return Ok();
  });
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
  provider::Usage out = DecodeUsage(u);
  auto count = [&](std::string_view key, int64_t& field) {
    const Json* v = platform::FindKey(u, key);
    if (v == nullptr || !v->is_number_integer()) return;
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
    if (!type.empty() || !message.empty()) {
      return fmt::format("stream error: {}: {}", type, message);
    }
  }
  return fmt::format("stream error: {}", payload);
}

// A decoder for the events that make up nearly all of a stream (text and
// argument deltas, stops, pings), without building a JSON tree. It accepts
// only what it can decode exactly as the general path would: flat string
// and whole-number members, a delta object of strings, each key once and
// spelt exactly. Anything else (nested values, other spellings of a key,
// fractions, ill-formed text) makes it give up, and the general path
// decides.
class FastEventParser {
 public:
  explicit FastEventParser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool Parse(StreamChunk& chunk) {
    std::string type;
    std::optional<provider::Delta> delta;
    unsigned seen = 0;
    Ws();
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return Finish(chunk, type, delta);
    while (true) {
      std::string key;
      if (!String(key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      int k = TopKey(key);
      if (k == kFolded) return false;
      if (k != kOther) {
        if (seen & (1u << k)) return false;
        seen |= 1u << k;
      }
      switch (k) {
        case kType:
          if (Null()) break;
          if (!String(type)) return false;
          break;
        case kIndex:
          if (Null()) break;
          if (!Integer(chunk.Index)) return false;
          break;
        case kDelta:
          if (Null()) break;
          delta.emplace();
          if (!DeltaObject(*delta)) return false;
          break;
        case kMessage:
        case kContentBlock:
          if (!Null()) return false;
          break;
        default:
          if (!SkipScalar()) return false;
      }
      Ws();
      if (Eat(',')) {
        Ws();
        continue;
      }
      if (Eat('}')) break;
      return false;
    }
    return Finish(chunk, type, delta);
  }

 private:
  enum { kType, kIndex, kDelta, kMessage, kContentBlock, kFolded = 100, kOther = -1 };
  enum { kDType, kDText, kDPartial, kDReasoning, kDInput };

  bool Finish(StreamChunk& chunk, std::string& type, std::optional<provider::Delta>& delta) {
    Ws();
    if (p_ != end_) return false;
    chunk.Type = std::move(type);
    if (chunk.Type == "content_block_delta") chunk.Delta = std::move(delta);
    return true;
  }

  static int TopKey(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"type", "index", "delta", "message",
                                                 "content_block"};
    for (int i = 0; i < 5; ++i) {
      if (key == kKeys[i]) return i;
    }
    for (auto k : kKeys) {
      if (platform::EqualFoldASCII(key, k)) return kFolded;
    }
    return kOther;
  }

  static int DeltaKey(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"type", "text", "partial_json", "reasoning",
                                                 "input"};
    for (int i = 0; i < 5; ++i) {
      if (key == kKeys[i]) return i;
    }
    for (auto k : kKeys) {
      if (platform::EqualFoldASCII(key, k)) return kFolded;
    }
    return kOther;
  }

  bool DeltaObject(provider::Delta& d) {
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return true;
    unsigned seen = 0;
    while (true) {
      std::string key;
      if (!String(key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      int k = DeltaKey(key);
      if (k == kFolded) return false;
      if (k != kOther) {
        if (seen & (1u << k)) return false;
        seen |= 1u << k;
      }
      bool ok = true;
      switch (k) {
        case kDType:
          ok = Null() || String(d.Type);
          break;
        case kDText:
          ok = Null() || String(d.Text);
          break;
        case kDPartial:
          ok = Null() || String(d.PartialJSON);
          break;
        case kDReasoning:
          ok = Null() || String(d.Reasoning);
          break;
        case kDInput:
          ok = Null();
          break;
        default:
          ok = SkipScalar();
      }
      if (!ok) return false;
      Ws();
      if (Eat(',')) {
        Ws();
        continue;
      }
      return Eat('}');
    }
  }

  void Ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool Null() { return Literal("null"); }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(int& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + h;
    }
    p_ += 4;
    return true;
  }
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Length of a well-formed UTF-8 sequence at p_, 0 when ill-formed.
  size_t Utf8Len() const {
    auto b = [&](ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    ptrdiff_t n = end_ - p_;
    unsigned char c = b(0);
    auto cont = [&](ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < n && b(i) >= lo && b(i) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  bool String(std::string& out) {
    if (!Eat('"')) return false;
    out.clear();
    while (true) {
      const char* run = p_;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len = Utf8Len();
        if (len == 0) return false;
        out.append(p_, len);
        p_ += len;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int u = 0;
          if (!Hex4(u)) return false;
          uint32_t cp = static_cast<uint32_t>(u);
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            int lo = 0;
            if (!Literal("\\u") || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                 (static_cast<uint32_t>(lo) - 0xDC00);
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A whole number without fraction or exponent that fits in 64 bits.
  bool Integer(int64_t& out) {
    bool neg = Eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  }

  bool Number() {
    Eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    auto digits = [&] {
      const char* start = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != start;
    };
    if (Eat('.') && !digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!Eat('+')) Eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool SkipScalar() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string ignored;
        return String(ignored);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  const char* p_;
  const char* end_;
};

bool FastDecodeEvent(std::string_view payload, StreamChunk& chunk) {
  return FastEventParser(payload).Parse(chunk);
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url)
    : apiKey_(std::move(api_key)), baseURL_(std::move(base_url)) {}

std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key, std::string base_url) {
  return std::make_unique<AnthropicProvider>(std::move(api_key), std::move(base_url));
}

std::vector<std::string> AnthropicProvider::Models() const {
  return {
      "claude-opus-4-6",
      "claude-sonnet-4-5",
      "claude-sonnet-4-5-20250929",
      "claude-opus-4-5",
      "claude-opus-4-5-20251101",
      "claude-opus-4-1",
      "claude-opus-4-1-20250805",
      "claude-opus-4-0",
      "claude-opus-4-20250514",
      "claude-sonnet-4-0",
      "claude-sonnet-4-20250514",
      "claude-haiku-4-5",
      "claude-haiku-4-5-20251001",
      "claude-3-7-sonnet-latest",
      "claude-3-7-sonnet-20250219",
      "claude-3-5-sonnet-20241022",
      "claude-3-5-sonnet-20240620",
      "claude-3-5-haiku-latest",
      "claude-3-5-haiku-20241022",
      "claude-3-opus-20240229",
      "claude-3-sonnet-20240229",
      "claude-3-haiku-20240307",
  };
}

Json AnthropicProvider::convertMessages(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const Message& m : messages) {
    Json msg = Json::object();
    msg["role"] = m.Role;
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      msg["content"] = *text;
    } else if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content)) {
      Json arr = Json::array();
      for (const ContentBlock& b : *blocks) {
        if (!OnlySignature(b)) arr.push_back(ConvertBlock(b));
      }
      msg["content"] = std::move(arr);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

Result<std::string> AnthropicProvider::BuildRequestBody(const MessageRequest& req, bool stream) {
  if (!std::isfinite(req.Temperature)) {
    return Failf("failed to marshal request: json: unsupported value: {}", req.Temperature);
  }
  Json body = Json::object();
  body["model"] = req.Model;
  body["max_tokens"] = req.MaxTokens;
  body["messages"] = convertMessages(req.Messages);
  if (stream) body["stream"] = true;
  if (!req.System.empty()) body["system"] = req.System;
  if (req.Temperature != 0) body["temperature"] = req.Temperature;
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
  r.url = baseURL_ + "/messages";
  r.headers = {
      {"Content-Type", "application/json"},
      {"x-api-key", apiKey_},
      {"anthropic-version", std::string(kAnthropicVersion)},
  };
  if (stream) r.headers.emplace_back("Accept", "text/event-stream");
  r.body = std::move(body);
  return r;
}

Result<MessageResponse> AnthropicProvider::CreateMessage(const Context& ctx,
                                                         const MessageRequest& req) {
  auto body = BuildRequestBody(req, false);
  if (!body) return Fail(body.error());

  Reply r = ReadReply(client_, ctx, NewRequest(std::move(*body), false));
  if (!r.responded) return FailWrap("failed to send request", r.Error());
  if (r.error) return FailWrap("failed to read response", *r.error);
  if (!r.ok()) return Failf("API error ({}): {}", r.status, r.body);
  return ParseReply(r.body);
}

Status AnthropicProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                        const StreamCallback& callback) {
  auto body = BuildRequestBody(req, true);
  if (!body) return Fail(body.error());

  AnthropicStreamReader reader(callback);
  Reply r = ReadReply(client_, ctx, NewRequest(std::move(*body), true), {.body = &reader});
  if (!r.responded) return FailWrap("failed to send request", r.Error());
  if (!r.ok()) return Failf("API error ({}): {}", r.status, r.body);

  using Outcome = AnthropicStreamReader::Outcome;
  std::optional<nimbo::Error> failure;
  switch (reader.outcome()) {
    case Outcome::kCallbackFailed:
      return Fail(*reader.error());
    case Outcome::kServiceError:
    case Outcome::kReadFailed:
      failure = *reader.error();
      break;
    case Outcome::kReading:
      // The body ended, or the connection broke, before the service's stop.
      failure = r.error;
      if (!reader.complete()) failure = IncompleteStream(failure);
      break;
    case Outcome::kDone:
      break;
  }
  // The consumer closes the reply here whatever the service sent; a second
  // "message_stop" after the service's own changes nothing.
  (void)callback(StreamChunk{.Type = "message_stop"});
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

AnthropicStreamReader::AnthropicStreamReader(StreamCallback callback)
    : callback_(std::move(callback)) {}

AnthropicStreamReader::Outcome AnthropicStreamReader::outcome() const {
  if (outcome_ == Outcome::kReading && readError()) return Outcome::kReadFailed;
  return outcome_;
}

const std::optional<nimbo::Error>& AnthropicStreamReader::error() const {
  if (outcome_ == Outcome::kReading && readError()) return readError();
  return error_;
}

Status AnthropicStreamReader::Line(std::string_view line) {
  if (!platform::StartsWith(line, kDataPrefix)) return Ok();
  std::string_view payload = line.substr(kDataPrefix.size());
  if (payload == "[DONE]") {
    complete_ = true;
    outcome_ = Outcome::kDone;
    return Fail(StopReading());
  }
  std::optional<StreamChunk> chunk = DecodeStreamEvent(payload);
  if (!chunk) return Ok();
  if (chunk->Type == "message_stop") complete_ = true;

  if (auto st = callback_(*chunk); !st) {
    outcome_ = Outcome::kCallbackFailed;
    error_ = st.error();
    return Fail(StopReading());
  }
  if (chunk->Type == "error") {
    outcome_ = Outcome::kServiceError;
    auto parsed = platform::ParseJSON(payload);
    error_ = nimbo::Error(ServiceErrorText(parsed ? *parsed : Json(), payload));
    return Fail(StopReading());
  }
  return Ok();
}

std::optional<StreamChunk> DecodeStreamEvent(std::string_view payload, EventDecoding how) {
  if (how == EventDecoding::kAuto) {
    StreamChunk chunk;
    if (FastDecodeEvent(payload, chunk)) return chunk;
  }
  auto parsed = platform::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& ev = *parsed;

  StreamChunk chunk;
  if (const Json* t = platform::FindKey(ev, "type"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    chunk.Type = t->get<std::string>();
  }
  if (const Json* i = platform::FindKey(ev, "index"); i != nullptr && !i->is_null()) {
    if (!i->is_number_integer()) return std::nullopt;
    if (i->is_number_unsigned() && i->get<uint64_t>() > INT64_MAX) return std::nullopt;
    chunk.Index = i->get<int64_t>();
  }
  auto member = [&](std::string_view key) -> const Json* {
    const Json* m = platform::FindKey(ev, key);
    return m != nullptr && !m->is_null() ? m : nullptr;
  };
  if (chunk.Type == "message_start") {
    if (const Json* m = member("message")) {
      chunk.Message = DecodeMessageResponse(*m);
      if (const Json* u = platform::FindKey(*m, "usage"); u != nullptr && u->is_object()) {
        chunk.Message->Usage = WireUsage(*u);
      }
    }
  } else if (chunk.Type == "message_delta" || chunk.Type == "message_stop") {
    // The closing figures: "output_tokens" is the reply's final count, and
    // the service may repeat or complete the input and cache counts here.
    if (const Json* u = member("usage"); u != nullptr && u->is_object()) {
      chunk.Message = MessageResponse{.Usage = WireUsage(*u)};
    }
  } else if (chunk.Type == "content_block_start") {
    if (const Json* b = member("content_block")) chunk.ContentBlock = DecodeContentBlock(*b);
  } else if (chunk.Type == "content_block_delta") {
    if (const Json* d = member("delta")) chunk.Delta = DecodeDelta(*d);
  }
  return chunk;
}

}  // namespace nimbo::provider
