/*
 * Tests BedrockProvider against a scripted local HTTP server, with a fake clock fixed at one
 * instant so dates and signatures come out the same on every run. The fixture exports example
 * credentials, clears the region variables and points each provider at the server. Each test then
 * drives CreateMessage or StreamMessage and checks either the request the server recorded or the
 * chunks a Recorder collected. Signatures are recomputed by a second Signature Version 4 written
 * here directly on OpenSSL, so the provider's own helpers are not checked against themselves.
 * Streamed replies are built from the frame helpers of eventstream_test_support and served whole,
 * in pieces or with delays.
 */
#include "internal/provider/bedrock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/eventstream_test_support.h"

namespace nimbo::provider {
namespace {

using namespace std::chrono_literals;
using namespace eventstreamtest;
using nimbo::testing::RecordedRequest;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed credentials keep Authorization headers reproducible; ExpectedSignature uses kSecretKey
// directly, so it must stay the value AwsEnv exports by default.
constexpr const char* kAccessKey = "AKIDEXAMPLE";
constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// 2015-08-30T12:36:00Z, seen from a clock one hour east of UTC.
const platform::Time kSignTime = platform::Time::FromUnix(1440938160, 0, 3600);
// The clock the tests hand to providers. Its one-hour offset is not meant to reach the wire: the
// X-Amz-Date expected below is written with the UTC hour and a trailing Z.
const nimbo::testing::FakeClock kSignClock(kSignTime);

// The AWS variables as a test wants them, restored afterwards.
struct AwsEnv {
  // Members are initialised in declaration order, so the three credential variables are set before
  // the two region variables are cleared. The token defaults to nullptr, which is why requests in
  // most tests carry no X-Amz-Security-Token.
  explicit AwsEnv(const char* access = kAccessKey, const char* secret = kSecretKey,
                  const char* token = nullptr)
      : access_(ScopedEnv("AWS_ACCESS_KEY_ID", access)),
        secret_(ScopedEnv("AWS_SECRET_ACCESS_KEY", secret)),
        token_(ScopedEnv("AWS_SESSION_TOKEN", token)) {}
  ScopedEnv access_;
  ScopedEnv secret_;
  ScopedEnv token_;
  // Both region variables are cleared so that a region set in the surrounding environment cannot
  // change the endpoint or the credential scope; a test that wants one sets it with its own
  // ScopedEnv.
  ScopedEnv region_{"AWS_REGION", nullptr};
  ScopedEnv default_region_{"AWS_DEFAULT_REGION", nullptr};
};

// --- an independent Signature Version 4, on OpenSSL directly -------------

std::string RawSha256(std::string_view s) {
  // Raw 32-byte digest; Hex turns it into the lower-case form the headers and the canonical
  // request use.
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string RawHmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // With EVP_sha256, len comes back as 32, and only those bytes are kept.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view raw) {
  std::string out;
  // Two lower-case hex digits per byte, so a byte 0x0a becomes "0a" and a 32-byte digest becomes
  // 64 characters.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The signature of a request as the server received it, for the headers
// that the Authorization header says were signed.
std::string ExpectedSignature(const RecordedRequest& r, const std::string& signed_headers,
                              const std::string& date, const std::string& region) {
  // Canonical URI: the path as received is encoded once more, byte by byte, keeping only
  // unreserved characters and '/'. The '%' of an already encoded path is itself encoded, so
  // "/model/a%3A0/invoke" becomes "/model/a%253A0/invoke"; the signature matches only if the
  // provider signed the path in that twice-encoded form.
  std::string uri;
  for (unsigned char c : r.path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  std::string block;
  // The header block is rebuilt from the headers as they arrived, in the order and lower-cased
  // form the Authorization header lists them, with surrounding spaces trimmed from each value.
  for (const std::string& name : platform::Split(signed_headers, ";")) {
    block += name + ":" + std::string(platform::TrimSpace(r.Header(name))) + "\n";
  }
  // Hashing the received body rather than the request that was built also catches a body that
  // changed between signing and sending.
  const std::string body_hash = Hex(RawSha256(r.body));
  // The header block already ends in "\n", so the extra "\n" here leaves the empty line that
  // separates the headers from the signed-header list.
  const std::string canonical = r.method + "\n" + uri + "\n" + r.query + "\n" + block + "\n" +
                                signed_headers + "\n" + body_hash;
  const std::string scope = date + "/" + region + "/bedrock/aws4_request";
  // The date-time is taken from the received X-Amz-Date header, so the check holds for whatever
  // instant the provider stamped, while the scope date is passed in by the caller.
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + r.Header("X-Amz-Date") + "\n" + scope + "\n" +
                              Hex(RawSha256(canonical));
  // Key chain: HMAC of the date under "AWS4"+secret, then region, service and "aws4_request" in
  // turn, each step keyed by the previous raw result.
  std::string key = RawHmac(std::string("AWS4") + kSecretKey, date);
  key = RawHmac(key, region);
  key = RawHmac(key, "bedrock");
  key = RawHmac(key, "aws4_request");
  return Hex(RawHmac(key, to_sign));
}

struct Authorization {
  std::string credential, signed_headers, signature;
};

Authorization ParseAuthorization(std::string_view header) {
  Authorization a;
  // 17 is the length of "AWS4-HMAC-SHA256 ", the scheme and its following space.
  EXPECT_TRUE(platform::StartsWith(header, "AWS4-HMAC-SHA256 ")) << header;
  // Parts are separated by ", "; the offsets 11, 14 and 10 are the lengths of "Credential=",
  // "SignedHeaders=" and "Signature=". A missing part stays empty, and the comparisons in the test
  // then fail.
  for (const std::string& part : platform::Split(header.substr(17), ", ")) {
    if (platform::StartsWith(part, "Credential=")) a.credential = part.substr(11);
    if (platform::StartsWith(part, "SignedHeaders=")) a.signed_headers = part.substr(14);
    if (platform::StartsWith(part, "Signature=")) a.signature = part.substr(10);
  }
  return a;
}

// --- requests and replies ---------------------------------------------

MessageRequest SimpleRequest(std::string model = "anthropic.claude-sonnet-4-20250514-v1:0") {
  // One user message "x" and MaxTokens 10, the request whose body TemperatureOnlyWhenPositive
  // spells out as "bare".
  return MessageRequest{.Model = std::move(model),
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("x")}},
                        .MaxTokens = 10};
}

ScriptedReply Stream(std::vector<std::string> chunks, std::chrono::milliseconds delay = 0ms) {
  ScriptedReply r;
  // A streamed reply: the event-stream content type, the given chunks sent with chunk_delay
  // between them, and no declared content length.
  r.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}};
  r.body_chunks = std::move(chunks);
  r.chunk_delay = delay;
  r.content_length = false;
  return r;
}

std::vector<std::string> Pieces(std::string_view s, size_t n) {
  std::vector<std::string> out;
  // Consecutive n-byte pieces, the last one shorter: a 10-byte string with n = 7 gives pieces of 7
  // and 3 bytes, and n equal to the size gives one piece.
  for (size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

struct Recorder {
  std::vector<StreamChunk> chunks;
  std::vector<std::string> reasoning;
  // The assembler folds the chunks into a MessageResponse as they arrive; thinking deltas are
  // passed to on_reasoning and collected in reasoning.
  StreamAssembler assembler{
      {.on_reasoning = [this](std::string_view r) { reasoning.emplace_back(r); }}};

  StreamCallback Callback() {
    // Records each chunk and feeds it to the assembler; it never fails, so a stream runs to its
    // end unless the provider stops it.
    return [this](const StreamChunk& c) -> Status {
      chunks.push_back(c);
      assembler.Add(c);
      return Ok();
    };
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& c : chunks) t.push_back(std::string(c.Type.Text()));
    return t;
  }
};

// Supplies input_tokens 25 for the assembled usage. StreamInPieces expects an empty ID and the
// request's model, so neither the id nor the model given here reaches the assembled response.
const std::string kMessageStart =
    R"({"type":"message_start","message":{"id":"msg_bdrk_01","type":"message","role":"assistant",)"
    R"("model":"claude-sonnet-4-20250514","content":[],)"
    R"("usage":{"input_tokens":25,"output_tokens":1}}})";
// The invocation metrics member is extra to the Anthropic event and must not keep the message_stop
// from being delivered.
const std::string kMessageStop =
    R"({"type":"message_stop","amazon-bedrock-invocationMetrics":{"inputTokenCount":25,)"
    R"("outputTokenCount":40}})";

// Braces are doubled because fmt treats single ones as replacement fields; the text is placed
// inside the JSON string unescaped.
std::string TextDelta(std::string_view text) {
  return fmt::format(
      R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
      text);
}

// A reply with a text block and a tool call whose arguments come in pieces,
// as Bedrock frames it.
std::string Transcript() {
  // Thirteen frames, of which twelve chunks are expected: the ping is not passed on. The thinking
  // delta is a third content_block_delta of block 0, and the tool arguments arrive split as
  // "{\"path\": \"sr" and "c/main.cc\"}", which only join into a valid object together.
  return ChunkFrame(kMessageStart) +
         ChunkFrame(R"({"type":"content_block_start","index":0,)"
                    R"("content_block":{"type":"text","text":""}})") +
         ChunkFrame(R"({"type":"ping"})") + ChunkFrame(TextDelta("Hello")) +
         ChunkFrame(R"({"type":"content_block_delta","index":0,)"
                    R"("delta":{"type":"thinking_delta","thinking":"hmm"}})") +
         ChunkFrame(TextDelta(" world")) +
         ChunkFrame(R"({"type":"content_block_stop","index":0})") +
         ChunkFrame(R"({"type":"content_block_start","index":1,"content_block":)"
                    R"({"type":"tool_use","id":"toolu_01","name":"read","input":{}}})") +
         ChunkFrame(R"({"type":"content_block_delta","index":1,)"
                    R"("delta":{"type":"input_json_delta","partial_json":"{\"path\": \"sr"}})") +
         ChunkFrame(R"({"type":"content_block_delta","index":1,)"
                    R"("delta":{"type":"input_json_delta","partial_json":"c/main.cc\"}"}})") +
         ChunkFrame(R"({"type":"content_block_stop","index":1})") +
         ChunkFrame(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                    R"("usage":{"output_tokens":40}})") +
         ChunkFrame(kMessageStop);
}

class BedrockTest : public ::testing::Test {
 protected:
  // The scripted server's address and the fixed clock are filled in unless the test gives its own;
  // an empty region lets the constructor read the environment.
  BedrockProvider Make(BedrockOptions opts = {}, std::string region = "us-east-1") {
    if (opts.base_url.empty()) opts.base_url = srv_.URL();
    if (opts.clock == nullptr) opts.clock = &kSignClock;
    return BedrockProvider(std::move(region), std::move(opts));
  }

  // Declared before srv_, so the credentials are in place, and the region variables cleared,
  // before any provider is built.
  AwsEnv env_;
  ScriptedServer srv_;
};

TEST_F(BedrockTest, NameModelsAndRegion) {
  // Built without Make, so endpoint() shows the default address derived from the region; nothing
  // is sent.
  BedrockProvider p("us-east-1");
  EXPECT_EQ(p.Name(), "bedrock");
  auto m = p.Models();
  // The list has 19 entries; index 11 begins the "us." inference profiles after the eleven plain
  // model ids.
  ASSERT_EQ(m.size(), 19u);
  EXPECT_EQ(m.front(), "anthropic.claude-opus-4-6-v1");
  EXPECT_EQ(m[10], "anthropic.claude-3-opus-20240229-v1:0");
  EXPECT_EQ(m[11], "us.anthropic.claude-opus-4-6-v1");
  EXPECT_EQ(m.back(), "eu.anthropic.claude-3-5-sonnet-20241022-v2:0");
  EXPECT_EQ(p.endpoint("anthropic.claude-3-opus-20240229-v1:0", false),
            "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
            "anthropic.claude-3-opus-20240229-v1%3A0/invoke");
  // '/' and ' ' are encoded too, as "%2F" and "%20", so an ARN with a slash stays a single path
  // segment.
  EXPECT_EQ(p.endpoint("arn:aws:bedrock:us-east-1:1:inference-profile/x y", true),
            "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
            "arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Ainference-profile%2Fx%20y/"
            "invoke-with-response-stream");

  struct Case {
    const char* arg;
    const char* default_region;
    const char* region;
    std::string want;
  };
  // The argument wins over both variables; an empty AWS_DEFAULT_REGION counts as unset, so the
  // fourth case falls through to AWS_REGION exactly as the third does.
  const std::vector<Case> cases = {
      {"eu-west-1", "ap-south-1", "us-west-2", "eu-west-1"},
      {"", "ap-south-1", "us-west-2", "ap-south-1"},
      {"", nullptr, "us-west-2", "us-west-2"},
      {"", "", "us-west-2", "us-west-2"},
      {"", nullptr, nullptr, "us-east-1"},
  };
  for (const auto& c : cases) {
    ScopedEnv d("AWS_DEFAULT_REGION", c.default_region);
    ScopedEnv r("AWS_REGION", c.region);
    auto b = NewBedrockProvider(c.arg);
    EXPECT_EQ(b->region(), c.want) << c.arg;
    EXPECT_THAT(b->endpoint("m", false), StartsWith("https://bedrock-runtime." + c.want + "."));
  }
}

TEST_F(BedrockTest, SigningKeyMatchesAwsExample) {
  // The derivation example of the AWS Signature Version 4 documentation.
  BedrockProvider p("us-east-1");
  // deriveSigningKey uses the object's region, here us-east-1, with the date and service given,
  // and returns raw bytes, hence the hex encoding before comparing.
  EXPECT_EQ(platform::HexEncode(p.deriveSigningKey("20120215", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  // The digest of the empty string, the payload hash of a request without a body.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(BedrockTest, SignatureOfAFixedRequest) {
  ScopedEnv token("AWS_SESSION_TOKEN", "session-token");
  // Only the clock is set, so the URL and the signed host are the default Bedrock address for
  // us-east-1.
  BedrockProvider p("us-east-1", {.clock = &kSignClock});
  platform::HttpRequest r{
      .method = "POST",
      .url = p.endpoint("anthropic.claude-3-5-haiku-20241022-v1:0", true),
      .headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/vnd.amazon.eventstream"}},
      .body = R"({"a":1})",
  };
  ASSERT_TRUE(p.signRequest(r, r.body));
  // The hour is the UTC one, not the fake clock's local hour one ahead.
  EXPECT_EQ(platform::HeaderValue(r.headers, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(platform::HeaderValue(r.headers, "X-Amz-Security-Token"), "session-token");
  EXPECT_EQ(platform::HeaderValue(r.headers, "X-Amz-Content-Sha256"),
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  // Accept is present on the request but not signed; only content-type, host and x-amz-* headers
  // appear in SignedHeaders, sorted by name.
  EXPECT_EQ(platform::HeaderValue(r.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/bedrock/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
            "Signature=599f1da7340b126399e432091aca2a34731e07d226d5c59b68e8088d35f443f1");

  // Signing again replaces the headers rather than adding a second set.
  ASSERT_TRUE(p.signRequest(r, r.body));
  // A second signRequest must find and replace the headers the first one added, or the server
  // would see two Authorization values.
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return h.first == "Authorization"; }),
            1);

  auto ch = BedrockProvider::buildCanonicalHeaders(r);
  ASSERT_TRUE(ch);
  // One line per signed header in sorted order; host comes from the URL, since the request has no
  // Host header of its own.
  EXPECT_EQ(
      ch->block,
      "content-type:application/json\n"
      "host:bedrock-runtime.us-east-1.amazonaws.com\n"
      "x-amz-content-sha256:015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862\n"
      "x-amz-date:20150830T123600Z\n"
      "x-amz-security-token:session-token\n");

  // The host carries a port only where it is not the scheme's own.
  struct HostCase {
    std::string url, host;
  };
  // The default port of the scheme (443 for https, 80 for http) is dropped from host; any other
  // port stays, as the test server's does.
  for (const auto& c : std::vector<HostCase>{
           {"https://h.example:443/p", "h.example"},
           {"http://h.example:80/p", "h.example"},
           {"https://h.example:8443/p", "h.example:8443"},
           {"http://127.0.0.1:8080", "127.0.0.1:8080"},
       }) {
    // A request without Content-Type signs only host and the x-amz header; the name " X-Amz-A" is
    // lower-cased and the value " v " trimmed to "v".
    auto hb =
        BedrockProvider::buildCanonicalHeaders({.url = c.url, .headers = {{"X-Amz-A", " v "}}});
    ASSERT_TRUE(hb) << c.url;
    EXPECT_EQ(hb->block, "host:" + c.host + "\nx-amz-a:v\n") << c.url;
    EXPECT_EQ(hb->signed_headers, "host;x-amz-a");
  }
}

TEST_F(BedrockTest, SignedRequestsVerifyOnTheServerSide) {
  struct Case {
    std::string model;
    const char* token;
    bool stream;
    // The client's region, as the factory leaves it to AWS_REGION.
    const char* aws_region;
    std::string region;
    std::string path;
    std::string signed_headers;
  };
  const std::vector<Case> cases = {
      {"anthropic.claude-sonnet-4-20250514-v1:0", nullptr, false, nullptr, "us-east-1",
       "/model/anthropic.claude-sonnet-4-20250514-v1%3A0/invoke",
       "content-type;host;x-amz-content-sha256;x-amz-date"},
      {"anthropic.claude-opus-4-6-v1", "FwoGZXIvYXdzEJr//token", true, nullptr, "us-east-1",
       "/model/anthropic.claude-opus-4-6-v1/invoke-with-response-stream",
       "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
      {"eu.anthropic.claude-sonnet-4-20250514-v1:0", nullptr, false, "eu-west-1", "eu-west-1",
       "/model/eu.anthropic.claude-sonnet-4-20250514-v1%3A0/invoke",
       "content-type;host;x-amz-content-sha256;x-amz-date"},
      {"eu.anthropic.claude-3-5-sonnet-20241022-v2:0", "FwoGZXIvYXdzEJr//token", true, "eu-west-1",
       "eu-west-1",
       "/model/eu.anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke-with-response-stream",
       "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
  };
  for (const auto& c : cases) {
    ScopedEnv token("AWS_SESSION_TOKEN", c.token);
    ScopedEnv region("AWS_REGION", c.aws_region);
    // With aws_region set, an empty region is passed so the constructor falls back to AWS_REGION,
    // because AwsEnv has already cleared AWS_DEFAULT_REGION.
    BedrockProvider p = Make({}, c.aws_region != nullptr ? "" : "us-east-1");
    EXPECT_EQ(p.region(), c.region);
    if (c.stream) {
      // A stream holding only message_stop is enough for StreamMessage to succeed; the test is
      // about the request, not the reply.
      srv_.Enqueue(Stream({ChunkFrame(kMessageStop)}));
      ASSERT_TRUE(p.StreamMessage(Context(), SimpleRequest(c.model), Recorder().Callback()));
    } else {
      srv_.EnqueueBody(R"({"id":"m"})");
      ASSERT_TRUE(p.CreateMessage(Context(), SimpleRequest(c.model)));
    }
    // The last recorded request is the one this case sent, since the server keeps every request of
    // the test.
    const RecordedRequest r = srv_.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    // The host the server received is the test server's address with its port, and the signature
    // below has to cover that value rather than the default host.
    EXPECT_EQ(r.Header("Host"), fmt::format("127.0.0.1:{}", srv_.Port()));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"),
              c.stream ? "application/vnd.amazon.eventstream" : "application/json");
    EXPECT_EQ(r.Header("X-Amz-Date"), "20150830T123600Z");
    // An absent header reads as empty here, so this checks that no token header is sent when
    // AWS_SESSION_TOKEN is unset.
    EXPECT_EQ(r.Header("X-Amz-Security-Token"), c.token ? c.token : "");
    // The content hash header must be the digest of the body that actually arrived.
    EXPECT_EQ(r.Header("X-Amz-Content-Sha256"), Hex(RawSha256(r.body)));

    Authorization a = ParseAuthorization(r.Header("Authorization"));
    EXPECT_EQ(a.credential, "AKIDEXAMPLE/20150830/" + c.region + "/bedrock/aws4_request");
    EXPECT_EQ(a.signed_headers, c.signed_headers);
    // The expected signature is computed from the request as received, with the provider's own
    // list of signed headers, so any mismatch in path encoding, header values or body shows up
    // here.
    EXPECT_EQ(a.signature, ExpectedSignature(r, a.signed_headers, "20150830", c.region)) << c.path;
  }
}

TEST_F(BedrockTest, MissingCredentialsSendNothing) {
  for (auto [access, secret] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, kSecretKey}, {kAccessKey, nullptr}, {"", ""}}) {
    AwsEnv env(access, secret);
    BedrockProvider p = Make();
    const std::string want =
        "failed to sign request: AWS credentials not configured. Set AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY environment variables";
    auto r = p.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), want);
    Recorder rec;
    // Streaming fails the same way, before any chunk reaches the callback.
    auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), want);
    EXPECT_TRUE(rec.chunks.empty());
  }
  // Signing fails before the connection is opened, so no case reaches the server.
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(BedrockTest, RequestBodyIsExact) {
  // TopP is set only to show it never appears in the body.
  MessageRequest req{
      .Model = "anthropic.claude-sonnet-4-20250514-v1:0",
      .MaxTokens = 1024,
      .Temperature = 0.7,
      .TopP = 0.9,  // never sent
      .System = "Be <brief>",
  };
  // The first assistant text block is empty and is still sent; the empty text block that carries
  // only a ThoughtSignature is left out. The thinking block goes out with its type and Text,
  // without Reasoning.
  req.Messages = {
      Message{.Role = Role::kUser, .Content = std::string("hi")},
      Message{.Role = Role::kAssistant,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kText, .Text = ""},
                      {.Type = BlockType::kToolUse,
                       .ID = "toolu_1",
                       .Name = "read",
                       .Input = Json{{"path", "a"}}},
                      {.Type = BlockType::kToolUse, .ID = "toolu:2", .Name = "ls"},
                      {.Type = platform::Kind<BlockType>::Parse("thinking"),
                       .Text = "not sent",
                       .Reasoning = "not sent"},
                      // Gemini's signed empty text, from earlier in the session.
                      {.Type = BlockType::kText, .ThoughtSignature = "CiQB"},
                  }},
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult,
                       .ToolUseID = "toolu_1",
                       .Content = "no",
                       .IsError = true},
                      {.Type = BlockType::kToolResult, .ToolUseID = "toolu:2"},
                  }},
  };
  // The tool's schema is sent under "input_schema", with its own keys sorted too.
  req.Tools = {Tool{.Name = "read",
                    .Description = "Read a file",
                    .InputSchema = Json{{"type", "object"}, {"required", {"path"}}}}};
  srv_.EnqueueBody(R"({"id":"m"})");
  ASSERT_TRUE(Make().CreateMessage(Context(), req));
  EXPECT_EQ(
      srv_.Requests().at(0).body,
      R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":1024,"messages":[)"
      R"({"content":"hi","role":"user"},)"
      R"({"content":[{"text":"","type":"text"},)"
      R"({"id":"toolu_1","input":{"path":"a"},"name":"read","type":"tool_use"},)"
      R"({"id":"toolu:2","input":{},"name":"ls","type":"tool_use"},)"
      R"({"text":"not sent","type":"thinking"}],)"
      R"("role":"assistant"},)"
      R"({"content":[{"content":"no","is_error":true,"tool_use_id":"toolu_1",)"
      R"("type":"tool_result"},)"
      R"({"content":"","tool_use_id":"toolu:2","type":"tool_result"}],"role":"user"}],)"
      R"("system":"Be \u003cbrief\u003e","temperature":0.7,"tools":[{"description":"Read a file",)"
      R"("input_schema":{"required":["path"],"type":"object"},"name":"read"}]})");
}

TEST_F(BedrockTest, TemperatureOnlyWhenPositive) {
  const std::string bare = R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":10,)"
                           R"("messages":[{"content":"x","role":"user"}]})";
  struct Case {
    double temperature;
    std::string body;
  };
  // Zero, negative and NaN temperatures leave the key out; only a positive value is written.
  for (const auto& c : std::vector<Case>{
           {0, bare},
           {-0.5, bare},
           {std::numeric_limits<double>::quiet_NaN(), bare},
           {0.25, bare.substr(0, bare.size() - 1) + R"(,"temperature":0.25})"},
       }) {
    MessageRequest req = SimpleRequest();
    req.Temperature = c.temperature;
    auto body = BedrockProvider::buildRequestBody(req);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body) << c.temperature;
  }
  MessageRequest req = SimpleRequest();
  // Infinity is positive but cannot be written as JSON, so marshalling fails before anything is
  // sent.
  req.Temperature = std::numeric_limits<double>::infinity();
  auto r = Make().CreateMessage(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("failed to marshal request: "));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(BedrockTest, WholeReply) {
  // Six content entries: the bare string is dropped, a tool call whose input is not an object is
  // kept without Input, the thinking block is kept as kOther without its text, and a text block
  // whose text is a number is kept with empty Text.
  srv_.EnqueueBody(
      R"({"id":"msg_bdrk_1","type":"message","role":"assistant","model":"claude-x","content":[)"
      R"({"type":"text","text":"Let me look."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"ls","input":"not an object"},)"
      R"("not a block",)"
      R"({"type":"thinking","thinking":"hmm","text":"not kept"},)"
      R"({"type":"text","text":7}],)"
      R"("stop_reason":"max_tokens","usage":{"input_tokens":11.9,"output_tokens":22}})");
  auto r = Make().CreateMessage(Context(), SimpleRequest("anthropic.claude-3-opus-20240229-v1:0"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->ID, "msg_bdrk_1");
  // The reply's "model" is ignored; the response carries the model the request named.
  EXPECT_EQ(r->Model, "anthropic.claude-3-opus-20240229-v1:0");
  EXPECT_EQ(r->Role, Role::kAssistant);
  EXPECT_EQ(r->StopReason, StopReason::kMaxTokens);
  // 11.9 input tokens are read as 11: the fraction is dropped, not rounded.
  EXPECT_EQ(r->Usage.InputTokens, 11);
  EXPECT_EQ(r->Usage.OutputTokens, 22);
  ASSERT_EQ(r->Content.size(), 5u);
  EXPECT_EQ(r->Content[0].Text, "Let me look.");
  EXPECT_EQ(r->Content[1].ID, "toolu_1");
  EXPECT_EQ(r->Content[1].Name, "read");
  EXPECT_EQ(r->Content[1].Input, (Json{{"path", "a"}}));
  EXPECT_EQ(r->Content[2].Name, "ls");
  EXPECT_FALSE(r->Content[2].Input.has_value());
  EXPECT_EQ(r->Content[3].Type, BlockType::kOther);
  EXPECT_EQ(r->Content[3].Type.Text(), "thinking");
  EXPECT_TRUE(r->Content[3].Text.empty());
  EXPECT_EQ(r->Content[4].Type, BlockType::kText);
  EXPECT_TRUE(r->Content[4].Text.empty());

  // Members of the wrong kind are left out; only a non-object fails.
  srv_.EnqueueBody(R"({"id":5,"content":"x","usage":[1],"stop_reason":null})");
  r = Make().CreateMessage(Context(), SimpleRequest());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->ID.empty());
  EXPECT_TRUE(r->Content.empty());
  // Malformed JSON, an array and a bare string all fail, since only an object is accepted.
  for (std::string body : {"not json", "[1]", "\"text\""}) {
    srv_.EnqueueBody(body);
    auto bad = Make().CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(bad) << body;
    EXPECT_THAT(bad.error().What(), StartsWith("failed to parse response: ")) << body;
  }
}

TEST_F(BedrockTest, FailedRepliesAreClassified) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // 403 keeps the reply body in its message, 429 and the too-long 400 get fixed wording, and a 503
  // whose body is not JSON keeps its raw text.
  const std::vector<Case> cases = {
      {403, R"({"message":"The security token included in the request is invalid."})",
       "Authentication error (403): "
       R"({"message":"The security token included in the request is invalid."})"},
      {429, R"({"message":"Too many tokens, please wait before trying again."})",
       "Rate limited by provider. Retrying..."},
      {400, R"({"message":"Input is too long for requested model."})",
       "Context window exceeded. Consider compacting the conversation."},
      {503, "Service Unavailable", "Provider server error (503): Service Unavailable"},
  };
  // One provider serves every case, each call independent of the ones before.
  BedrockProvider p = Make();
  for (const auto& c : cases) {
    srv_.EnqueueBody(c.body, "application/json", c.status);
    auto r = p.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().What(), c.want);

    ScriptedReply reply;
    reply.status = c.status;
    // The error body arrives in two pieces and must be read whole before it is classified; no
    // chunk is delivered for a failed status.
    reply.body_chunks = {c.body.substr(0, 3), c.body.substr(3)};
    srv_.Enqueue(reply);
    Recorder rec;
    auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_TRUE(rec.chunks.empty());
  }
}

// The service's stop reason is the reply's: a cut or refused answer does
// not read as a finished one, and a call cut at the limit is marked broken.
TEST_F(BedrockTest, TheStreamsStopReasonIsKept) {
  struct Case {
    std::string stop;
    bool with_call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"max_tokens", false, "max_tokens"},
      {"refusal", false, "refusal"},
      {"end_turn", false, "end_turn"},
      {"max_tokens", true, "max_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop + (c.with_call ? " with a call" : ""));
    std::string body = ChunkFrame(kMessageStart) +
                       ChunkFrame(R"({"type":"content_block_start","index":0,)"
                                  R"("content_block":{"type":"text","text":""}})") +
                       ChunkFrame(TextDelta("Partly")) +
                       ChunkFrame(R"({"type":"content_block_stop","index":0})");
    // The call's arguments stop at an unclosed string, so the assembled block is marked
    // InputBroken while the stop reason still reads max_tokens.
    if (c.with_call) {
      body += ChunkFrame(R"({"type":"content_block_start","index":1,"content_block":)"
                         R"({"type":"tool_use","id":"toolu_01","name":"write","input":{}}})") +
              ChunkFrame(R"({"type":"content_block_delta","index":1,"delta":)"
                         R"({"type":"input_json_delta","partial_json":"{\"path\": \"a"}})") +
              ChunkFrame(R"({"type":"content_block_stop","index":1})");
    }
    // message_delta carries the stop reason under test, followed by the same message_stop as every
    // other case.
    body += ChunkFrame(fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}"}},)"
                                   R"("usage":{{"output_tokens":40}}}})",
                                   c.stop)) +
            ChunkFrame(kMessageStop);
    srv_.Enqueue(Stream({body}));
    Recorder rec;
    auto st = Make().StreamMessage(Context(), SimpleRequest("anthropic.claude-opus-4-6-v1"),
                                   rec.Callback());
    ASSERT_TRUE(st) << st.error().What();
    const MessageResponse& r = rec.assembler.Response();
    EXPECT_EQ(r.StopReason.Text(), c.want);
    EXPECT_EQ(r.Content.at(0).Text, "Partly");
    if (c.with_call) {
      ASSERT_EQ(r.Content.size(), 2u);
      EXPECT_TRUE(r.Content[1].InputBroken);
    }
  }
}

TEST_F(BedrockTest, StreamInPieces) {
  const std::string body = Transcript();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{100}, body.size()}) {
    // One-byte pieces split every frame at every possible point; the larger pieces are spaced 1 ms
    // apart so they arrive as separate reads.
    srv_.Enqueue(Stream(Pieces(body, piece), piece < 10 ? 0ms : 1ms));
    Recorder rec;
    auto st = Make().StreamMessage(Context(), SimpleRequest("anthropic.claude-opus-4-6-v1"),
                                   rec.Callback());
    ASSERT_TRUE(st) << piece << ": " << st.error().What();
    EXPECT_THAT(rec.Types(),
                ElementsAre("message_start", "content_block_start", "content_block_delta",
                            "content_block_delta", "content_block_delta", "content_block_stop",
                            "content_block_start", "content_block_delta", "content_block_delta",
                            "content_block_stop", "message_delta", "message_stop"))
        << piece;
    const MessageResponse& r = rec.assembler.Response();
    // The message_start id is not kept and the model is the request's, as in WholeReply.
    EXPECT_TRUE(r.ID.empty());
    EXPECT_EQ(r.Model, "anthropic.claude-opus-4-6-v1");
    EXPECT_EQ(r.Role, Role::kAssistant);
    EXPECT_EQ(r.Usage.InputTokens, 25);
    EXPECT_EQ(r.Usage.OutputTokens, 40);
    EXPECT_EQ(r.StopReason, StopReason::kToolUse);
    ASSERT_EQ(r.Content.size(), 2u);
    EXPECT_EQ(r.Content[0].Text, "Hello world");
    EXPECT_EQ(r.Content[1].ID, "toolu_01");
    EXPECT_EQ(r.Content[1].Name, "read");
    EXPECT_EQ(r.Content[1].Input, (Json{{"path", "src/main.cc"}}));
    // The thinking delta reaches the reasoning listener and stays out of the "Hello world" text.
    EXPECT_THAT(rec.reasoning, ElementsAre("hmm"));
    // Chunk 6 is the start of the tool block: its index is 1 and the "input":{} of
    // content_block_start is not turned into Input.
    EXPECT_EQ(rec.chunks[6].Index, 1);
    EXPECT_FALSE(rec.chunks[6].ContentBlock->Input.has_value());  // "input" is not taken
    // Chunk 10 is message_delta, whose usage carries the 40 output tokens.
    ASSERT_TRUE(rec.chunks[10].Message);
    EXPECT_EQ(rec.chunks[10].Message->Usage.OutputTokens, 40);
  }
}

TEST_F(BedrockTest, StreamSkipsWhatItCannotRead) {
  // Undecodable payloads, bad base64, non-JSON inside "bytes", events without bytes or type, an
  // error event, a non-string type and an initial-response message are all skipped rather than
  // failing the stream.
  srv_.Enqueue(Stream({
      EventFrame("not json"),
      EventFrame(R"(["an","array"])"),
      EventFrame(R"({"bytes":"!!not base64!!"})"),
      EventFrame(R"({"bytes":")" + platform::Base64Encode("not json") + R"("})"),
      EventFrame(R"({"p":"no bytes and no type"})"),
      EventFrame(R"({"bytes":7,"type":"content_block_start"})"),  // taken as the event itself
      ChunkFrame(R"({"type":"error","error":{"type":"overloaded_error"}})"),
      ChunkFrame(R"({"type":7})"),
      Frame(StringHeaders({{":message-type", "initial-response"}}), R"({"type":"message_stop"})"),
      ChunkFrame(R"({"type":"content_block_delta"})"),
      ChunkFrame(R"({"type":"message_stop","usage":{"input_tokens":3}})"),
  }));
  Recorder rec;
  ASSERT_TRUE(Make().StreamMessage(Context(), SimpleRequest(), rec.Callback()));
  EXPECT_THAT(rec.Types(),
              ElementsAre("content_block_start", "content_block_delta", "message_stop"));
  // A content_block_start without index or block gives index 0 and an empty block type; a bare
  // content_block_delta gives an empty delta type.
  EXPECT_EQ(rec.chunks[0].Index, 0);
  EXPECT_TRUE(rec.chunks[0].ContentBlock->Type.empty());
  EXPECT_TRUE(rec.chunks[1].Delta->Type.empty());
  // Usage on message_stop is read: input 3, output 0 when absent.
  EXPECT_EQ(rec.chunks[2].Message->Usage.InputTokens, 3);
  EXPECT_EQ(rec.chunks[2].Message->Usage.OutputTokens, 0);
}

TEST_F(BedrockTest, StreamFailures) {
  const std::string start =
      ChunkFrame(kMessageStart) + ChunkFrame(R"({"type":"content_block_start","index":0,)"
                                             R"("content_block":{"type":"text"}})");
  std::string bad_crc = ChunkFrame(TextDelta("x"));
  // One bit is flipped six bytes before the trailing 4-byte checksum, so the prelude still reads
  // correctly and the message checksum is what fails.
  bad_crc[bad_crc.size() - 10] ^= 0x20;
  const std::string cut = ChunkFrame(TextDelta("y"));
  struct Case {
    std::string name;
    std::string tail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"corrupt message", bad_crc, "event stream: message checksum mismatch"},
      // The body ends inside a message: a cut stream, asked for again.
      {"truncated message", cut.substr(0, cut.size() - 3),
       fmt::format("stream ended before the reply was complete: event stream: truncated "
                   "message: {} of {} bytes",
                   cut.size() - 3, cut.size())},
      // Throttling is worded as the 429 reply is, so it is retried; the
      // service's own words ("tokens") stay out of it.
      {"throttling",
       ExceptionFrame("throttlingException", "Too many tokens, please wait before trying again."),
       "Rate limited by provider. Retrying... (throttlingException)"},
      {"validation",
       ExceptionFrame("validationException", "Input is too long for requested model."),
       "Context window exceeded. Consider compacting the conversation. (validationException)"},
      {"unavailable",
       ExceptionFrame("serviceUnavailableException", "Bedrock is unable to process your request."),
       "Provider server error (503): serviceUnavailableException: Bedrock is unable to process "
       "your request."},
      {"model error", ExceptionFrame("modelStreamErrorException", "The model stopped."),
       "modelStreamErrorException: The model stopped."},
      {"model timeout", ExceptionFrame("modelTimeoutException", "took too long"),
       "modelTimeoutException: took too long"},
      {"error message",
       Frame(StringHeaders({{":message-type", "error"},
                            {":error-code", "InternalFailure"},
                            {":error-message", "something broke"}}),
             ""),
       "InternalFailure: something broke"},
  };
  for (const auto& c : cases) {
    // Nothing after the failure is read; a cut message can only be last.
    const bool last = c.name == "truncated message";
    // Every failing tail except the truncated one is followed by a valid message_stop, which must
    // never be delivered.
    srv_.Enqueue(Stream({start + c.tail + (last ? "" : ChunkFrame(kMessageStop))}));
    Recorder rec;
    auto st = Make().StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.error) << c.name;
    // The two chunks before the failure are delivered in each case, and nothing after it.
    EXPECT_THAT(rec.Types(), ElementsAre("message_start", "content_block_start")) << c.name;
  }
}

TEST_F(BedrockTest, CallbackErrorEndsTheStreamAsItIs) {
  // The whole transcript in one piece: message_start, content_block_start, then the first delta,
  // whose callback fails.
  srv_.Enqueue(Stream({Transcript()}));
  int calls = 0;
  auto st = Make().StreamMessage(Context(), SimpleRequest(), [&](const StreamChunk& c) -> Status {
    ++calls;
    // Failing on the first delta stops the stream; the ping before it is not delivered, so the
    // count is three.
    if (c.Type == ChunkType::kBlockDelta) return Fail("listener gone");
    return Ok();
  });
  ASSERT_FALSE(st);
  // The callback's error is returned as it was given, with no prefix added.
  EXPECT_EQ(st.error().What(), "listener gone");
  EXPECT_EQ(calls, 3);
}

TEST_F(BedrockTest, SilenceTimesOutButASlowStreamDoesNot) {
  // Margins for a loaded machine: a gap may stretch to nine times its
  // length before it trips the limit, and the silence below outlasts the
  // limit fourfold.
  BedrockProvider p = Make({.idle_timeout = 500ms});

  // Twelve pieces 50 ms apart take longer than the limit altogether.
  srv_.Enqueue(Stream(Pieces(Transcript(), Transcript().size() / 12 + 1), 50ms));
  Recorder rec;
  auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(rec.assembler.Response().Content.at(0).Text, "Hello world");

  ScriptedReply hang;
  // A hung reply sends nothing, so the limit applies from sending the request to the first byte.
  hang.hang = true;
  srv_.Enqueue(hang);
  auto r = p.CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("bedrock request failed: timeout"));
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));

  // Silence in the middle of a stream.
  srv_.Enqueue(Stream({ChunkFrame(kMessageStart), ChunkFrame(kMessageStop)}, 2000ms));
  Recorder partial;
  st = p.StreamMessage(Context(), SimpleRequest(), partial.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("timeout"));
  EXPECT_TRUE(st.error().Is(ErrorCode::kTimeout));
  EXPECT_THAT(partial.Types(), ElementsAre("message_start"));
}

TEST_F(BedrockTest, CancellationAndTransportFailures) {
  // The idle limit of 5 s is far longer than the 100 ms before cancelling, so the cancellation is
  // what ends the call.
  BedrockProvider p = Make({.idle_timeout = 5s});
  ScriptedReply hang;
  hang.hang = true;
  srv_.Enqueue(hang);
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The thread copies cancel so it can call it while StreamMessage blocks on the hung reply in
  // this thread.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  Recorder rec;
  auto st = p.StreamMessage(ctx, SimpleRequest(), rec.Callback());
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), StartsWith("bedrock stream request failed: "));
  // Cancellation is reported with the stream prefix and the kCanceled code, not as a timeout.
  EXPECT_TRUE(st.error().Is(ErrorCode::kCanceled));

  ScriptedReply reset;
  // A reset connection fails CreateMessage as a transport error, with the non-stream prefix.
  reset.reset = true;
  srv_.Enqueue(reset);
  auto r = p.CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("bedrock request failed: "));
}

}  // namespace
}  // namespace nimbo::provider
