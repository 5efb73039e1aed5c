/*
 * Sends Messages requests to Bedrock's invoke endpoints and signs each one with AWS Signature
 * Version 4, using credentials read from the environment when the provider is built. NewRequest
 * builds the JSON body with the Anthropic message writer and sets the content headers. signRequest
 * then adds the date, the optional session token, the body hash and Authorization;
 * buildCanonicalHeaders and deriveSigningKey supply its parts. CreateMessage reads a whole reply
 * and parses it. StreamMessage passes the body to a StreamReader, which decodes event-stream
 * messages, unwraps base64 "bytes" payloads and passes each event to the caller's callback as a
 * StreamChunk. Failed replies and exceptions raised inside the stream both go through
 * ClassifyError, so they are worded alike.
 */
#include "internal/provider/bedrock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/eventstream.h"
#include "internal/provider/reply.h"
#include "internal/provider/transform.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

// Service name used both in the credential scope and in the signing-key chain; the two must match.
constexpr std::string_view kService = "bedrock";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Returned by signRequest when either key is empty; a session token alone is not enough.
constexpr std::string_view kNoCredentials =
    "AWS credentials not configured. Set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment "
    "variables";

// An unset variable and an empty one both give "", so callers test only for emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The RFC 3986 unreserved set, which Signature Version 4 leaves unencoded.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte but the unreserved ones as %XX; "/" too unless keep_slash.
std::string UriEncode(std::string_view s, bool keep_slash) {
  // Uppercase hex, as the signature format expects; for example ':' (0x3A) becomes "%3A" and a
  // space becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// path keeps its leading '/', and query has no '?'; both stay empty when the URL has neither.
struct URLParts {
  std::string host;  // as the Host header carries it
  std::string path;
  std::string query;
};

// Enough of a URL for signing: the scheme's default port is left out of the
// host, as the HTTP client leaves it out of the Host header it sends.
Result<URLParts> SplitURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Failf("invalid URL {}", url);
  const std::string scheme = platform::ToLower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment is dropped first, so a '/' or '?' inside it cannot move the split points below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  // Userinfo is removed at the last '@', so only the host and port remain.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return Failf("invalid URL {}: no host", url);
  URLParts u;
  u.host = std::string(authority);
  if ((scheme == "https" && platform::EndsWith(u.host, ":443")) ||
      (scheme == "http" && platform::EndsWith(u.host, ":80"))) {
    // The host ends with the port, so rfind finds the colon that starts it.
    u.host.erase(u.host.rfind(':'));
  }
  // A URL with neither '/' nor '?' after the host leaves path empty, and signRequest then signs
  // "/".
  if (auth_end != std::string_view::npos) {
    std::string_view tail = rest.substr(auth_end);
    const size_t q = tail.find('?');
    u.path = std::string(tail.substr(0, q));
    if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  }
  return u;
}

// Removes every header with this name in any letter case before appending, so the name appears
// once and ends up last.
void SetHeader(platform::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return platform::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// The returned pointer points into obj and is valid only while obj lives; a non-object gives
// nullptr.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-string member gives "".
std::string StrMember(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON number cut toward zero; 0 for anything else or out of range.
int64_t IntMember(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX does not fit and gives 0.
    if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) return 0;
    return v->get<int64_t>();
  }
  // For example, 3.9 gives 3, -2.7 gives -2, and 1e19 gives 0 because it reaches 2^63.
  const double d = std::trunc(v->get<double>());
  if (!std::isfinite(d) || d >= 0x1p63 || d < -0x1p63) return 0;
  return static_cast<int64_t>(d);
}

// The status with which Bedrock answers the same failure outside a stream,
// so that a streamed exception is worded, and retried, like that reply.
int64_t ExceptionStatus(std::string_view type) {
  struct Row {
    std::string_view type;
    int64_t status;
  };
  // The statuses are looked up by exception type regardless of letter case; an unknown type gives
  // 0.
  static constexpr Row kRows[] = {
      {"accessDeniedException", 403},       {"internalServerException", 500},
      {"modelErrorException", 424},         {"modelNotReadyException", 429},
      {"modelStreamErrorException", 424},   {"modelTimeoutException", 408},
      {"resourceNotFoundException", 404},   {"serviceQuotaExceededException", 400},
      {"serviceUnavailableException", 503}, {"throttlingException", 429},
      {"validationException", 400},
  };
  for (const Row& r : kRows) {
    if (platform::EqualFold(r.type, type)) return r.status;
  }
  return 0;
}

// A failure the service reported inside the stream. Its text follows the
// classification of a failed reply and names the exception type; the
// service's message is left out where the classification leaves the body
// out (a rate limit), since its wording ("Too many tokens") could read as a
// context overflow and stop the retry.
nimbo::Error StreamFailure(std::string_view type, std::string_view message) {
  // The text to classify is "type: message", or just the type when the message is empty.
  std::string own = message.empty() ? std::string(type) : fmt::format("{}: {}", type, message);
  // The body argument is empty, so the classified wording depends only on this text and the
  // status.
  auto c = ClassifyError(nimbo::Error(own), ExceptionStatus(type), "");
  std::string text = c->Message;
  // This makes the exception type appear in the final text, whatever wording ClassifyError chose.
  if (!platform::Contains(text, type)) text += fmt::format(" ({})", type);
  return nimbo::Error(std::move(text));
}

// Uses a non-empty "message" member, then "Message", and otherwise the trimmed raw payload, which
// also covers payloads that are not JSON.
std::string ExceptionMessage(std::string_view payload) {
  auto parsed = platform::ParseJSON(payload);
  if (parsed && parsed->is_object()) {
    for (std::string_view key : {"message", "Message"}) {
      if (std::string m = StrMember(*parsed, key); !m.empty()) return m;
    }
  }
  return std::string(platform::TrimSpace(payload));
}

// Turns the messages of a streamed reply into chunks as they arrive.
class StreamReader : public BodyReader {
 public:
  // callback_ is held by reference, so the reader must not outlive the callback; decoder_ calls
  // HandleMessage once for each decoded message.
  StreamReader(const StreamCallback& callback, std::string model)
      : callback_(callback),
        model_(std::move(model)),
        decoder_([this](const EventStreamMessage& m) { return HandleMessage(m); }) {}

  // Once stopped, data is ignored and every call returns false.
  bool Feed(std::string_view data) override {
    if (stopped_) return false;
    // A decode failure goes to Stop. If the failure was a callback error passed back from
    // HandleMessage, callbackError_ is already set and Stop records nothing further.
    if (auto st = decoder_.Feed(data); !st) Stop(st.error());
    return !stopped_;
  }

  // End of body: a message cut short is the error (cut()).
  bool Finish() override {
    // After a stop, cut_ stays empty, so StreamMessage reports the earlier error rather than a
    // truncation.
    if (stopped_) return false;
    if (auto st = decoder_.Finish(); !st) {
      cut_ = st.error();
      return false;
    }
    return true;
  }
  const std::optional<nimbo::Error>& cut() const { return cut_; }
  // The service's "message_stop" has arrived: the reply is whole.
  bool complete() const { return complete_; }

  // The callback's own error, returned unchanged.
  const std::optional<nimbo::Error>& callbackError() const { return callbackError_; }
  // A corrupt stream or a failure the service reported in it.
  const std::optional<nimbo::Error>& streamError() const { return streamError_; }

 private:
  // The first error wins, and an error already recorded from the callback keeps precedence over
  // any later stream error.
  void Stop(const nimbo::Error& err) {
    stopped_ = true;
    if (!callbackError_ && !streamError_) streamError_ = err;
  }

  // Exception and error messages end the stream with a classified failure. Other non-event message
  // types are skipped. An event whose payload is not a JSON object is dropped without failing the
  // stream.
  Status HandleMessage(const EventStreamMessage& m) {
    const std::string_view kind = m.Header(":message-type");
    if (kind == "exception") {
      std::string_view type = m.Header(":exception-type");
      return Fail(StreamFailure(type.empty() ? "exception" : type, ExceptionMessage(m.payload)));
    }
    if (kind == "error") {
      std::string_view code = m.Header(":error-code");
      return Fail(StreamFailure(code.empty() ? "error" : code, m.Header(":error-message")));
    }
    // A message with no type header is handled as an event.
    if (!kind.empty() && kind != "event") return Ok();

    auto parsed = platform::ParseJSON(m.payload);
    if (!parsed || !parsed->is_object()) return Ok();
    Json event = std::move(*parsed);
    // A string "bytes" member is replaced by the JSON object it decodes to; invalid base64, or an
    // inner value that is not an object, drops the event.
    if (const Json* bytes = Member(event, "bytes"); bytes != nullptr && bytes->is_string()) {
      std::string decoded;
      if (!platform::Base64Decode(bytes->get<std::string>(), decoded)) return Ok();
      auto inner = platform::ParseJSON(decoded);
      if (!inner || !inner->is_object()) return Ok();
      event = std::move(*inner);
    }
    std::optional<StreamChunk> chunk = ChunkOf(event);
    if (!chunk) return Ok();
    // complete_ is set before the callback runs, so it stays true even if the callback then fails;
    // callbackError_ still takes precedence in StreamMessage.
    if (chunk->Type == ChunkType::kMessageStop) complete_ = true;
    // A failing callback stops the reader, and its error is returned to the decoder unchanged.
    if (auto st = callback_(*chunk); !st) {
      callbackError_ = st.error();
      stopped_ = true;
      return st;
    }
    return Ok();
  }

  // The chunk type is parsed from "type". Only the six types handled below produce a chunk; any
  // other type, or none, gives nullopt and the event is skipped.
  std::optional<StreamChunk> ChunkOf(const Json& event) const {
    const std::string type = StrMember(event, "type");
    StreamChunk c{.Type = platform::Kind<ChunkType>::Parse(type)};
    if (type == "message_start") {
      // Model is the model from the request, not one named in the event.
      c.Message = MessageResponse{.Model = model_, .Role = Role::kAssistant};
      // The service's start counts (the input count is reported only here).
      if (const Json* m = Member(event, "message")) {
        if (const Json* u = Member(*m, "usage")) c.Message->Usage = AnthropicUsage(*u);
      }
    } else if (type == "content_block_start") {
      c.Index = IntMember(event, "index");
      const Json* b = Member(event, "content_block");
      // A missing content_block becomes a null Json, so each field reads as "".
      const Json block = b != nullptr ? *b : Json();
      c.ContentBlock =
          ContentBlock{.Type = platform::Kind<BlockType>::Parse(StrMember(block, "type")),
                       .Text = StrMember(block, "text"),
                       .ID = StrMember(block, "id"),
                       .Name = StrMember(block, "name")};
    } else if (type == "content_block_delta") {
      c.Index = IntMember(event, "index");
      const Json* d = Member(event, "delta");
      const Json delta = d != nullptr ? *d : Json();
      // All four fields are filled whatever the delta type, so fields the delta lacks are "".
      c.Delta = provider::Delta{.Type = StrMember(delta, "type"),
                                .Text = StrMember(delta, "text"),
                                .PartialJSON = StrMember(delta, "partial_json"),
                                .Reasoning = StrMember(delta, "thinking")};
    } else if (type == "content_block_stop") {
      c.Index = IntMember(event, "index");
    } else if (type == "message_delta" || type == "message_stop") {
      const Json* u = Member(event, "usage");
      // A missing usage member gives a default-constructed Usage; message_stop takes this same
      // path.
      c.Message = MessageResponse{.Usage = u != nullptr ? AnthropicUsage(*u) : Usage{}};
      // The Anthropic model's own reason, in its own words.
      if (const Json* d = Member(event, "delta"))
        c.Message->StopReason = platform::Kind<StopReason>::Parse(StrMember(*d, "stop_reason"));
    } else {
      return std::nullopt;
    }
    return c;
  }

  // A reference: the caller's callback must outlive this reader.
  const StreamCallback& callback_;
  std::string model_;
  EventStreamDecoder decoder_;
  // Set by Stop or by a failing callback; after that, Feed and Finish return false.
  bool stopped_ = false;
  bool complete_ = false;
  std::optional<nimbo::Error> callbackError_;
  std::optional<nimbo::Error> streamError_;
  // Set only by Finish, when the decoder reports that the body ended inside a message.
  std::optional<nimbo::Error> cut_;
};

}  // namespace

// Hex of the SHA-256 digest, used for the body hash and for the hash of the canonical request.
std::string sha256Hex(std::string_view data) { return platform::HexEncode(platform::Sha256(data)); }

// Returns the raw MAC, so deriveSigningKey can use each result as the next key; only the final
// signature is hex-encoded.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  return platform::HmacSha256(key, data);
}

// Credentials are read once, here, so later changes to the environment do not affect this
// provider.
BedrockProvider::BedrockProvider(std::string region, BedrockOptions opts)
    : region_(std::move(region)),
      accessKey_(Env("AWS_ACCESS_KEY_ID")),
      secretKey_(Env("AWS_SECRET_ACCESS_KEY")),
      token_(Env("AWS_SESSION_TOKEN")),
      opts_(std::move(opts)) {
  // The region falls back to AWS_DEFAULT_REGION, then AWS_REGION, then "us-east-1". Trailing
  // slashes are then stripped from base_url so endpoint does not produce "//model".
  if (region_.empty()) region_ = Env("AWS_DEFAULT_REGION");
  if (region_.empty()) region_ = Env("AWS_REGION");
  if (region_.empty()) region_ = "us-east-1";
  while (platform::EndsWith(opts_.base_url, "/")) opts_.base_url.pop_back();
}

std::unique_ptr<BedrockProvider> NewBedrockProvider(std::string region, BedrockOptions opts) {
  return std::make_unique<BedrockProvider>(std::move(region), std::move(opts));
}

std::vector<std::string> BedrockProvider::Models() const { return config::ModelsOf(Name()); }

std::string BedrockProvider::endpoint(std::string_view model, bool stream) const {
  std::string base = opts_.base_url.empty()
                         ? fmt::format("https://bedrock-runtime.{}.amazonaws.com", region_)
                         : opts_.base_url;
  return fmt::format("{}/model/{}/{}", base, UriEncode(model, false),
                     stream ? "invoke-with-response-stream" : "invoke");
}

// Temperature is sent only when it is above 0. NaN compares false and is left out like 0, while
// positive infinity reaches the finiteness check and fails.
Result<std::string> BedrockProvider::buildRequestBody(const MessageRequest& req) {
  Json body = Json::object();
  body["anthropic_version"] = kBedrockAnthropicVersion;
  // The Anthropic writer: Bedrock serves the same Messages body.
  body["messages"] = AnthropicProvider::convertMessages(req.Messages);
  // max_tokens is always sent, even when it is 0.
  body["max_tokens"] = req.MaxTokens;
  if (!req.System.empty()) body["system"] = req.System;
  if (req.Temperature > 0) {
    if (!std::isfinite(req.Temperature)) {
      return Failf("failed to marshal request: json: unsupported value: {}", req.Temperature);
    }
    body["temperature"] = req.Temperature;
  }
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

// Fails on bad JSON or a non-object root. Non-object content entries are skipped, and an unknown
// block type is kept with only its Type set. input is copied only when it is an object.
Result<MessageResponse> BedrockProvider::parseAnthropicResponse(std::string_view body,
                                                                const std::string& model) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return FailWrap("failed to parse response", parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) {
    return Failf("failed to parse response: json: cannot unmarshal {} into a reply object",
                 platform::JsonKind(j));
  }
  MessageResponse r{.ID = StrMember(j, "id"),
                    .Model = model,
                    .Role = Role::kAssistant,
                    .StopReason = platform::Kind<StopReason>::Parse(StrMember(j, "stop_reason"))};
  // A missing or non-array content leaves Content empty.
  if (const Json* content = Member(j, "content"); content != nullptr && content->is_array()) {
    for (const Json& e : *content) {
      if (!e.is_object()) continue;
      ContentBlock b{.Type = platform::Kind<BlockType>::Parse(StrMember(e, "type"))};
      if (b.Type == BlockType::kText) {
        b.Text = StrMember(e, "text");
      } else if (b.Type == BlockType::kToolUse) {
        b.ID = StrMember(e, "id");
        b.Name = StrMember(e, "name");
        if (const Json* in = Member(e, "input"); in != nullptr && in->is_object()) b.Input = *in;
      }
      r.Content.push_back(std::move(b));
    }
  }
  if (const Json* u = Member(j, "usage"); u != nullptr && u->is_object()) {
    r.Usage = AnthropicUsage(*u);
  }
  return r;
}

// Selects Content-Type, Host and x-amz-* headers, lowercases their names and trims their values.
// Only the first value for each name is kept, so an existing Host header takes precedence over the
// host taken from the URL. Example: Content-Type plus the URL host give the block
// "content-type:application/json\nhost:h\n" and the list "content-type;host".
Result<BedrockProvider::CanonicalHeaders> BedrockProvider::buildCanonicalHeaders(
    const platform::HttpRequest& request) {
  auto url = SplitURL(request.url);
  if (!url) return Fail(url.error());
  std::vector<std::pair<std::string, std::string>> picked;
  auto add = [&](std::string name, std::string_view value) {
    for (const auto& s : picked) {
      if (s.first == name) return;  // the first value of a name counts
    }
    picked.emplace_back(std::move(name), std::string(platform::TrimSpace(value)));
  };
  for (const auto& [name, value] : request.headers) {
    std::string lower = platform::ToLower(name);
    if (lower == "content-type" || lower == "host" || platform::StartsWith(lower, "x-amz-")) {
      add(std::move(lower), value);
    }
  }
  add("host", url->host);
  // Names are unique after add, so this sorts by name. Accept is not selected and so is not
  // signed.
  std::sort(picked.begin(), picked.end());
  CanonicalHeaders out;
  for (const auto& [name, value] : picked) {
    out.block.append(name).append(":").append(value).append("\n");
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  return out;
}

// Chains HMACs, starting with "AWS4" plus the secret as the key and the date as the data, then
// using each result as the key for region, service and "aws4_request" in turn.
std::string BedrockProvider::deriveSigningKey(std::string_view date,
                                              std::string_view service) const {
  std::string k = hmacSHA256("AWS4" + secretKey_, date);
  k = hmacSHA256(k, region_);
  k = hmacSHA256(k, service);
  return hmacSHA256(k, "aws4_request");
}

// Must run after the body and headers are final, since both are fixed into the signature; changing
// the body or a signed header afterwards invalidates it. The time comes from opts_.clock when one
// is set, and otherwise from the system clock.
Status BedrockProvider::signRequest(platform::HttpRequest& request, std::string_view body) const {
  if (accessKey_.empty() || secretKey_.empty()) return Fail(std::string(kNoCredentials));
  auto url = SplitURL(request.url);
  if (!url) return Fail(url.error());

  const platform::Time now =
      (opts_.clock != nullptr ? *opts_.clock : platform::SystemClock()).Now().UTC();
  const std::string date = now.Format("%Y%m%d");
  const std::string stamp = now.Format("%Y%m%dT%H%M%SZ");
  const std::string body_hash = sha256Hex(body);

  // These are set before canonicalisation so they are among the signed headers.
  SetHeader(request.headers, "X-Amz-Date", stamp);
  if (!token_.empty()) SetHeader(request.headers, "X-Amz-Security-Token", token_);
  SetHeader(request.headers, "X-Amz-Content-Sha256", body_hash);

  auto headers = buildCanonicalHeaders(request);
  if (!headers) return Fail(headers.error());
  // The path as sent, encoded once more: services other than S3 sign the
  // doubly encoded form, so a model's "%3A" is signed as "%253A".
  const std::string uri = url->path.empty() ? "/" : UriEncode(url->path, true);
  // Six lines: method, encoded path, query exactly as given, the header block (its trailing
  // newline produces the blank line), the signed-header list, and the body hash.
  const std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, uri, url->query, headers->block,
                  headers->signed_headers, body_hash);

  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region_, kService);
  const std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, stamp, scope, sha256Hex(canonical));
  const std::string signature =
      platform::HexEncode(hmacSHA256(deriveSigningKey(date, kService), to_sign));
  // Authorization does not start with x-amz-, so buildCanonicalHeaders never signs it.
  SetHeader(request.headers, "Authorization",
            fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                        accessKey_, scope, headers->signed_headers, signature));
  return Ok();
}

Result<platform::HttpRequest> BedrockProvider::NewRequest(const MessageRequest& req,
                                                          bool stream) const {
  auto body = buildRequestBody(req);
  if (!body) return Fail(body.error());
  platform::HttpRequest hr;
  hr.method = "POST";
  hr.url = endpoint(req.Model, stream);
  // The header list is replaced as a whole, and signRequest then adds its own headers to it.
  hr.headers = {
      {"Content-Type", "application/json"},
      {"Accept", stream ? "application/vnd.amazon.eventstream" : "application/json"},
  };
  hr.body = std::move(*body);
  // The exact body that is sent is hashed, so the signature covers what goes over the wire.
  if (auto st = signRequest(hr, hr.body); !st)
    return FailWrap("failed to sign request", st.error());
  return hr;
}

Result<MessageResponse> BedrockProvider::CreateMessage(const Context& ctx,
                                                       const MessageRequest& req) {
  auto hr = NewRequest(req, false);
  if (!hr) return Fail(hr.error());

  // Checks run in order: no response at all, a read error, a failing status (classified, with
  // retry advice), and only then parsing.
  Reply r = ReadReply(client_, ctx, *hr, {.idle_timeout = opts_.idle_timeout});
  if (!r.responded) return FailWrap("bedrock request failed", r.Error());
  if (r.error) return FailWrap("failed to read response", *r.error);
  if (!r.ok()) {
    return Fail(
        WithRetryAdvice(ClassifyError(nimbo::Error(r.body), r.status, r.body)->ToError(), r));
  }
  return parseAnthropicResponse(r.body, req.Model);
}

Status BedrockProvider::StreamMessage(const Context& ctx, const MessageRequest& req,
                                      const StreamCallback& callback) {
  auto hr = NewRequest(req, true);
  if (!hr) return Fail(hr.error());

  // The reader lives on this stack for the whole read, which keeps its reference to callback
  // valid.
  StreamReader reader(callback, req.Model);
  Reply r = ReadReply(client_, ctx, *hr, {.body = &reader, .idle_timeout = opts_.idle_timeout});
  if (!r.responded) return FailWrap("bedrock stream request failed", r.Error());
  if (!r.ok()) {
    return Fail(
        WithRetryAdvice(ClassifyError(nimbo::Error(r.body), r.status, r.body)->ToError(), r));
  }
  // Precedence: callback error, then a reported or corrupt-stream error, then truncation.
  if (reader.callbackError()) return Fail(*reader.callbackError());
  if (reader.streamError()) return Fail(*reader.streamError());
  // The connection broke, or the body ended (perhaps inside a message),
  // with or without the service's stop.
  std::optional<nimbo::Error> cut = r.error ? r.error : reader.cut();
  // Without message_stop the stream counts as incomplete even when cut is empty; with it, a
  // trailing truncated message still fails.
  if (!reader.complete()) return Fail(IncompleteStream(cut));
  if (cut) return Fail(*cut);
  return Ok();
}

}  // namespace nimbo::provider
