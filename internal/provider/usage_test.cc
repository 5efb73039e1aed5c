// What every client makes of the token counts in a stream, of a stream cut
// before its end marker, of a huge error body, and of the chat-completions
// usage chunk and its request option.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/bedrock.h"
#include "internal/provider/chat_test_support.h"
#include "internal/provider/copilot.h"
#include "internal/provider/eventstream_test_support.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.h"
#include "internal/provider/openai.h"
#include "internal/provider/openai_compatible.h"

namespace nimbo::provider {
namespace {

using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a stream reports its counts.
enum class Counts { kLast, kStart, kNone };

// This label appears in every failure message of the loops below; the final return is reached only
// for a value outside the enum.
const char* Name(Counts c) {
  switch (c) {
    case Counts::kLast:
      return "counts in the last chunk";
    case Counts::kStart:
      return "counts at the start only";
    case Counts::kNone:
      return "no counts";
  }
  return "";
}

ScriptedReply SSE(std::string body) { return chattest::StreamReply(std::move(body)); }

// Chat completions, as the services send it: the counts in a chunk of their
// own with empty "choices" after the finish one (even after "stop"), or on
// the first chunk with null on the others.
ScriptedReply ChatStream(Counts c) {
  using chattest::Data;
  // 1234 and 56 are the figures that EveryClientKeepsTheReportedCounts expects from every client's
  // stream.
  const std::string usage = R"({"prompt_tokens":1234,"completion_tokens":56})";
  std::string body;
  // With kStart the counts ride on the first chunk; every other case sends "usage":null there.
  body += Data(std::string(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hi"}}],)") +
               R"("usage":)" + (c == Counts::kStart ? usage : "null") + "}");
  body += Data(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
               R"("usage":null})");
  // Only kLast adds a closing chunk with empty choices that carries the counts; kNone never sends
  // them.
  if (c == Counts::kLast) body += Data(R"({"id":"c1","choices":[],"usage":)" + usage + "}");
  return SSE(body + chattest::kDone);
}

// Anthropic: the start reports the input and an estimate of the output;
// "message_delta" carries the final output count.
ScriptedReply AnthropicStream(Counts c) {
  // Under kLast the start claims one output token and message_delta later brings 56, so a passing
  // run shows the final count replacing the start's estimate.
  std::string start_usage = c == Counts::kNone    ? R"({})"
                            : c == Counts::kStart ? R"({"input_tokens":1234,"output_tokens":56})"
                                                  : R"({"input_tokens":1234,"output_tokens":1})";
  std::string delta_usage = c == Counts::kLast ? R"(,"usage":{"output_tokens":56})" : "";
  std::string body =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"m1","model":"x","role":"assistant",)"
      R"("content":[],"usage":)" +
      start_usage +
      "}}\n\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
      "\n\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"})" +
      delta_usage +
      "}\n\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  return SSE(body);
}

ScriptedReply BedrockStream(Counts c) {
  using eventstreamtest::ChunkFrame;
  // The same counts ride either on message_start or on message_delta, each event wrapped by
  // ChunkFrame as one binary frame.
  const std::string counts = R"({"input_tokens":1234,"output_tokens":56})";
  std::string body =
      ChunkFrame(std::string(R"({"type":"message_start","message":{"role":"assistant")") +
                 (c == Counts::kStart ? R"(,"usage":)" + counts : "") + "}}") +
      ChunkFrame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
      ChunkFrame(R"({"type":"content_block_delta","index":0,)"
                 R"("delta":{"type":"text_delta","text":"Hi"}})") +
      ChunkFrame(R"({"type":"content_block_stop","index":0})") +
      ChunkFrame(std::string(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"})") +
                 (c == Counts::kLast ? R"(,"usage":)" + counts : "") + "}") +
      ChunkFrame(R"({"type":"message_stop"})");
  // The whole stream is one body chunk, labelled with the event-stream content type of its frames.
  return {.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}},
          .body_chunks = {body}};
}

// Vertex AI: each event may repeat the counts so far.
ScriptedReply VertexStream(Counts c) {
  const std::string meta =
      R"(,"usageMetadata":{"promptTokenCount":1234,"candidatesTokenCount":56})";
  auto event = [](std::string_view text, std::string_view extra) {
    // Doubled braces are fmt's escape for literal braces; the two {} slots take the text and the
    // optional metadata.
    return fmt::format(
        R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"}}]}}}}]{}}})"
        "\n\n",
        text, extra);
  };
  // The counts go on the first event for kStart and on the second for kLast, and the last event
  // carries only the finish reason.
  return SSE(event("H", c == Counts::kStart ? meta : "") +
             event("i", c == Counts::kLast ? meta : "") +
             R"(data: {"candidates":[{"finishReason":"STOP"}]})"
             "\n\n");
}

// The first pieces of a reply, its service's end marker still to come.
const std::string kChatPartial =
    chattest::Data(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hi"}}]})");
const std::string kAnthropicPartial =
    R"(data: {"type":"message_start","message":{"id":"m1","role":"assistant","content":[]}})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
    "\n\n";
const std::string kBedrockPartial =
    eventstreamtest::ChunkFrame(R"({"type":"message_start","message":{"role":"assistant"}})") +
    eventstreamtest::ChunkFrame(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
    eventstreamtest::ChunkFrame(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})");
const std::string kVertexPartial =
    R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]}}]})"
    "\n\n";
// The single Gemini document stops inside the "Hi" string, so even its closing quote is absent.
const std::string kGeminiPartial = R"({"candidates":[{"content":{"parts":[{"text":"Hi")";

// A body that stops inside its last event, as a connection closed in the
// middle of a write leaves it. Most of a reply's bytes lie inside strings, so
// that is where a cut mostly falls.
struct Cut {
  // The label that names the cut in failure messages.
  std::string where;
  // The whole body to send: a valid start and then the cut piece.
  std::string body;
};

// Each chat cut follows the valid partial, so what fails is always the piece after it.
std::vector<Cut> ChatCuts() {
  const std::string& p = kChatPartial;
  return {
      {"inside the field name", p + "dat"},
      {"after the field name", p + "data: "},
      {"inside a string",
       p + R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"the rest of the ans)"},
      {"inside an escape",
       p + R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"caf\u00)"},
      {"inside a character",
       p + "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"caf\xc3"},
      {"inside a literal",
       p + R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":nu)"},
      {"inside the finish reason",
       p + R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"st)"},
      {"before the last brace",
       p + R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}])"},
      {"inside the end marker", p + "data: [DO"},
  };
}

std::vector<Cut> AnthropicCuts() {
  const std::string& p = kAnthropicPartial;
  return {
      {"inside an event line", p + "event: message_st"},
      {"inside a string", p + R"(data: {"type":"content_block_delta","index":0,)"
                              R"("delta":{"type":"text_delta","text":"the rest of the ans)"},
      {"inside the stop event", p + R"(data: {"type":"message_st)"},
      {"before the last brace", p + R"(data: {"type":"message_stop")"},
  };
}

std::vector<Cut> BedrockCuts() {
  // The offsets are measured on a real stop frame, so each cut lands where its label says.
  const std::string stop = eventstreamtest::ChunkFrame(R"({"type":"message_stop"})");
  // "bytes":" is nine characters long, so payload + 12 ends three bytes into the payload string.
  const size_t payload = stop.find(R"("bytes":")");
  return {
      {"inside the prelude", kBedrockPartial + stop.substr(0, 6)},
      {"inside the headers", kBedrockPartial + stop.substr(0, 20)},
      {"inside the payload's string", kBedrockPartial + stop.substr(0, payload + 12)},
      {"inside the checksum", kBedrockPartial + stop.substr(0, stop.size() - 2)},
  };
}

std::vector<Cut> VertexCuts() {
  const std::string& p = kVertexPartial;
  return {
      {"inside a string", p + R"(data: {"candidates":[{"content":{"role":"model",)"
                              R"("parts":[{"text":"the rest of the ans)"},
      {"inside the finish reason", p + R"(data: {"candidates":[{"finishReason":"ST)"},
      {"before the last brace", p + R"(data: {"candidates":[{"finishReason":"STOP"}])"},
      {"inside the end marker", p + "data: [DO"},
  };
}

std::vector<Cut> GeminiCuts() {
  // A valid prefix up to the candidate's closing brace, which the cuts below extend.
  const std::string whole = R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},)";
  return {
      {"inside a string", R"({"candidates":[{"content":{"parts":[{"text":"the rest of the ans)"},
      {"inside an escape", R"({"candidates":[{"content":{"parts":[{"text":"caf\u00)"},
      {"inside a character", "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"caf\xc3"},
      {"inside a key", whole + R"("finishRea)"},
      {"inside the finish reason", whole + R"("finishReason":"ST)"},
      {"inside a literal", whole + R"("finishReason":"STOP","avgLogprobs":nu)"},
      {"inside a number",
       whole + R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12.)"},
      {"before the last brace", whole + R"("finishReason":"STOP"}])"},
  };
}

struct Client {
  std::string name;
  // Builds the client under test, pointed at the scripted server.
  std::function<std::unique_ptr<Provider>(const ScriptedServer&)> make;
  // Builds a complete stream for a Counts case; Gemini's entry leaves it empty.
  std::function<ScriptedReply(Counts)> stream;
  // A well-formed start with the service's end marker still to come.
  std::string partial;
  std::vector<Cut> cuts;
};

// The environment the Bedrock and Vertex AI clients read.
class ClientEnv {
  ScopedEnv access_{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", "secret"};
  ScopedEnv token_{"AWS_SESSION_TOKEN", nullptr};
  ScopedEnv project_{"GOOGLE_CLOUD_PROJECT", nullptr};
  ScopedEnv gcloud_{"GCLOUD_PROJECT", nullptr};
  ScopedEnv access_token_{"GOOGLE_ACCESS_TOKEN", nullptr};
};

std::vector<Client> Clients() {
  // Gemini is left out because it has no stream builder; it is added only in the tests that use
  // partial and cuts.
  return {
      {"anthropic",
       [](const ScriptedServer& s) { return NewAnthropicProvider("k", s.URL() + "/v1"); },
       AnthropicStream, kAnthropicPartial, AnthropicCuts()},
      {"openai", [](const ScriptedServer& s) { return NewOpenAIProvider("k", s.URL() + "/v1"); },
       ChatStream, kChatPartial, ChatCuts()},
      {"groq",
       [](const ScriptedServer& s) {
         return NewOpenAICompatibleProvider("groq", "k", s.URL() + "/v1");
       },
       ChatStream, kChatPartial, ChatCuts()},
      {"copilot",
       [](const ScriptedServer& s) {
         return std::make_unique<CopilotProvider>("gho_t", CopilotOptions{.base_url = s.URL()});
       },
       ChatStream, kChatPartial, ChatCuts()},
      {"bedrock",
       [](const ScriptedServer& s) {
         return std::make_unique<BedrockProvider>("us-east-1", BedrockOptions{.base_url = s.URL()});
       },
       BedrockStream, kBedrockPartial, BedrockCuts()},
      {"google-vertex",
       [](const ScriptedServer& s) {
         return NewGoogleVertexProvider("k", GoogleVertexOptions{.gemini_base_url = s.URL()});
       },
       VertexStream, kVertexPartial, VertexCuts()},
  };
}

MessageRequest Request() {
  // One user message and fixed limits, the same for every client and every call.
  return MessageRequest{.Model = "m1",
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("hi")}},
                        .MaxTokens = 100};
}

TEST(StreamUsageTest, EveryClientKeepsTheReportedCounts) {
  ClientEnv env;
  for (const Client& client : Clients()) {
    for (Counts c : {Counts::kLast, Counts::kStart, Counts::kNone}) {
      // A fresh server and provider for each client and case, so no reply or remembered state
      // carries over.
      ScriptedServer srv;
      srv.Enqueue(client.stream(c));
      auto p = client.make(srv);
      chattest::Recorder rec;
      auto st = p->StreamMessage(Context(), Request(), rec.Callback());
      ASSERT_TRUE(st) << client.name << ", " << Name(c) << ": " << st.error().What();
      const MessageResponse& r = rec.assembler.Response();
      // kNone expects zeros: a stream that never reports counts must not leave stale figures.
      const int64_t in = c == Counts::kNone ? 0 : 1234;
      const int64_t out = c == Counts::kNone ? 0 : 56;
      EXPECT_EQ(r.Usage.InputTokens, in) << client.name << ", " << Name(c);
      EXPECT_EQ(r.Usage.OutputTokens, out) << client.name << ", " << Name(c);
      ASSERT_EQ(r.Content.size(), 1u) << client.name << ", " << Name(c);
      EXPECT_EQ(r.Content[0].Text, "Hi") << client.name << ", " << Name(c);
      // Text and stop reason are checked as well, so reading the counts must not disturb the reply
      // itself.
      EXPECT_EQ(r.StopReason, StopReason::kEndTurn) << client.name << ", " << Name(c);
    }
  }
}

// Gemini has no stream of its own: its reply, read whole, is replayed.
Client Gemini() {
  // stream is nullptr, so this entry must never reach a loop that calls client.stream.
  return {"google", [](const ScriptedServer& s) { return NewGoogleProvider("k", s.URL()); },
          nullptr, kGeminiPartial, GeminiCuts()};
}

// A stream that stops before its service's end marker is no answer, however
// it stops: every client fails it with the one text the engine retries.
TEST(StreamEndTest, EveryClientFailsAStreamCutBeforeItsEndMarker) {
  ClientEnv env;
  std::vector<Client> clients = Clients();
  clients.push_back(Gemini());
  for (const Client& client : clients) {
    struct Way {
      std::string name;
      ScriptedReply reply;
    };
    // closed sends the body with content_length off; broken promises two chunks but closes after
    // the first; empty sends no body at all.
    std::vector<Way> ways = {
        {"closed", {.body_chunks = {client.partial}, .content_length = false}},
        {"broken", {.body_chunks = {client.partial, client.partial}, .close_after_chunks = 1}},
        {"empty", {.body_chunks = {}, .content_length = false}},
    };
    for (const Cut& cut : client.cuts) {
      // Every cut is tried both ways, as a clean close and as a broken connection.
      ways.push_back({"closed " + cut.where, {.body_chunks = {cut.body}, .content_length = false}});
      ways.push_back(
          {"broken " + cut.where, {.body_chunks = {cut.body, cut.body}, .close_after_chunks = 1}});
    }
    for (const Way& w : ways) {
      ScriptedServer srv;
      srv.Enqueue(w.reply);
      auto p = client.make(srv);
      chattest::Recorder rec;
      auto st = p->StreamMessage(Context(), Request(), rec.Callback());
      ASSERT_FALSE(st) << client.name << ", " << w.name;
      // Every way must produce the one incomplete-stream text, whatever point the cut falls at.
      EXPECT_THAT(st.error().What(), HasSubstr(std::string(kStreamIncomplete)))
          << client.name << ", " << w.name;
      if (w.name.starts_with("broken")) {
        // The transport's account stays behind it.
        EXPECT_THAT(st.error().What(), HasSubstr("EOF")) << client.name;
      }
    }
  }
  // A cancelled exchange is no cut stream: it is not to be asked again.
  for (const Client& client : clients) {
    ScriptedServer srv;
    // The second chunk waits five seconds, far beyond the 100 ms cancel below, so the exchange
    // ends by cancellation and never by its body.
    srv.Enqueue({.body_chunks = {client.partial, client.partial},
                 .chunk_delay = std::chrono::milliseconds(5000),
                 .content_length = false});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The cancel function is copied into the thread so that it outlives the structured binding.
    std::thread later([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto p = client.make(srv);
    chattest::Recorder rec;
    auto st = p->StreamMessage(ctx, Request(), rec.Callback());
    // Joining before the assertions keeps the thread from outliving the test body.
    later.join();
    ASSERT_FALSE(st) << client.name;
    EXPECT_THAT(st.error().What(), Not(HasSubstr(std::string(kStreamIncomplete)))) << client.name;
    // The error must read as cancelled and not as cut, so the engine does not ask again.
    EXPECT_TRUE(st.error().Is(ErrorCode::kCanceled)) << client.name << ": " << st.error().What();
  }
}

// What is wrong before it ends is no cut: a line that the service ended, or
// a value with bytes after it, would come back the same when asked again, so
// it stays the parse failure it is.
TEST(StreamEndTest, AMalformedEventIsNoCut) {
  // This line stops inside a string; the cases below end it or follow it with more, which a cut
  // never does.
  const std::string cut_line =
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"the rest of the ans)";
  struct Case {
    std::string where;
    std::string body;
  };
  const std::vector<Case> chat = {
      {"a cut line ended by the service", kChatPartial + cut_line + "\n"},
      {"a cut line with more after it", kChatPartial + cut_line + "\n\n" + kChatPartial},
      {"bytes after the value", kChatPartial + R"(data: {"id":"c1","choices":[]} x)"},
      {"wrong before the end", kChatPartial + R"(data: {"id":x,"choices":[)"},
  };
  const std::vector<Case> gemini = {
      {"bytes after the value", R"({"candidates":[]} x)"},
      {"wrong before the end", R"({"candidates":x,"usageMetadata":{)"},
      {"a raw line break in a string", kGeminiPartial.substr(0, kGeminiPartial.size() - 1) + "\n"},
  };
  std::vector<std::pair<Client, std::vector<Case>>> clients;
  for (const Client& c : Clients()) {
    // Only these two chat clients get the malformed chat cases.
    if (c.name == "openai" || c.name == "groq") clients.emplace_back(c, chat);
  }
  clients.emplace_back(Gemini(), gemini);
  for (const auto& [client, cases] : clients) {
    for (const Case& c : cases) {
      ScriptedServer srv;
      srv.Enqueue({.body_chunks = {c.body}, .content_length = false});
      auto p = client.make(srv);
      chattest::Recorder rec;
      auto st = p->StreamMessage(Context(), Request(), rec.Callback());
      ASSERT_FALSE(st) << client.name << ", " << c.where;
      // A parse error is expected, and never the incomplete-stream text the engine retries.
      EXPECT_THAT(st.error().What(), HasSubstr("parse error")) << client.name << ", " << c.where;
      EXPECT_THAT(st.error().What(), Not(HasSubstr(std::string(kStreamIncomplete))))
          << client.name << ", " << c.where;
    }
  }
}

// The one-shot and streamed Gemini replies read the cached count too, which
// the prompt count holds.
TEST(StreamUsageTest, GeminiCountsCachedTokens) {
  ScriptedServer srv;
  srv.EnqueueBody(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],)"
                  R"("usageMetadata":{"promptTokenCount":1234,"candidatesTokenCount":56,)"
                  R"("cachedContentTokenCount":1000}})");
  auto p = NewGoogleProvider("k", srv.URL());
  chattest::Recorder rec;
  ASSERT_TRUE(p->StreamMessage(Context(), Request(), rec.Callback()));
  const Usage& u = rec.assembler.Response().Usage;
  // 1234 prompt minus 1000 cached gives 234 input, and the 1000 go to CacheReadTokens.
  EXPECT_EQ(u.InputTokens, 234);
  EXPECT_EQ(u.OutputTokens, 56);
  EXPECT_EQ(u.CacheReadTokens, 1000);
}

// The usage chunk arrives after the "stop" chunk: reading on for it must
// hand on nothing more of the reply.
TEST(StreamUsageTest, OpenAIReadsPastStopForCountsOnly) {
  using chattest::Data;
  ScriptedServer srv;
  // Text " late" arrives after the stop chunk and the counts after that, so the client must read
  // past the stop without passing anything on.
  srv.Enqueue(
      SSE(chattest::TextChunk("Hi") +
          chattest::ToolChunk(
              R"([{"index":0,"id":"call_a","function":{"name":"read","arguments":"{}"}}])") +
          chattest::TextChunk("", "stop") + chattest::TextChunk(" late") +
          Data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})") +
          chattest::kDone));
  auto p = NewOpenAIProvider("k", srv.URL() + "/v1");
  chattest::Recorder rec;
  ASSERT_TRUE(p->StreamMessage(Context(), Request(), rec.Callback()));
  EXPECT_THAT(rec.Summary(),
              ::testing::ElementsAre("start text", "delta Hi", "stop", "message_stop"));
  // 7 and 3 can only come from the closing usage chunk.
  EXPECT_EQ(rec.assembler.Response().Usage.InputTokens, 7);
  EXPECT_EQ(rec.assembler.Response().Usage.OutputTokens, 3);
}

// Which chat-completions requests ask for the usage chunk, and the one
// retry without the option when a service refuses it by name.
TEST(StreamOptionsTest, AskedForAndDroppedOnceWhenRefused) {
  const std::string refusal =
      R"({"error":{"message":"Unrecognized request argument supplied: stream_options",)"
      R"("type":"invalid_request_error","param":"stream_options"}})";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    bool ok;
    std::vector<bool> asked;  // per request sent, over two calls
  };
  auto refused = [&] {
    ScriptedReply r{
        .status = 400, .headers = {{"Content-Type", "application/json"}}, .body_chunks = {refusal}};
    return r;
  };
  auto other400 = [] {
    return ScriptedReply{.status = 400,
                         .headers = {{"Content-Type", "application/json"}},
                         .body_chunks = {R"({"error":{"message":"bad max_tokens"}})"}};
  };
  // The second case shows the provider remembering a refusal across calls: after one refusal,
  // later requests omit the option.
  const std::vector<Case> cases = {
      {"accepted: asked every time",
       {ChatStream(Counts::kLast), ChatStream(Counts::kLast)},
       true,
       {true, true}},
      {"refused: repeated without, then never asked again",
       {refused(), ChatStream(Counts::kLast), ChatStream(Counts::kLast)},
       true,
       {true, false, false}},
      {"refused twice: one retry only", {refused(), refused()}, false, {true, false}},
      {"another 400 is not retried", {other400()}, false, {true}},
  };
  for (const Case& c : cases) {
    ScriptedServer srv;
    for (const auto& r : c.replies) srv.Enqueue(r);
    // A compatible provider with no special handling, so only the refusal rule decides whether the
    // option is sent.
    auto p = NewOpenAICompatibleProvider("together", "k", srv.URL() + "/v1");
    chattest::Recorder first;
    auto st = p->StreamMessage(Context(), Request(), first.Callback());
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (st) {
      EXPECT_EQ(first.assembler.Response().Usage.InputTokens, 1234) << c.name;
      chattest::Recorder second;
      EXPECT_TRUE(p->StreamMessage(Context(), Request(), second.Callback())) << c.name;
    } else {
      EXPECT_THAT(st.error().What(), HasSubstr("400")) << c.name;
    }
    auto reqs = srv.Requests();
    // Requests are counted over both calls, retries included, so an extra retry changes the count.
    ASSERT_EQ(reqs.size(), c.asked.size()) << c.name;
    for (size_t i = 0; i < reqs.size(); ++i) {
      auto body = platform::ParseJSON(reqs[i].body);
      ASSERT_TRUE(body) << c.name;
      const bool asked = body->contains("stream_options");
      EXPECT_EQ(asked, c.asked[i]) << c.name << ", request " << i;
      if (asked) {
        // The option must be exactly {"include_usage":true}, with no other keys.
        EXPECT_EQ((*body)["stream_options"], (Json{{"include_usage", true}})) << c.name;
      }
    }
  }
}

// A 3 MB error page ends up in an error text of at most the bound and the
// marker, whichever client and operation met it.
TEST(ErrorBodyTest, HugeErrorBodiesAreCut) {
  ClientEnv env;
  // About 3 MiB of 'x' between the tags, far beyond any error bound.
  const std::string page = "<html>" + std::string(3 * 1024 * 1024, 'x') + "</html>";
  std::vector<Client> clients = Clients();
  clients.push_back(Gemini());
  // The slack of 200 leaves room for the wording that surrounds the cut body.
  const size_t limit = platform::kMaxErrorBody + platform::kTruncatedMark.size() + 200;
  for (const Client& client : clients) {
    for (bool stream : {false, true}) {
      ScriptedServer srv;
      // 400 is neither retried nor classified into words of its own, so the
      // body reaches the error text of every client.
      srv.Enqueue({.status = 400, .body_chunks = {page}});
      auto p = client.make(srv);
      std::string text;
      if (stream) {
        // The callback does nothing, because the request fails before any chunk arrives.
        auto st = p->StreamMessage(Context(), Request(), [](const StreamChunk&) { return Ok(); });
        ASSERT_FALSE(st) << client.name;
        text = st.error().What();
      } else {
        auto r = p->CreateMessage(Context(), Request());
        ASSERT_FALSE(r) << client.name;
        text = r.error().What();
      }
      EXPECT_LE(text.size(), limit) << client.name << (stream ? " stream" : " whole");
      // Part of the body must remain; cutting it down to nothing would fail here.
      EXPECT_THAT(text, HasSubstr("xxxx")) << client.name << (stream ? " stream" : " whole");
      EXPECT_THAT(text, HasSubstr(std::string(platform::kTruncatedMark)))
          << client.name << (stream ? " stream" : " whole");
    }
  }
}

// A call whose fragments carry no identifier at all still runs, under a
// generated one, exactly once.
TEST(StreamToolCallTest, IdlessFirstFragmentStartsACall) {
  // The fragments share index 0 and carry no id; their arguments join "{\"pa" and "th\":\"a\"}"
  // into {"path":"a"}.
  const std::string stream =
      chattest::ToolChunk(R"([{"index":0,"type":"function","function":{"name":"read",)"
                          R"("arguments":"{\"pa"}}])") +
      chattest::ToolChunk(R"([{"index":0,"function":{"arguments":"th\":\"a\"}"}}])") +
      chattest::ToolChunk("[]", "tool_calls") + chattest::kDone;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Provider>(const ScriptedServer&)> make;
  };
  const std::vector<Case> cases = {
      {"openai", [](const ScriptedServer& s) { return NewOpenAIProvider("k", s.URL() + "/v1"); }},
      {"groq",
       [](const ScriptedServer& s) {
         return NewOpenAICompatibleProvider("groq", "k", s.URL() + "/v1");
       }},
      {"copilot",
       [](const ScriptedServer& s) {
         return std::make_unique<CopilotProvider>("gho_t", CopilotOptions{.base_url = s.URL()});
       }},
  };
  for (const Case& c : cases) {
    ScriptedServer srv;
    srv.Enqueue(SSE(stream));
    auto p = c.make(srv);
    chattest::Recorder rec;
    ASSERT_TRUE(p->StreamMessage(Context(), Request(), rec.Callback())) << c.name;
    const MessageResponse& r = rec.assembler.Response();
    // Exactly one block: the second fragment must extend the first call, not start a new one.
    ASSERT_EQ(r.Content.size(), 1u) << c.name;
    EXPECT_EQ(r.Content[0].Type, BlockType::kToolUse) << c.name;
    EXPECT_EQ(r.Content[0].Name, "read") << c.name;
    // The generated identifier has the same form as generateNormalizeID's.
    EXPECT_TRUE(RE2::FullMatch(r.Content[0].ID, "call_[0-9a-f]{24}")) << c.name << r.Content[0].ID;
    EXPECT_EQ(r.Content[0].Input, (Json{{"path", "a"}})) << c.name;
  }
}

}  // namespace
}  // namespace nimbo::provider
