/*
 * Tests the Anthropic provider against a scripted local HTTP server. They check exact request
 * bodies and headers, whole replies parsed or refused, and error statuses reported with their
 * body. The streaming tests send canned event transcripts in odd-sized pieces, with CRLF line
 * ends, cut connections, oversized lines, failing callbacks and cancellation. They check the
 * chunks a Recorder receives and the reply its assembler rebuilds. The quick event decoder is held
 * to the general one on a list of edge-case payloads and on thousands of seeded random mutations
 * of them.
 */
#include "internal/provider/anthropic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/transform.h"

namespace nimbo::provider {
namespace {

using namespace std::chrono_literals;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one server-sent event: an event line, a data line and the blank line that ends it; the
// reader looks only at the data line.
std::string Event(std::string_view type, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

// Its usage holds cache_read_input_tokens under the service's key, so the streaming test can check
// that WireUsage read it as 7.
const std::string kStart =
    Event("message_start",
          R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
          R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
          R"("usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":7}}})");
const std::string kTextStart =
    Event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
// t is placed into the JSON unescaped, so callers pass only text without quotes or backslashes;
// the doubled braces are fmt's literal braces.
std::string TextDelta(std::string_view t, int index = 0) {
  return Event("content_block_delta",
               fmt::format(R"({{"type":"content_block_delta","index":{},)"
                           R"("delta":{{"type":"text_delta","text":"{}"}}}})",
                           index, t));
}
std::string BlockStop(int index) {
  return Event("content_block_stop",
               fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
}
// Spaced inside the JSON, so not every payload has the tight form the others use.
const std::string kPing = Event("ping", R"({"type": "ping"})");
const std::string kMessageStop = Event("message_stop", R"({"type":"message_stop"})");

// A reply with a text block and a tool call whose arguments come in pieces.
std::string Transcript() {
  // Thirteen events: start, text block start, ping, two text deltas, a stop, a tool block start,
  // three argument pieces, a stop, message_delta and message_stop. The pieces "", {"path": "sr and
  // c/main.cc"} join into the object {"path":"src/main.cc"}. message_delta carries the stop reason
  // and the final output count of 40.
  return kStart + kTextStart + kPing + TextDelta("Hello") + TextDelta(" world") + BlockStop(0) +
         Event("content_block_start",
               R"({"type":"content_block_start","index":1,"content_block":)"
               R"({"type":"tool_use","id":"toolu_01","name":"read","input":{}}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
               R"("partial_json":""}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
               R"("partial_json":"{\"path\": \"sr"}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
               R"("partial_json":"c/main.cc\"}"}})") +
         BlockStop(1) +
         Event("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
               R"("usage":{"output_tokens":40}})") +
         kMessageStop;
}

std::vector<std::string> Pieces(std::string_view s, size_t n) {
  std::vector<std::string> out;
  // The last piece may be shorter: 100 bytes in pieces of 37 give 37, 37 and 26.
  for (size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

// Keeps every chunk for the order checks and feeds the same chunks to a StreamAssembler, which
// rebuilds the whole reply.
struct Recorder {
  std::vector<StreamChunk> chunks;
  StreamAssembler assembler;

  StreamCallback Callback() {
    // The callback captures this, so the Recorder must outlive any streaming call that uses it.
    return [this](const StreamChunk& c) -> Status {
      chunks.push_back(c);
      assembler.Add(c);
      return Ok();
    };
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    // Type names as text, e.g. message_stop, so they can be compared with literal lists.
    for (const auto& c : chunks) t.push_back(std::string(c.Type.Text()));
    return t;
  }
};

// ScriptedReply's fields have no default initialisers, so designated
// initialisers would leave some unnamed; build it field by field instead.
ScriptedReply Stream(std::vector<std::string> chunks, std::chrono::milliseconds delay = 0ms,
                     bool content_length = true, int close_after = -1) {
  ScriptedReply r;
  r.body_chunks = std::move(chunks);
  r.chunk_delay = delay;
  r.content_length = content_length;
  r.close_after_chunks = close_after;
  return r;
}

MessageRequest SimpleRequest() {
  // Temperature stays 0 and there is no system text or tool, so the body holds only model,
  // max_tokens and messages.
  return MessageRequest{.Model = "m",
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("x")}},
                        .MaxTokens = 10};
}

class AnthropicTest : public ::testing::Test {
 protected:
  // Declared before p_, so the server exists when p_ is built from its URL.
  ScriptedServer srv_;
  // /v1 is appended so that requests land on /v1/messages, the path the tests check.
  AnthropicProvider p_{"sk-test", srv_.URL() + "/v1"};
};

TEST_F(AnthropicTest, NameAndModels) {
  EXPECT_EQ(p_.Name(), "anthropic");
  auto m = p_.Models();
  // The count and the positions follow the configured model list; changing that list changes these
  // expectations.
  ASSERT_EQ(m.size(), 22u);
  EXPECT_EQ(m.front(), "claude-opus-4-6");
  EXPECT_EQ(m[10], "claude-sonnet-4-20250514");
  EXPECT_EQ(m.back(), "claude-3-haiku-20240307");
  // The factory gives the same provider, built with the default base URL.
  EXPECT_EQ(NewAnthropicProvider("k")->Name(), "anthropic");
}

TEST_F(AnthropicTest, RequestBodyIsExact) {
  MessageRequest req{
      .Model = "claude-sonnet-4-5",
      .MaxTokens = 1024,
      .Temperature = 0.5,
      .TopP = 0.9,  // never sent
      .System = "Be <brief> & kind",
      .Stream = true,  // never read: CreateMessage sends no "stream"
  };
  req.Messages = {
      Message{.Role = Role::kUser, .Content = std::string("hi")},
      Message{.Role = Role::kAssistant,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kText, .Text = "ok"},
                      {.Type = BlockType::kToolUse,
                       .ID = "toolu_1",
                       .Name = "read",
                       .Input = Json::object()},
                      {.Type = BlockType::kText,
                       .Text = "<thinking>x</thinking>",
                       .Reasoning = "never sent"},
                  // Gemini's signed empty text, from earlier in the session.
                      {.Type = BlockType::kText, .ThoughtSignature = "CiQB"},
                  }},
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult,
                       .ToolUseID = "toolu_1",
                       .Content = "no <x>",
                       .IsError = true},
                      {.Type = BlockType::kToolResult, .ToolUseID = "toolu_2", .Content = "fine"},
                  }},
      Message{.Role = Role::kAssistant},
  };
  req.Tools = {Tool{.Name = "read",
                    .Description = "Read a file",
                    .InputSchema = Json{{"type", "object"},
                                        {"properties", {{"path", {{"type", "string"}}}}},
                                        {"required", {"path"}}}}};
  // A minimal reply is enough, since only the request is under test.
  srv_.EnqueueBody(R"({"id":"m","content":[],"usage":{}})");
  ASSERT_TRUE(p_.CreateMessage(Context(), req));

  // at(0) fails loudly if no request reached the server.
  auto r = srv_.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("x-api-key"), "sk-test");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  // The whole-reply request carries no event-stream Accept header.
  EXPECT_EQ(r.Header("Accept").find("text/event-stream"), std::string::npos);
  EXPECT_EQ(
      r.body,
      R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"},)"
      R"({"content":[{"text":"ok","type":"text"},{"id":"toolu_1","input":{},"name":"read",)"
      R"("type":"tool_use"},{"text":"\u003cthinking\u003ex\u003c/thinking\u003e","type":"text"}],)"
      R"("role":"assistant"},{"content":[{"content":"no \u003cx\u003e","is_error":true,)"
      R"("tool_use_id":"toolu_1","type":"tool_result"},{"content":"fine","tool_use_id":"toolu_2",)"
      R"("type":"tool_result"}],"role":"user"},{"content":"","role":"assistant"}],)"
      R"("model":"claude-sonnet-4-5",)"
      R"("system":"Be \u003cbrief\u003e \u0026 kind","temperature":0.5,"tools":[{"description":)"
      R"("Read a file","input_schema":{"properties":{"path":{"type":"string"}},"required":)"
      R"(["path"],"type":"object"},"name":"read"}]})");
}

TEST_F(AnthropicTest, OptionalKeysLeftOut) {
  // The first queued reply answers CreateMessage and the second answers StreamMessage.
  srv_.EnqueueBody(R"({"id":"m"})");
  srv_.Enqueue(Stream({kMessageStop}));
  ASSERT_TRUE(p_.CreateMessage(Context(), SimpleRequest()));
  Recorder rec;
  ASSERT_TRUE(p_.StreamMessage(Context(), SimpleRequest(), rec.Callback()));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // No system, temperature or tools key appears when they are empty or zero.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":10,"messages":[{"content":"x","role":"user"}],"model":"m"})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"max_tokens":10,"messages":[{"content":"x","role":"user"}],"model":"m","stream":true})");
  EXPECT_EQ(reqs[1].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[1].Header("x-api-key"), "sk-test");
}

TEST_F(AnthropicTest, UnencodableTemperature) {
  MessageRequest req = SimpleRequest();
  // NaN has no JSON form.
  req.Temperature = std::numeric_limits<double>::quiet_NaN();
  auto r = p_.CreateMessage(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to marshal request"));
  // The request is refused before anything is sent.
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(AnthropicTest, WholeReplyWithTextAndToolUse) {
  // Four blocks: text, a tool call with input, a tool call without input, and a thinking block
  // that also carries text.
  srv_.EnqueueBody(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
      R"({"type":"text","text":"Let me look."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"ls"},)"
      R"({"type":"thinking","thinking":"hmm","signature":"s","text":"not kept"}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":11,)"
      R"("output_tokens":22,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})");
  auto r = p_.CreateMessage(Context(), SimpleRequest());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->ID, "msg_1");
  EXPECT_EQ(r->Model, "claude-x");
  EXPECT_EQ(r->Role, Role::kAssistant);
  EXPECT_EQ(r->StopReason, StopReason::kToolUse);
  EXPECT_EQ(r->Usage.InputTokens, 11);
  EXPECT_EQ(r->Usage.OutputTokens, 22);
  EXPECT_EQ(r->Usage.CacheReadTokens, 3);
  EXPECT_EQ(r->Usage.CacheCreateTokens, 4);
  ASSERT_EQ(r->Content.size(), 4u);
  EXPECT_EQ(r->Content[0].Type, BlockType::kText);
  EXPECT_EQ(r->Content[0].Text, "Let me look.");
  EXPECT_EQ(r->Content[1].ID, "toolu_1");
  EXPECT_EQ(r->Content[1].Name, "read");
  EXPECT_EQ(r->Content[1].Input, (Json{{"path", "a"}}));
  // The call sent without input keeps none, not an empty object.
  EXPECT_FALSE(r->Content[2].Input.has_value());
  // An unknown type survives as kOther, and its Type text is the service's type name; the block's
  // own text is dropped.
  EXPECT_EQ(r->Content[3].Type, BlockType::kOther);
  EXPECT_EQ(r->Content[3].Type.Text(), "thinking");
  EXPECT_TRUE(r->Content[3].Text.empty());
}

TEST_F(AnthropicTest, UnparsableWholeReply) {
  // Text that is not JSON, a top-level array, content given as a string and a count given as a
  // string each fail as a parse error.
  for (std::string body :
       {"not json", "[1]", R"({"content":"x"})", R"({"usage":{"input_tokens":"many"}})"}) {
    srv_.EnqueueBody(body);
    auto r = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().What(), HasSubstr("failed to parse response: ")) << body;
  }
}

TEST_F(AnthropicTest, ErrorStatusesCarryCodeAndBody) {
  struct Case {
    int status;
    std::string body;
    // The error class ClassifyError must give for this status and body.
    std::string_view classified;
  };
  const std::vector<Case> cases = {
      {401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       kErrAuth},
      {429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}})",
       kErrRateLimit},
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       kErrAPI},
  };
  for (const auto& c : cases) {
    // Both calls must report the same text: the status and the raw body, unchanged.
    const std::string want = fmt::format("API error ({}): {}", c.status, c.body);
    srv_.EnqueueBody(c.body, "application/json", c.status);
    auto r = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), want);

    srv_.EnqueueBody(c.body, "application/json", c.status);
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), want);
    // A failing status never reaches the callback, not even with a closing message_stop.
    EXPECT_TRUE(rec.chunks.empty());

    auto classified = ClassifyError(nimbo::Error(c.body), c.status, c.body);
    // A status of 529 falls to the general API error class.
    EXPECT_EQ(classified->Type, c.classified) << c.status;
  }
}

TEST_F(AnthropicTest, ConnectionRefused) {
  ScriptedServer gone;
  AnthropicProvider p("k", gone.URL() + "/v1");
  // The server is stopped after its URL is taken, so the port refuses connections.
  gone.Stop();
  auto r = p.CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to send request: "));
  EXPECT_THAT(r.error().What(), HasSubstr("connection refused"));
  Recorder rec;
  auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to send request: "));
  // No response means no chunks, and no closing message_stop either.
  EXPECT_TRUE(rec.chunks.empty());
}

TEST_F(AnthropicTest, StreamAcrossNetworkWritesWithCRLF) {
  const std::string lf = Transcript();
  // The same transcript with CRLF line ends, which the reader must strip.
  const std::string crlf = platform::ReplaceAll(lf, "\n", "\r\n");
  for (const std::string& body : {lf, crlf}) {
    // Odd-sized writes cut lines, events and JSON pieces mid-way.
    srv_.Enqueue(Stream(Pieces(body, 37), 1ms, /*content_length=*/false));
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_TRUE(st) << st.error().What();
    // The thirteen service events, then the client's closing message_stop, hence two message_stop
    // entries at the end.
    EXPECT_THAT(rec.Types(),
                ElementsAre("message_start", "content_block_start", "ping", "content_block_delta",
                            "content_block_delta", "content_block_stop", "content_block_start",
                            "content_block_delta", "content_block_delta", "content_block_delta",
                            "content_block_stop", "message_delta", "message_stop", "message_stop"));
    const StreamChunk& head = rec.chunks[0];
    ASSERT_TRUE(head.Message.has_value());
    EXPECT_EQ(head.Message->Usage.CacheReadTokens, 7);  // under the service's own key
    // Chunk 6 is the second content_block_start, for block 1.
    EXPECT_EQ(rec.chunks[6].Index, 1);
    EXPECT_FALSE(rec.chunks[11].Delta.has_value());  // only block deltas are decoded

    const MessageResponse& reply = rec.assembler.Response();
    EXPECT_EQ(reply.ID, "msg_01");
    EXPECT_EQ(reply.Model, "claude-sonnet-4-5");
    EXPECT_EQ(reply.Usage.InputTokens, 25);
    EXPECT_EQ(reply.Usage.OutputTokens, 40);  // the final count of "message_delta"
    ASSERT_EQ(reply.Content.size(), 2u);
    // The two text deltas joined by the assembler.
    EXPECT_EQ(reply.Content[0].Text, "Hello world");
    EXPECT_EQ(reply.Content[1].ID, "toolu_01");
    // The three argument pieces joined and parsed into an object.
    EXPECT_EQ(reply.Content[1].Input, (Json{{"path", "src/main.cc"}}));
    EXPECT_EQ(reply.StopReason, StopReason::kToolUse);
  }
}

TEST(AnthropicStreamReaderTest, ByteByByteEqualsWhole) {
  const std::string body = Transcript();
  // Chunks are compared as marshalled JSON, so every decoded member counts.
  auto run = [&](size_t piece) {
    std::vector<std::string> got;
    AnthropicStreamReader r([&](const StreamChunk& c) -> Status {
      got.push_back(platform::Marshal(ToJson(c)));
      return Ok();
    });
    // Every piece must be accepted, since nothing in the transcript stops the reader.
    for (const auto& p : Pieces(body, piece)) EXPECT_TRUE(r.Feed(p));
    EXPECT_TRUE(r.Finish());
    // message_stop marks the reply complete but leaves the outcome at kReading; only [DONE] or a
    // failure changes it.
    EXPECT_EQ(r.outcome(), AnthropicStreamReader::Outcome::kReading);
    return got;
  };
  auto whole = run(body.size());
  // One chunk per event; the closing message_stop belongs to StreamMessage, not to the reader.
  EXPECT_EQ(whole.size(), 13u);
  // One-byte pieces split every line and every multi-byte sequence, and must still give the same
  // chunks.
  EXPECT_EQ(run(1), whole);
}

// What both decoding paths make of a payload, in comparable form.
std::string Decoded(std::string_view payload, EventDecoding how) {
  auto c = DecodeStreamEvent(payload, how);
  // nullopt from either path shows as skipped.
  if (!c) return "skipped";
  // The flags make a member that one path set and the other left empty show up in the comparison.
  return fmt::format("{} message={} block={} delta={}", platform::Marshal(ToJson(*c)),
                     c->Message.has_value(), c->ContentBlock.has_value(), c->Delta.has_value());
}

// Payloads for the quick path's edge cases: spacing and key order, escapes and raw bytes in text,
// numbers of many forms, repeated or case-varied keys, nested and null members, trailing text, and
// texts that are not objects. The first five entries also seed the mutation test.
const std::vector<std::string> kEventPayloads = {
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
    R"( { "type" : "content_block_delta" , "index" : 3 , "delta" : { "type" : "text_delta" , "text" : "a" } } )",
    R"({"delta":{"text":"first","type":"text_delta"},"type":"content_block_delta"})",
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xc3\xa9 "
    "\xe6\x97\xa5 \xf0\x9f\x98\x80\"}}",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\n\t\"\\\/\b\f\r \u00e9 \ud83d\ude00 \u0000"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lone \ud800 x"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lone \udc00"}})",
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"bad \xff\"}}",
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"long "
    "\xc0\x80\"}}",
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"sur "
    "\xed\xa0\x80\"}}",
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"ctl \x01\"}}",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"bad \q"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
    R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm","n":1.5e3,"b":true,"f":false,"z":null}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","input":{}}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","input":null,"reasoning":"r"}})",
    R"({"type":"content_block_delta","delta":{"Type":"text_delta","text":"x"}})",
    R"({"type":"content_block_delta","delta":{"type":"a","type":"b"}})",
    R"({"type":"content_block_delta","delta":"x"})",
    R"({"type":"content_block_delta","delta":null})",
    R"({"type":"content_block_delta","delta":[]})",
    R"({"type":"content_block_delta"})",
    R"({"type":"content_block_stop","index":5})",
    R"({"type":"content_block_stop","index":-1})",
    R"({"type":"content_block_stop","index":-0})",
    R"({"type":"content_block_stop","index":1.5})",
    R"({"type":"content_block_stop","index":1e2})",
    R"({"type":"content_block_stop","index":"3"})",
    R"({"type":"content_block_stop","index":01})",
    R"({"type":"content_block_stop","index":9223372036854775807})",
    R"({"type":"content_block_stop","index":9223372036854775808})",
    R"({"type":"content_block_stop","index":null})",
    R"({"type":"content_block_stop","index":-9223372036854775808})",
    R"({"type":"content_block_stop","index":-9223372036854775809})",
    R"({"typ\u0065":"content_block_stop","ind\u0065x":7})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","extra":{"x":1}}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"delta":null})",
    R"({"type":"ping","n":1e400})",
    R"({"type":"message_delta","delta":null,"usage":null})",
    R"({"type":"message_delta","usage":7,"Usage":{"output_tokens":4}})",
    R"({"type": "ping"})",
    R"({"type":null})",
    R"({"type":5})",
    R"({"TYPE":"ping"})",
    R"({"type":"ping","Type":"other"})",
    R"({"type":"a","type":"b"})",
    R"({"type":"ping","extra":[1]})",
    R"({"type":"ping","extra":{"a":1}})",
    R"({"type":"ping","n":-0.5E-3,"s":"x","t":true})",
    R"({"type":"ping","n":1.})",
    R"({"type":"ping","n":+1})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":4}})",
    R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":3}}})",
    R"({"type":"message_start","message":null})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
    R"({})",
    R"({"type":"ping"} x)",
    "{\"type\":\"ping\"} \r\n\t",
    R"({"type":"ping",})",
    R"({"type" "ping"})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"abc)",
    R"([1])",
    R"("str")",
    "",
};

TEST(DecodeStreamEventTest, QuickPathAgreesWithGeneralPath) {
  for (const auto& p : kEventPayloads) {
    // For each payload, both paths must give the same chunk, or both must skip it.
    EXPECT_EQ(Decoded(p, EventDecoding::kAuto), Decoded(p, EventDecoding::kGeneralOnly)) << p;
  }
  auto c = DecodeStreamEvent(kEventPayloads[0]);
  // Shows that the common event decodes and that its text was read.
  ASSERT_TRUE(c && c->Delta);
  EXPECT_EQ(c->Delta->Text, "Hi");
  // A fractional index skips the event: the quick path gives up and the general path refuses it.
  EXPECT_EQ(Decoded(R"({"type":"content_block_stop","index":1.5})", EventDecoding::kAuto),
            "skipped");
}

TEST(DecodeStreamEventTest, QuickPathAgreesOnMangledPayloads) {
  // Deterministic byte mutations of well-formed events: wherever the quick
  // path accepts something, it must read it as the general path does.
  std::mt19937 rng(7);
  const std::string bytes = "{}[]\":,\\ u0aZ\x80\xc3\xff-.e1";
  // The seed is fixed, so any failing payload replays on every run; each of the 20000 rounds
  // mutates a fresh copy.
  for (int round = 0; round < 20000; ++round) {
    // Mutations start from the first five payloads, all of them block-delta events.
    std::string p = kEventPayloads[rng() % 5];
    // One to three edits per round, each a replacement, deletion or insertion of one byte.
    int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness check guards the modulo below, since deletions can empty a short payload.
    for (int e = 0; e < edits && !p.empty(); ++e) {
      size_t at = rng() % p.size();
      switch (rng() % 3) {
        case 0:
          p[at] = bytes[rng() % bytes.size()];
          break;
        case 1:
          p.erase(at, 1);
          break;
        default:
          p.insert(at, 1, bytes[rng() % bytes.size()]);
      }
    }
    // ASSERT stops at the first disagreement and prints the payload that caused it.
    ASSERT_EQ(Decoded(p, EventDecoding::kAuto), Decoded(p, EventDecoding::kGeneralOnly)) << p;
  }
}

TEST_F(AnthropicTest, StreamLineRules) {
  // In the third case, text that is not JSON, an array, a numeric type, a string index and a
  // fractional index are all skipped, and comment, id and retry lines are not data lines.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> types;
  };
  // The service's "message_stop" ends each stream; the client's own
  // closing one follows it.
  const std::vector<Case> cases = {
      {"data: without the blank is not a data line",
       R"(data:{"type":"message_start"})"
       "\n\n" +
           kMessageStop,
       {"message_stop", "message_stop"}},
      {"[DONE] ends the stream",
       kStart + "data: [DONE]\n\n" + kTextStart,
       {"message_start", "message_stop"}},
      {"payloads that are not events are skipped",
       "data: not json\n\ndata: [1,2]\n\ndata: {\"type\":5}\n\n"
       "data: {\"type\":\"ping\",\"index\":\"x\"}\n\ndata: {\"type\":\"ping\",\"index\":1.5}\n\n"
       ": comment\n\nid: 4\nretry: 10\n\n" +
           kPing + kMessageStop,
       {"ping", "message_stop", "message_stop"}},
      {"a last line without line end still counts",
       kPing + R"(data: {"type":"message_stop"})",
       {"ping", "message_stop", "message_stop"}},
  };
  // After [DONE], the text block start that follows is never read, so the closing message_stop is
  // the client's alone; an unterminated last line is still read when the body ends.
  for (const auto& c : cases) {
    // Each body goes out in one write, and types lists every chunk the callback got.
    srv_.Enqueue(Stream({c.body}));
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();
    EXPECT_EQ(rec.Types(), c.types) << c.name;
  }
}

TEST_F(AnthropicTest, ErrorEventFailsTheStream) {
  // The error event comes mid-reply, so the delta after it and the service's message_stop must
  // never be delivered.
  srv_.Enqueue(Stream({kStart + kTextStart + TextDelta("Hi") +
                       Event("error", R"({"type":"error","error":{"type":"overloaded_error",)"
                                      R"("message":"Overloaded"}})") +
                       TextDelta("never") + kMessageStop}));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  // The service's error type and message, not the raw payload.
  EXPECT_EQ(st.error().What(), "stream error: overloaded_error: Overloaded");
  // The error event itself reaches the callback, followed by the client's closing message_stop.
  EXPECT_THAT(rec.Types(), ElementsAre("message_start", "content_block_start",
                                       "content_block_delta", "error", "message_stop"));
}

TEST_F(AnthropicTest, CutConnectionKeepsChunksSoFar) {
  // The connection closes after two writes, so BlockStop and the service's message_stop never
  // arrive.
  srv_.Enqueue(Stream({kStart, kTextStart + TextDelta("Hi"), BlockStop(0) + kMessageStop}, 5ms,
                      /*content_length=*/true, /*close_after=*/2));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  // Without message_stop the stream fails as incomplete, yet the chunks already delivered stay,
  // followed by the closing one.
  ASSERT_FALSE(st);
  EXPECT_THAT(rec.Types(), ElementsAre("message_start", "content_block_start",
                                       "content_block_delta", "message_stop"));
}

TEST_F(AnthropicTest, LineOverOneMebibyteIsAReadError) {
  // One data line of over 1100 KiB, beyond the reader's 1 MiB line limit.
  std::string huge =
      "data: {\"type\":\"ping\",\"pad\":\"" + std::string(1100 * 1024, 'x') + "\"}\n\n";
  srv_.Enqueue(Stream({kStart, huge, kMessageStop}));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("too long"));
  // kStart arrives, the rest is lost to the read error, and the closing message_stop still
  // follows.
  EXPECT_THAT(rec.Types(), ElementsAre("message_start", "message_stop"));
}

TEST_F(AnthropicTest, LineJustUnderTheLimitIsRead) {
  // The padding is 64 bytes short of 1 MiB, leaving room for the rest of the line.
  std::string pad(1024 * 1024 - 64, 'x');
  std::string big = "data: {\"type\":\"ping\",\"pad\":\"" + pad + "\"}\r\n\r\n";
  // Subtracting 4 removes the two CRLF pairs, leaving the line length the reader measures.
  ASSERT_LE(big.size() - 4, platform::kMaxLineBytes);
  // 64 KiB writes split the big line across many Feed calls.
  srv_.Enqueue(Stream(Pieces(big + kMessageStop, 64 * 1024)));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(rec.Types(), ElementsAre("ping", "message_stop", "message_stop"));
}

TEST_F(AnthropicTest, CallbackErrorStopsAtOnce) {
  srv_.Enqueue(Stream({Transcript()}));
  int calls = 0;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), [&](const StreamChunk&) -> Status {
    // Fails on the second chunk, the content_block_start.
    if (++calls == 2) return Fail("listener gone");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "listener gone");
  // No chunk after the failure and no closing message_stop: exactly two calls.
  EXPECT_EQ(calls, 2);
}

TEST_F(AnthropicTest, CancellationEndsAHungStream) {
  // The 20-second gap after kStart keeps the stream waiting far past the 3-second bound checked
  // below.
  srv_.Enqueue(Stream({kStart, kMessageStop}, 20s, /*content_length=*/false));
  auto [ctx, cancel] = Context::WithCancel(Context());
  Recorder rec;
  std::thread canceller;
  auto t0 = std::chrono::steady_clock::now();
  auto st = p_.StreamMessage(ctx, SimpleRequest(), [&](const StreamChunk& c) -> Status {
    if (c.Type == ChunkType::kMessageStart) {
      // Cancels from another thread 50 ms after message_start, while the client waits for the next
      // write.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    return rec.Callback()(c);
  });
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // Joined only after the call returns; joinable guards a run in which message_start never came.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(st);
  // The cancellation survives the incomplete-stream wrapping as kCanceled.
  EXPECT_TRUE(st.error().Is(ErrorCode::kCanceled)) << st.error().What();
  EXPECT_LT(elapsed, 3s);
  // A cancelled stream still gets the closing message_stop.
  EXPECT_THAT(rec.Types(), ElementsAre("message_start", "message_stop"));
}

TEST_F(AnthropicTest, CancellationBeforeTheReply) {
  ScriptedReply hang;
  // The server never answers, so the cancellation comes before any status.
  hang.hang = true;
  srv_.Enqueue(hang);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = p_.CreateMessage(ctx, SimpleRequest());
  auto elapsed = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(r);
  // No status arrived, so the call fails as a send failure that is still marked canceled.
  EXPECT_THAT(r.error().What(), HasSubstr("failed to send request: "));
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled)) << r.error().What();
  EXPECT_LT(elapsed, 3s);
}

}  // namespace
}  // namespace nimbo::provider
