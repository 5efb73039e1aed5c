/*
 * Drives the Vertex AI client against a scripted local server: each test enqueues canned replies
 * on srv_, calls CreateMessage or StreamMessage, and then checks the requests the server recorded
 * or the reply and stream chunks that came back. The fixture clears the four environment variables
 * before it builds p_. A client therefore sees only the project, region and token that a case sets
 * through VertexEnv or ScopedEnv, and only if that case sets them before the value is read.
 * Recorder keeps the stream chunks in order and also feeds them to a StreamAssembler, so streamed
 * and whole replies can be compared.
 */
#include "internal/provider/google_vertex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/google.h"

namespace nimbo::provider {
namespace {

using namespace std::chrono_literals;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Recorder {
  std::vector<StreamChunk> chunks;
  StreamAssembler assembler;

  // The lambda captures this, so the Recorder must outlive the StreamMessage call. It always
  // returns Ok, so the recorder never stops a stream.
  StreamCallback Callback() {
    return [this](const StreamChunk& c) -> Status {
      chunks.push_back(c);
      assembler.Add(c);
      return Ok();
    };
  }
  // Flattens each chunk to "type[:block type][:delta]", where the delta shows Text, or PartialJSON
  // when Text is empty. For example, a text start prints "content_block_start:text" and a delta of
  // "Hel" prints "content_block_delta:Hel".
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& c : chunks) {
      std::string s(c.Type.Text());
      if (c.ContentBlock) s += ":" + std::string(c.ContentBlock->Type.Text());
      if (c.Delta) s += ":" + (c.Delta->Text.empty() ? c.Delta->PartialJSON : c.Delta->Text);
      t.push_back(std::move(s));
    }
    return t;
  }
};

MessageRequest SimpleRequest(std::string model = "m") {
  return MessageRequest{.Model = std::move(model),
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("x")}}};
}

// The server writes each chunk separately, with delay between writes. content_length false sends
// the body without a declared length, and close_after_chunks drops the connection after that many
// writes (-1: never).
ScriptedReply Stream(std::vector<std::string> chunks, std::chrono::milliseconds delay = 0ms,
                     bool content_length = true, int close_after = -1) {
  ScriptedReply r;
  r.body_chunks = std::move(chunks);
  r.chunk_delay = delay;
  r.content_length = content_length;
  r.close_after_chunks = close_after;
  return r;
}

// The last event of a reply: the reason it finished.
const std::string kFinish = "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n";

// The doubled braces are literal braces for fmt. For example, Event(R"({"text":"a"})") yields
// data: {"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]}}]} followed by a blank
// line.
std::string Event(std::string_view parts) {
  return fmt::format(R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{}]}}}}]}})"
                     "\n\n",
                     parts);
}

// The environment the client reads, cleared for every test and set per case.
class VertexEnv {
 public:
  // A nullptr leaves its variable cleared, as the all-default VertexEnv does for all four.
  explicit VertexEnv(const char* project = nullptr, const char* gcloud = nullptr,
                     const char* region = nullptr, const char* token = nullptr)
      : project_("GOOGLE_CLOUD_PROJECT", project),
        gcloud_("GCLOUD_PROJECT", gcloud),
        region_("GOOGLE_CLOUD_REGION", region),
        token_("GOOGLE_ACCESS_TOKEN", token) {}

 private:
  ScopedEnv project_, gcloud_, region_, token_;
};

class VertexTest : public ::testing::Test {
 protected:
  // Both base URLs point at the one scripted server under different prefixes, so a recorded path
  // shows whether a request took the project branch (/vertex) or the no-project branch (/gemini).
  GoogleVertexOptions Options(std::chrono::milliseconds idle = kVertexIdleTimeout) {
    return {.vertex_base_url = srv_.URL() + "/vertex",
            .gemini_base_url = srv_.URL() + "/gemini",
            .idle_timeout = idle};
  }

  // Members are built in declaration order, so env_ clears the variables before p_ reads them. p_
  // therefore has no project and sends to the /gemini prefix, with its key in x-goog-api-key.
  VertexEnv env_;
  ScriptedServer srv_;
  GoogleVertexProvider p_{"key-secret", Options()};
};

TEST_F(VertexTest, NameAndModels) {
  EXPECT_EQ(p_.Name(), "google-vertex");
  auto m = p_.Models();
  // The length and the entries at both ends and at index 18 are pinned, so adding, removing or
  // reordering models means updating these checks.
  ASSERT_EQ(m.size(), 22u);
  EXPECT_EQ(m.front(), "gemini-3-flash-preview");
  EXPECT_EQ(m[18], "zai-org/glm-5-maas");
  EXPECT_EQ(m.back(), "openai/gpt-oss-20b-maas");
  EXPECT_EQ(NewGoogleVertexProvider("k")->Name(), "google-vertex");
}

TEST(VertexEndpointTest, ProjectAndRegionChooseTheAddress) {
  struct Case {
    const char* project;
    const char* gcloud;
    const char* region;
    std::string model;
    bool stream;
    std::string want;  // empty: refused
  };
  // The cases pin several rules. An empty GOOGLE_CLOUD_PROJECT falls through to GCLOUD_PROJECT,
  // and an empty region falls back to us-central1. GOOGLE_CLOUD_PROJECT wins over GCLOUD_PROJECT.
  // Without a project the region is ignored. A model with a slash stays as path segments. The last
  // three cases are refused: a region that is no host-name label, a model name that is no path,
  // and an empty model.
  const std::vector<Case> cases = {
      {"p", nullptr, nullptr, "m", false,
       "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/"
       "publishers/google/models/m:generateContent"},
      {"p", nullptr, "europe-west4", "m", true,
       "https://europe-west4-aiplatform.googleapis.com/v1/projects/p/locations/europe-west4/"
       "publishers/google/models/m:streamGenerateContent?alt=sse"},
      {"", "g", "", "zai-org/glm-5-maas", false,
       "https://us-central1-aiplatform.googleapis.com/v1/projects/g/locations/us-central1/"
       "publishers/google/models/zai-org/glm-5-maas:generateContent"},
      {"p", "g", nullptr, "m", false,
       "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/"
       "publishers/google/models/m:generateContent"},
      {nullptr, nullptr, "europe-west4", "gemini-2.5-pro", false,
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:generateContent"},
      {"", "", nullptr, "m", true,
       "https://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"p", nullptr, "evil.example/x#", "m", false, ""},
      {"p", nullptr, nullptr, "../m", false, ""},
      {nullptr, nullptr, nullptr, "", false, ""},
  };
  for (const auto& c : cases) {
    // Built before p in each pass, so this provider reads this case's variables. p is destroyed
    // before env at the end of the pass.
    VertexEnv env(c.project, c.gcloud, c.region);
    GoogleVertexProvider p("k");
    auto got = p.getEndpoint(c.model, c.stream);
    const std::string label =
        fmt::format("{}/{}/{}/{}", c.project ? c.project : "-", c.gcloud ? c.gcloud : "-",
                    c.region ? c.region : "-", c.model);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << label;
    }
  }
}

TEST_F(VertexTest, RequestsReachTheChosenEndpoint) {
  {
    // The variables are set only inside this block. The provider built after it finds the project
    // cleared again and goes to the /gemini prefix.
    VertexEnv env("proj-1", nullptr, "asia-east1");
    GoogleVertexProvider p("key-secret", Options());
    // An empty object is enough for success: a reply without candidates parses as an empty
    // end_turn reply.
    srv_.EnqueueBody("{}");
    ASSERT_TRUE(p.CreateMessage(Context(), SimpleRequest("gemini-2.5-pro")));
    srv_.Enqueue(Stream({"data: [DONE]\n\n"}));
    Recorder rec;
    ASSERT_TRUE(p.StreamMessage(Context(), SimpleRequest("gemini-2.5-pro"), rec.Callback()));
  }
  GoogleVertexProvider gemini("key-secret", Options());
  srv_.Enqueue(Stream({"data: [DONE]\n\n"}));
  Recorder rec;
  ASSERT_TRUE(gemini.StreamMessage(Context(), SimpleRequest("gemini-2.5-pro"), rec.Callback()));

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The host comes from vertex_base_url, so only the path is compared. The server splits
  // "?alt=sse" off into the query.
  EXPECT_EQ(reqs[0].path,
            "/vertex/v1/projects/proj-1/locations/asia-east1/publishers/google/models/"
            "gemini-2.5-pro:generateContent");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[1].path,
            "/vertex/v1/projects/proj-1/locations/asia-east1/publishers/google/models/"
            "gemini-2.5-pro:streamGenerateContent");
  EXPECT_EQ(reqs[1].query, "alt=sse");
  EXPECT_EQ(reqs[2].path, "/gemini/v1beta/models/gemini-2.5-pro:streamGenerateContent");
  EXPECT_EQ(reqs[2].query, "alt=sse");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(VertexTest, AccessTokenKeyOrNothing) {
  struct Case {
    const char* token;
    std::string key;
    std::string bearer;
    std::string api_key;
  };
  // The token wins over the key, and an empty token counts as unset. With neither a token nor a
  // key, both headers are left empty.
  const std::vector<Case> cases = {
      {"ya29.token", "key-secret", "Bearer ya29.token", ""},
      {"ya29.token", "", "Bearer ya29.token", ""},
      {"", "key-secret", "", "key-secret"},
      {nullptr, "key-secret", "", "key-secret"},
      {nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    // Built before the token is set, so the header can only come from a read made at request time.
    GoogleVertexProvider p(c.key, Options());
    // Read for every request, not when the client is built.
    ScopedEnv token("GOOGLE_ACCESS_TOKEN", c.token);
    srv_.EnqueueBody("{}");
    ASSERT_TRUE(p.CreateMessage(Context(), SimpleRequest()));
    srv_.Enqueue(Stream({kFinish}));
    Recorder rec;
    ASSERT_TRUE(p.StreamMessage(Context(), SimpleRequest(), rec.Callback()));
    auto reqs = srv_.Requests();
    // srv_ keeps every request from earlier passes, so only this pass's pair (the last two) is
    // checked.
    for (size_t i = reqs.size() - 2; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].Header("Authorization"), c.bearer) << c.key;
      EXPECT_EQ(reqs[i].Header("x-goog-api-key"), c.api_key) << c.key;
      // The key never travels in the query string, whichever header is used.
      EXPECT_THAT(reqs[i].query, Not(HasSubstr("key"))) << c.key;
    }
  }
}

TEST_F(VertexTest, RequestBody) {
  MessageRequest req{.Model = "m", .MaxTokens = 256, .Temperature = 0.2, .System = "sys"};
  // The system-role message is dropped and System becomes systemInstruction instead. Each tool
  // result takes its function name from the earlier call whose ID matches its ToolUseID. The
  // result for the unmatched "call_x" is sent with an empty name and null content.
  req.Messages = {
      Message{.Role = Role::kSystem, .Content = std::string("never sent")},
      Message{.Role = Role::kUser, .Content = std::string("hi")},
      Message{.Role = Role::kAssistant,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolUse,
                       .ID = "call_read",
                       .Name = "read",
                       .Input = Json{{"path", "a"}}},
                      {.Type = BlockType::kToolUse, .ID = "call_ls", .Name = "ls"}}},
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult,
                       .ToolUseID = "call_read",
                       .Content = Json{{"n", 1}}},
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_ls", .Content = "a b"},
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_x"}}},
  };
  req.Tools = {Tool{.Name = "read", .Description = "Read", .InputSchema = Json::object()}};
  srv_.EnqueueBody("{}");
  ASSERT_TRUE(p_.CreateMessage(Context(), req));
  // The comparison is exact, so it depends on the serializer's key order (nlohmann::json sorts
  // object keys). It also depends on the assistant role mapping to "model", a call without Input
  // mapping to null args, and the tool's InputSchema going out as parameters.
  EXPECT_EQ(
      srv_.Requests().at(0).body,
      R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},)"
      R"({"parts":[{"functionCall":{"args":{"path":"a"},"name":"read"}},)"
      R"({"functionCall":{"args":null,"name":"ls"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"read","response":{"content":{"n":1}}}},)"
      R"({"functionResponse":{"name":"ls","response":{"content":"a b"}}},)"
      R"({"functionResponse":{"name":"","response":{"content":null}}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":256,"temperature":0.2},)"
      R"("systemInstruction":{"parts":[{"text":"sys"}]},)"
      R"("tools":[{"functionDeclarations":[{"description":"Read","name":"read","parameters":{}}]}]})");

  // A zero or negative temperature is left out. With no max tokens set either, the whole
  // generationConfig is omitted.
  for (double t : {0.0, -0.5}) {
    MessageRequest r = SimpleRequest();
    r.Temperature = t;
    srv_.EnqueueBody("{}");
    ASSERT_TRUE(p_.CreateMessage(Context(), r));
    EXPECT_EQ(srv_.Requests().back().body,
              R"({"contents":[{"parts":[{"text":"x"}],"role":"user"}]})")
        << t;
  }
}

TEST_F(VertexTest, WholeReplies) {
  struct Case {
    std::string name;
    std::string body;
    std::string stop;
    std::vector<std::string> blocks;  // type:id:name:text
    int64_t input = 0, output = 0;
  };
  // The third case keeps an empty text but skips the non-object part 5 and the non-string text 7,
  // and truncates promptTokenCount 10.9 to 10. The fourth case traces the IDs: the first read gets
  // call_read, the second read gets call_read_2, and the function really named read_2 finds
  // call_read_2 taken and gets call_read_2_2. A part with both text and a call yields a text block
  // and then a tool_use. A non-string name gives "call_" with an empty name.
  const std::vector<Case> cases = {
      {"no candidates", R"({"usageMetadata":{"promptTokenCount":5}})", "end_turn", {}},
      {"candidate without content", R"({"candidates":[{"finishReason":"SAFETY"}]})", "safety", {}},
      {"text, empty text kept, odd parts skipped",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":""},5,{"text":7}]}}],)"
       R"("usageMetadata":{"promptTokenCount":10.9,"candidatesTokenCount":3}})",
       "end_turn",
       {"text:::a", "text:::"},
       10,
       3},
      {"the same function twice, and a name that looks like a suffix",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"read","args":{"p":1}}},)"
       R"({"functionCall":{"name":"read"}},{"functionCall":{"name":"read_2"}},)"
       R"({"text":"t","functionCall":{"name":5,"args":[1]}}]}}]})",
       "tool_use",
       {"tool_use:call_read:read:", "tool_use:call_read_2:read:", "tool_use:call_read_2_2:read_2:",
        "text:::t", "tool_use:call_::"}},
  };
  for (const auto& c : cases) {
    srv_.EnqueueBody(c.body);
    auto r = p_.CreateMessage(Context(), SimpleRequest("vm"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(r->StopReason.Text(), c.stop) << c.name;
    EXPECT_EQ(r->Model, "vm");
    EXPECT_EQ(r->Role, Role::kAssistant);
    EXPECT_EQ(r->ID, "");
    std::vector<std::string> got;
    for (const auto& b : r->Content) {
      got.push_back(fmt::format("{}:{}:{}:{}", b.Type.Text(), b.ID, b.Name, b.Text));
    }
    EXPECT_EQ(got, c.blocks) << c.name;
    EXPECT_EQ(r->Usage.InputTokens, c.input) << c.name;
    EXPECT_EQ(r->Usage.OutputTokens, c.output) << c.name;
  }
  // parseResponse is called directly to reach Input. An object args becomes Input, while a
  // non-object args ("no") leaves Input unset.
  auto r = GoogleVertexProvider::parseResponse(
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{"x":1}}},)"
      R"({"functionCall":{"name":"b","args":"no"}}]}}]})",
      "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content[0].Input, (Json{{"x", 1}}));
  EXPECT_FALSE(r->Content[1].Input.has_value());

  // Neither non-JSON nor JSON that is no object parses as a reply.
  for (std::string body : {"not json", "[]", "\"s\""}) {
    srv_.EnqueueBody(body);
    auto bad = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(bad) << body;
    EXPECT_THAT(bad.error().What(), HasSubstr("failed to parse response: ")) << body;
  }
}

// A signed call or text of a reply, whole or streamed, keeps its signature,
// and goes back with it exactly as received. In a stream a signed text is a
// block of its own: the service wants it back unmerged.
TEST_F(VertexTest, ThoughtSignaturesGoBackAsReceived) {
  const std::string call_a =
      R"({"functionCall":{"args":{"path":"a"},"name":"read"},"thoughtSignature":"sigA"})";
  const std::string call_b = R"({"functionCall":{"args":{"path":"b"},"name":"read"}})";
  const std::string text_sig = R"({"text":"","thoughtSignature":"sigT"})";
  struct Case {
    std::string name;
    bool stream;
    std::string parts_sent;  // the model's parts of the next request
  };
  // In the whole reply the two text parts stay separate. In the stream the pieces "Hel" and "lo"
  // merge into "Hello", but the signed empty text stays its own part. The tool results refer to
  // call_read and call_read_2, the IDs the naming gives the two read calls.
  const Case cases[] = {
      {"whole", false,
       "[" + std::string(R"({"text":"Hel"},{"text":"lo"},)") + call_a + "," + call_b + "," +
           text_sig + "]"},
      {"streamed", true,
       "[" + std::string(R"({"text":"Hello"},)") + call_a + "," + call_b + "," + text_sig + "]"},
  };
  for (const Case& c : cases) {
    MessageResponse reply;
    if (c.stream) {
      srv_.Enqueue(Stream({Event(R"({"text":"Hel"})"), Event(R"({"text":"lo"})"),
                           Event(call_a + "," + call_b), Event(text_sig) + kFinish}));
      Recorder rec;
      ASSERT_TRUE(
          p_.StreamMessage(Context(), SimpleRequest("gemini-3-flash-preview"), rec.Callback()));
      reply = rec.assembler.Response();
    } else {
      srv_.EnqueueBody(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},)"
                       R"({"text":"lo"},)" +
                       call_a + "," + call_b + "," + text_sig + "]}}]}");
      auto r = p_.CreateMessage(Context(), SimpleRequest("gemini-3-flash-preview"));
      ASSERT_TRUE(r) << r.error().What();
      reply = *r;
    }
    MessageRequest next = SimpleRequest("gemini-3-flash-preview");
    next.Messages.push_back(Message{.Role = Role::kAssistant, .Content = reply.Content});
    next.Messages.push_back(
        Message{.Role = Role::kUser,
                .Content = std::vector<ContentBlock>{
                    {.Type = BlockType::kToolResult, .ToolUseID = "call_read", .Content = "A"},
                    {.Type = BlockType::kToolResult, .ToolUseID = "call_read_2", .Content = "B"}}});
    srv_.EnqueueBody(R"({"candidates":[{"content":{"parts":[{"text":"done"}]}}]})");
    ASSERT_TRUE(p_.CreateMessage(Context(), next)) << c.name;
    Json sent = Json::parse(srv_.Requests().back().body);
    // contents[0] is the user's "x" and contents[1] is the echoed model turn. Both sides are
    // parsed, so key order does not matter.
    EXPECT_EQ(sent["contents"][1]["parts"], Json::parse(c.parts_sent)) << c.name;
  }
}

TEST_F(VertexTest, FailedRepliesAreClassified) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A 400 body that matches no known form comes back verbatim. A 400 whose text reports too many
  // input tokens becomes the context-window message.
  const std::vector<Case> cases = {
      {429, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})",
       "Rate limited by provider. Retrying..."},
      {400, R"({"error":{"message":"bad"}})", R"({"error":{"message":"bad"}})"},
      {403, "denied", "Authentication error (403): denied"},
      {503, "down", "Provider server error (503): down"},
      {400, "The input token count (2000000) exceeds the maximum number of tokens allowed",
       "Context window exceeded. Consider compacting the conversation."},
  };
  for (const auto& c : cases) {
    srv_.EnqueueBody(c.body, "application/json", c.status);
    auto r = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);

    // The stream path gets the same status and body and must give the same message before any
    // chunk reaches the callback.
    srv_.EnqueueBody(c.body, "application/json", c.status);
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_TRUE(rec.chunks.empty());
  }
}

TEST_F(VertexTest, StreamLines) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> types;
  };
  const std::string call = R"({"functionCall":{"name":"read","args":{"path":"a"}}})";
  // In the first case, comment lines, empty or blank data, non-JSON, non-object JSON and event
  // lines are all skipped. "data:" without a space still parses, and "[DONE]" does not end the
  // stream, since " there" after it is still delivered. In the second case a text block is closed
  // before a call, and each call is a single start chunk whose delta carries its args (null when
  // there are none), with no stop chunk. The last case parses a final line without a line end when
  // the body ends.
  const std::vector<Case> cases = {
      {"text pieces, blank, odd and [DONE] lines",
       Event(R"({"text":"Hel"})") + "\n\n: keep-alive\ndata:\ndata:   \ndata: not json\n" +
           "data: [1]\nevent: x\n" + "data:" + Event(R"({"text":"lo"})").substr(6) +
           "data: [DONE]\n" + Event(R"({"text":" there"})"),
       {"content_block_start:text", "content_block_delta:Hel", "content_block_delta:lo",
        "content_block_delta: there", "content_block_stop", "message_stop"}},
      {"text, call, text",
       Event(R"({"text":"a"})") + Event(call) +
           Event(R"({"text":"b"},{"functionCall":{"name":"ls"}})") + kFinish,
       {"content_block_start:text", "content_block_delta:a", "content_block_stop",
        "content_block_start:tool_use:{\"path\":\"a\"}", "content_block_start:text",
        "content_block_delta:b", "content_block_stop", "content_block_start:tool_use:null",
        "message_stop"}},
      {"events without parts",
       "data: {}\n\ndata: {\"candidates\":[]}\n\n" + kFinish,
       {"message_stop"}},
      {"a last line without line end",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"z\"}]},"
       "\"finishReason\":\"STOP\"}]}",
       {"content_block_start:text", "content_block_delta:z", "content_block_stop", "message_stop"}},
  };
  for (const auto& c : cases) {
    // Each body is run twice, with LF and then with CRLF line ends.
    for (const std::string& body : {c.body, platform::ReplaceAll(c.body, "\n", "\r\n")}) {
      // Odd-sized writes cut lines and events mid-way.
      std::vector<std::string> pieces;
      // Pieces of at most 7 bytes, sent without a declared length.
      for (size_t i = 0; i < body.size(); i += 7) pieces.push_back(body.substr(i, 7));
      srv_.Enqueue(Stream(pieces, 0ms, /*content_length=*/false));
      Recorder rec;
      auto st = p_.StreamMessage(Context(), SimpleRequest("sm"), rec.Callback());
      ASSERT_TRUE(st) << c.name << ": " << st.error().What();
      EXPECT_EQ(rec.Types(), c.types) << c.name;
      for (const auto& ch : rec.chunks) EXPECT_EQ(ch.Index, 0);
      // The final chunk carries the whole message, including the request's model.
      const StreamChunk& last = rec.chunks.back();
      ASSERT_TRUE(last.Message.has_value());
      EXPECT_EQ(last.Message->Model, "sm");
      // The service's reason: a reply that made calls waits for them.
      const bool called = std::ranges::any_of(c.types, [](const std::string& t) {
        return t.starts_with("content_block_start:tool_use");
      });
      EXPECT_EQ(last.Message->StopReason.Text(), called ? "tool_use" : "end_turn") << c.name;
    }
  }
}

TEST_F(VertexTest, StreamedReplyAssembles) {
  // Writes are 2 ms apart, and "[DONE]" shares the last write with the second call.
  srv_.Enqueue(Stream(
      {Event(R"({"text":"Let me "})"), Event(R"({"text":"read."})"),
       Event(R"({"functionCall":{"name":"read","args":{"path":"a"}}})"),
       Event(R"({"functionCall":{"name":"read","args":{"path":"b"}}})") + "data: [DONE]\n\n"},
      2ms));
  Recorder rec;
  ASSERT_TRUE(p_.StreamMessage(Context(), SimpleRequest(), rec.Callback()));
  const MessageResponse& r = rec.assembler.Response();
  ASSERT_EQ(r.Content.size(), 3u);
  EXPECT_EQ(r.Content[0].Text, "Let me read.");
  EXPECT_EQ(r.Content[1].ID, "call_read");
  EXPECT_EQ(r.Content[1].Input, (Json{{"path", "a"}}));
  // Calls in separate events of one reply still get distinct identifiers.
  EXPECT_EQ(r.Content[2].ID, "call_read_2");
  EXPECT_EQ(r.Content[2].Input, (Json{{"path", "b"}}));
  EXPECT_EQ(r.StopReason, StopReason::kToolUse);
  EXPECT_EQ(r.Usage.InputTokens, 0);  // no "message_start"
}

TEST_F(VertexTest, StreamReadFailures) {
  {
    SCOPED_TRACE("cut connection");
    // The connection closes after the first write. The text already delivered is still closed and
    // ends with message_stop, and the error text does not include the server's address.
    srv_.Enqueue(Stream({Event(R"({"text":"a"})"), Event(R"({"text":"b"})")}, 5ms,
                        /*content_length=*/true, /*close_after=*/1));
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), Not(HasSubstr("http://")));
    EXPECT_THAT(rec.Types(), ElementsAre("content_block_start:text", "content_block_delta:a",
                                         "content_block_stop", "message_stop"));
  }
  {
    SCOPED_TRACE("line over 1 MiB");
    // About 1100 KiB of padding in one line, past the 1 MiB line limit. The stream fails there, so
    // the event after it is never delivered.
    std::string huge = "data: {\"pad\":\"" + std::string(1100 * 1024, 'x') + "\"}\n\n";
    srv_.Enqueue(Stream({Event(R"({"text":"a"})"), huge, Event(R"({"text":"never"})")}));
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("too long"));
    EXPECT_THAT(rec.Types(), ElementsAre("content_block_start:text", "content_block_delta:a",
                                         "content_block_stop", "message_stop"));
  }
}

TEST_F(VertexTest, CallbackErrorIsReturnedUnchanged) {
  // Both events come in one write. The second callback (the "a" delta) fails, and calls staying at
  // 2 shows that nothing more is delivered after the failure.
  srv_.Enqueue(Stream({Event(R"({"text":"a"})") + Event(R"({"text":"b"})")}));
  int calls = 0;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), [&](const StreamChunk&) -> Status {
    return ++calls == 2 ? Fail("listener gone") : Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "listener gone");
  EXPECT_EQ(calls, 2);
}

TEST_F(VertexTest, SilenceLimitNotLengthLimit) {
  // Gaps well inside the limit, so a loaded machine cannot stretch one past it.
  GoogleVertexProvider p("k", Options(1200ms));
  {
    SCOPED_TRACE("a long answer that keeps coming");
    std::vector<std::string> events;
    // Eight writes 200 ms apart take longer in total than the 1200 ms limit, yet each gap stays
    // far below it.
    for (int i = 0; i < 8; ++i) events.push_back(Event(R"({"text":"."})"));
    events.back() += kFinish;
    srv_.Enqueue(Stream(events, 200ms, /*content_length=*/false));
    Recorder rec;
    auto t0 = std::chrono::steady_clock::now();
    auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1200ms);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(rec.assembler.Response().Content.at(0).Text, "........");
  }
  {
    SCOPED_TRACE("a stream that falls silent");
    // After "a" the server is silent for 6 s. The watch fires at about 1.2 s, well before the 4 s
    // bound, and the failure is a timeout, not a cancellation.
    srv_.Enqueue(Stream({Event(R"({"text":"a"})"), Event(R"({"text":"b"})")}, 6s,
                        /*content_length=*/false));
    Recorder rec;
    auto t0 = std::chrono::steady_clock::now();
    auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("timeout"));
    EXPECT_TRUE(st.error().Is(ErrorCode::kTimeout));
    EXPECT_FALSE(st.error().Is(ErrorCode::kCanceled));
    EXPECT_THAT(rec.Types(), ElementsAre("content_block_start:text", "content_block_delta:a",
                                         "content_block_stop", "message_stop"));
  }
  {
    SCOPED_TRACE("no reply at all");
    // The server never answers, so CreateMessage times out before the first byte, under its
    // non-stream error prefix.
    ScriptedReply hang;
    hang.hang = true;
    srv_.Enqueue(hang);
    auto r = p.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr("vertex ai request failed: timeout"));
    EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));
  }
}

TEST_F(VertexTest, CancellationIsNotATimeout) {
  ScriptedReply hang;
  hang.hang = true;
  srv_.Enqueue(hang);
  // A 10 s limit that cannot fire within the 3 s bound. Only the caller's cancel after 50 ms can
  // end the call, so the error must be kCanceled.
  GoogleVertexProvider p("k", Options(10s));
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Recorder rec;
  auto st = p.StreamMessage(ctx, SimpleRequest(), rec.Callback());
  auto elapsed = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("vertex ai stream request failed: "));
  EXPECT_THAT(st.error().What(), Not(HasSubstr("http://")));
  EXPECT_TRUE(st.error().Is(ErrorCode::kCanceled)) << st.error().What();
  EXPECT_LT(elapsed, 3s);
}

}  // namespace
}  // namespace nimbo::provider

namespace nimbo::provider {
namespace {

TEST(GoogleFactoryTest, BothGoogleNamesHaveTheirClients) {
  VertexEnv env("proj", nullptr, "europe-west1");
  auto g = CreateProvider("google", "AIza");
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_NE(dynamic_cast<const GoogleProvider*>(g->get()), nullptr);
  EXPECT_EQ((*g)->Name(), "google");
  // The plain google client has its own, longer model list (26, against Vertex's 22).
  EXPECT_EQ((*g)->Models().size(), 26u);

  auto v = CreateProvider("google-vertex", "proj");
  ASSERT_TRUE(v) << v.error().What();
  const auto* vertex = dynamic_cast<const GoogleVertexProvider*>(v->get());
  ASSERT_NE(vertex, nullptr);
  EXPECT_EQ(vertex->Name(), "google-vertex");
  EXPECT_EQ(vertex->Models().size(), 22u);
  EXPECT_EQ(vertex->projectID(), "proj");
  // The region comes from GOOGLE_CLOUD_REGION, set by env above.
  EXPECT_EQ(vertex->region(), "europe-west1");
}

}  // namespace
}  // namespace nimbo::provider
