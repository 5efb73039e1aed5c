/*
 * Tests how a streamed reply is assembled into one message, how stored session messages become
 * provider messages again, and a few helpers beside them. A scripted provider feeds a fixed chunk
 * list to streamMessage through its callback. Heard records what the text and reasoning listeners
 * receive, so each test checks both the assembled response and the pieces delivered on the way.
 * The BuildMessagesTest fixture keeps a real store in a temporary directory: tests add messages,
 * call buildLLMMessages, and read the store back to see which call identifiers conversion wrote
 * into it. Some tests call Build once before adding a result, because that conversion gives an
 * unnamed call its generated id.
 */
#include "internal/engine/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"
#include "internal/session/compaction.h"

namespace nimbo::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using provider::ContentBlock;
using provider::Json;
using provider::StreamChunk;

// Plays a fixed chunk sequence, then returns a fixed outcome.
class ScriptedProvider : public provider::Provider {
 public:
  // The end status defaults to Ok(), so a script that passes none finishes successfully after its
  // last chunk.
  ScriptedProvider(std::vector<StreamChunk> chunks, nimbo::Status end = Ok())
      : chunks_(std::move(chunks)), end_(std::move(end)) {}

  // Only the streaming path is scripted; a plain message request always fails, so a test that
  // reached it would see an error.
  Result<provider::MessageResponse> CreateMessage(const Context&,
                                                  const provider::MessageRequest&) override {
    return Fail("not scripted");
  }
  std::vector<std::string> Models() const override { return {}; }
  std::string Name() const override { return "scripted"; }
  nimbo::Status StreamMessage(const Context&, const provider::MessageRequest&,
                              const provider::StreamCallback& cb) override {
    // Chunks are replayed in order, and a failing status from the callback stops the replay and is
    // returned at once.
    for (const auto& c : chunks_) {
      if (auto st = cb(c); !st) return st;
    }
    // Reached only when every chunk was accepted, so a failing end, as in
    // FailureKeepsThePartialReply, arrives after the partial content was delivered.
    return end_;
  }

 private:
  std::vector<StreamChunk> chunks_;
  nimbo::Status end_;
};

// With the defaults, TextAndToolCall expects InputTokens 10 and CacheCreateTokens 1 from the usage
// {10, 5, 2, 1}.
StreamChunk Start(std::string id = "msg_1", int64_t in = 10, int64_t out = 5) {
  return {.Type = provider::ChunkType::kMessageStart,
          .Message = provider::MessageResponse{.ID = std::move(id),
                                               .Model = "m",
                                               .Role = provider::Role::kAssistant,
                                               .Usage = {in, out, 2, 1}}};
}
StreamChunk BlockStart(ContentBlock b) {
  return {.Type = provider::ChunkType::kBlockStart, .ContentBlock = b};
}
// A block start with no ContentBlock; the edge case below shows how it disturbs the blocks that
// follow it.
StreamChunk BareBlockStart() { return {.Type = provider::ChunkType::kBlockStart}; }
StreamChunk Text(std::string t) {
  return {.Type = provider::ChunkType::kBlockDelta,
          .Delta = provider::Delta{.Type = "text_delta", .Text = t}};
}
StreamChunk JsonPiece(std::string j) {
  return {.Type = provider::ChunkType::kBlockDelta,
          .Delta = provider::Delta{.Type = "input_json_delta", .PartialJSON = j}};
}
// Fills Reasoning rather than Text on a "text_delta"; the reasoning case expects on_text to hear
// an empty string for this chunk as well.
StreamChunk Thinking(std::string r) {
  return {.Type = provider::ChunkType::kBlockDelta,
          .Delta = provider::Delta{.Type = "text_delta", .Reasoning = r}};
}
StreamChunk Stop() { return {.Type = provider::ChunkType::kBlockStop}; }
StreamChunk MessageStop() { return {.Type = provider::ChunkType::kMessageStop}; }

// Each piece passed to on_text or on_reasoning, in delivery order.
struct Heard {
  std::vector<std::string> text, thinking;
};

// Streams with a background context and an empty request. The listeners capture heard by
// reference, which is fine here because streamMessage has returned before Assemble does.
AssembledReply Assemble(std::vector<StreamChunk> chunks, Heard& heard, nimbo::Status end = Ok()) {
  ScriptedProvider p(std::move(chunks), std::move(end));
  return streamMessage(
      Context::Background(), p, {},
      {.on_text = [&](std::string_view t) { heard.text.emplace_back(t); },
       .on_reasoning = [&](std::string_view t) { heard.thinking.emplace_back(t); }});
}

// A generated call id: "call_" followed by 24 lowercase hex digits, 29 characters in all.
const char* kCallID = "call_[0-9a-f]{24}";

// Three text deltas join into one text block. The two JSON pieces are parsed only once
// concatenated, giving {"filePath":"a.txt"}. No chunk states a stop reason, yet a tool-use block
// yields kToolUse.
TEST(StreamMessageTest, TextAndToolCall) {
  Heard heard;
  auto r = Assemble({Start(), BlockStart({.Type = provider::BlockType::kText}), Text("Hel"),
                     Text("lo"), Text("!"), Stop(),
                     BlockStart({.Type = provider::BlockType::kToolUse,
                                 .ID = "tu_1",
                                 .Name = "read",
                                 .Input = Json::object()}),
                     JsonPiece("{\"filePath\":"), JsonPiece("\"a.txt\"}"), Stop(), MessageStop()},
                    heard);
  ASSERT_FALSE(r.Err);
  const auto& m = r.Response;
  EXPECT_EQ(m.ID, "msg_1");
  EXPECT_EQ(m.Usage.InputTokens, 10);
  EXPECT_EQ(m.Usage.CacheCreateTokens, 1);
  ASSERT_EQ(m.Content.size(), 2u);
  EXPECT_EQ(m.Content[0].Text, "Hello!");
  EXPECT_EQ(m.Content[1].ID, "tu_1");
  EXPECT_EQ(*m.Content[1].Input, Json({{"filePath", "a.txt"}}));
  EXPECT_EQ(m.StopReason, provider::StopReason::kToolUse);
  // The listener hears each delta as it was sent, not the joined text.
  EXPECT_THAT(heard.text, ElementsAre("Hel", "lo", "!"));
  EXPECT_EQ(extractText(m.Content), "Hello!");
}

TEST(StreamMessageTest, EdgeSequences) {
  struct Case {
    const char* name;
    std::vector<StreamChunk> chunks;
    std::function<void(const provider::MessageResponse&, const Heard&)> check;
  };
  std::vector<Case> cases = {
      {"input whole in the start is kept",
       {Start(),
        BlockStart({.Type = provider::BlockType::kToolUse,
                    .ID = "t",
                    .Name = "ls",
                    .Input = Json({{"path", "."}})}),
        Stop(), MessageStop()},
       [](const auto& m, const Heard&) {
         // An input carried whole by the block start is kept when no JSON pieces follow it.
         EXPECT_EQ(*m.Content[0].Input, Json({{"path", "."}}));
       }},
      {"text carried by the start is replaced by the (empty) pieces",
       {Start(), BlockStart({.Type = provider::BlockType::kText, .Text = "early"}), Stop(),
        MessageStop()},
       [](const auto& m, const Heard&) {
         // Text carried on the block start is dropped in favour of the joined deltas, which are
         // none here. With no tool use, the stop reason is kEndTurn.
         EXPECT_EQ(m.Content[0].Text, "");
         EXPECT_EQ(m.StopReason, provider::StopReason::kEndTurn);
       }},
      {"a start without a block shifts every later stop",
       {Start(), BareBlockStart(), Stop(), BlockStart({.Type = provider::BlockType::kText}),
        Text("lost"), Stop(),
        BlockStart({.Type = provider::BlockType::kToolUse,
                    .ID = "t",
                    .Name = "ls",
                    .Input = Json::object()}),
        JsonPiece("{\"path\":\"x\"}"), Stop(), MessageStop()},
       [](const auto& m, const Heard& h) {
         // Two blocks still come out, but the text "lost" is heard and not kept, and the tool
         // call's JSON piece never reaches its input.
         ASSERT_EQ(m.Content.size(), 2u);
         EXPECT_EQ(m.Content[0].Text, "");
         EXPECT_EQ(*m.Content[1].Input, Json::object());
         EXPECT_THAT(h.text, ElementsAre("lost"));
       }},
      {"no message_stop leaves the stop reason empty; no message_start the usage at 0",
       {BlockStart({.Type = provider::BlockType::kText}), Text("x"), Stop()},
       [](const auto& m, const Heard&) {
         // Without message_stop the reason stays kNone, and without message_start both token
         // counts stay 0.
         EXPECT_EQ(m.StopReason, provider::StopReason::kNone);
         EXPECT_EQ(m.Usage.InputTokens, 0);
         EXPECT_EQ(m.Usage.OutputTokens, 0);
       }},
      {"a second message_start overwrites the head",
       {Start("a", 1, 1), Start("b", 7, 8), MessageStop()},
       [](const auto& m, const Heard&) {
         // The second start replaces both the id and the usage; no block chunks means empty
         // content.
         EXPECT_EQ(m.ID, "b");
         EXPECT_EQ(m.Usage.InputTokens, 7);
         EXPECT_TRUE(m.Content.empty());
       }},
      {"reasoning is heard but kept nowhere",
       {Start(), BlockStart({.Type = provider::BlockType::kText}), Thinking("hmm"), Text("ok"),
        Stop(), MessageStop()},
       [](const auto& m, const Heard& h) {
         // The reasoning delta adds nothing to the block text, so only "ok" is kept.
         EXPECT_EQ(m.Content[0].Text, "ok");
         EXPECT_THAT(h.thinking, ElementsAre("hmm"));
         EXPECT_THAT(h.text, ElementsAre("", "ok"));
       }},
      {"a malformed input, or none at all, becomes an empty object",
       {Start(), BlockStart({.Type = provider::BlockType::kToolUse, .ID = "t", .Name = "ls"}),
        JsonPiece("[1,"), Stop(),
        BlockStart({.Type = provider::BlockType::kToolUse, .ID = "u", .Name = "ls"}), Stop(),
        MessageStop()},
       [](const auto& m, const Heard&) {
         // "[1," fails to parse and the second call gets neither pieces nor an Input; both end as
         // {}.
         EXPECT_EQ(*m.Content[0].Input, Json::object());
         EXPECT_EQ(*m.Content[1].Input, Json::object());
       }},
      {"a call without an identifier gets one at assembly",
       {Start(),
        BlockStart({.Type = provider::BlockType::kToolUse, .Name = "ls", .Input = Json::object()}),
        Stop(), MessageStop()},
       [](const auto& m, const Heard&) { EXPECT_THAT(m.Content[0].ID, MatchesRegex(kCallID)); }},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    Heard heard;
    auto r = Assemble(c.chunks, heard);
    ASSERT_FALSE(r.Err);
    c.check(r.Response, heard);
  }
}

TEST(StreamMessageTest, FailureKeepsThePartialReply) {
  Heard heard;
  // All three chunks are accepted, then the scripted failure is returned instead of a
  // message_stop.
  auto r = Assemble({Start(), BlockStart({.Type = provider::BlockType::kText}), Text("par")}, heard,
                    Fail("API error (status 529): overloaded"));
  ASSERT_TRUE(r.Err);
  // The provider's error text comes through unchanged, and the head from message_start is still in
  // the response.
  EXPECT_EQ(r.Err->What(), "API error (status 529): overloaded");
  EXPECT_EQ(r.Response.ID, "msg_1");
  EXPECT_THAT(heard.text, ElementsAre("par"));
}

TEST(ExtractTextTest, JoinsNonEmptyTexts) {
  // Empty texts and non-text blocks are skipped, even a tool-use block carrying Text. The rest are
  // joined with "\n", so "a", "", "not text", "b" gives "a\nb".
  EXPECT_EQ(extractText({{.Type = provider::BlockType::kText, .Text = "a"},
                         {.Type = provider::BlockType::kText, .Text = ""},
                         {.Type = provider::BlockType::kToolUse, .Text = "not text", .Name = "x"},
                         {.Type = provider::BlockType::kText, .Text = "b"}}),
            "a\nb");
  EXPECT_EQ(extractText({}), "");
}

// A reply's stop reason is stored as the session's finish reason: every
// word the engine knows has its value there, and the service's own words
// are kept as they came.
TEST(StopReasonTest, TheEnginesWordsAreTheStoredKinds) {
  using Stored = platform::Kind<session::StopReason>;
  using Said = platform::Kind<provider::StopReason>;
  // Each provider stop reason, paired with the session reason that must share its spelling.
  const struct {
    provider::StopReason said;
    session::StopReason stored;
  } cases[] = {
      {provider::StopReason::kEndTurn, session::StopReason::kEndTurn},
      {provider::StopReason::kToolUse, session::StopReason::kToolUse},
      {provider::StopReason::kMaxTokens, session::StopReason::kMaxTokens},
      {provider::StopReason::kRefusal, session::StopReason::kRefusal},
      {provider::StopReason::kContentFilter, session::StopReason::kContentFilter},
      {provider::StopReason::kContextWindow, session::StopReason::kContextWindow},
      {provider::StopReason::kMalformedCall, session::StopReason::kMalformedCall},
  };
  // Every word of the provider's table is here.
  EXPECT_EQ(std::size(cases), std::size(platform::KindSpellings<provider::StopReason>::kWords));
  // Each provider spelling must parse into the paired session kind and spell back the same word,
  // which keeps the two tables in step.
  for (const auto& c : cases) {
    const std::string_view word = Said::Spelling(c.said);
    SCOPED_TRACE(word);
    EXPECT_FALSE(word.empty());
    EXPECT_EQ(Stored::Parse(word), c.stored);
    EXPECT_EQ(Stored::Spelling(c.stored), word);
  }
  // A word the session table lacks parses to kOther but keeps its text, so a service's own reason
  // is stored as it came.
  const Stored own = Stored::Parse("recitation");
  EXPECT_EQ(own, session::StopReason::kOther);
  EXPECT_EQ(own.Text(), "recitation");
}

TEST(GenerateToolIDTest, Form) {
  std::string a = generateToolID();
  EXPECT_EQ(a.size(), 29u);
  EXPECT_THAT(a, MatchesRegex(kCallID));
  // Two ids generated in a row are expected to differ.
  EXPECT_NE(a, generateToolID());
}

// ---- buildLLMMessages ---------------------------------------------------------

class BuildMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh store in its own temporary directory, holding one session whose id
    // Add, Stored and Build all use.
    auto s = session::NewStore(dir_.path());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    auto created = store_->Create("coder", "m", "anthropic");
    ASSERT_TRUE(created);
    id_ = (*created)->ID;
  }

  // A fatal assertion in a void helper returns only from the helper, so the test carries on after
  // a failed add.
  void Add(session::Message m) { ASSERT_TRUE(store_->AddMessage(id_, std::move(m))); }
  // Reads the session again on each call, so it sees ids written by an earlier Build.
  std::vector<session::Message> Stored() { return (*store_->Get(id_))->Messages; }
  // Passes the store and session id with the messages, so buildLLMMessages can record the ids it
  // generates.
  std::vector<provider::Message> Build() { return buildLLMMessages(*store_, id_, Stored()); }

  testing::TempDir dir_;
  std::unique_ptr<session::Store> store_;
  std::string id_;
};

// A message whose content is a plain string yields a static empty vector, so size checks read 0
// instead of throwing on the variant.
const std::vector<ContentBlock>& BlocksOf(const provider::Message& m) {
  static const std::vector<ContentBlock> kNone;
  auto* b = std::get_if<std::vector<ContentBlock>>(&m.Content);
  return b ? *b : kNone;
}

// An empty id makes this a call that conversion must fill in; the input defaults to {"path":"."}.
session::Part ToolUse(std::string id, std::string name, Json input = Json({{"path", "."}})) {
  return {.Type = session::PartType::kToolUse,
          .ToolID = std::move(id),
          .ToolName = std::move(name),
          .ToolInput = std::move(input),
          .Status = session::CallStatus::kPending};
}
// The tool name is always "ls", yet the converted result's Name is expected empty, so names are
// not sent on results.
session::Part ToolResult(std::string id, std::string content, bool isError = false) {
  return {.Type = session::PartType::kToolResult,
          .Content = std::move(content),
          .ToolID = std::move(id),
          .ToolName = "ls",
          .IsError = isError};
}

TEST_F(BuildMessagesTest, StoredTurnWithCallsResultsAndPatch) {
  Add({.Role = session::Role::kUser, .Content = "list files"});
  Add({.Role = session::Role::kAssistant,
       .Content = "Looking",
       .Parts = {{.Type = session::PartType::kReasoning, .Content = "think"},
                 {.Type = session::PartType::kText, .Content = "Looking"},
                 ToolUse("", "ls")}});
  // A system message holding only a patch contributes no provider message.
  Add({.Role = session::Role::kSystem,
       .Parts = {{.Type = session::PartType::kPatch, .PatchHash = "a", .PatchFiles = {"/x"}}}});
  // The id of the call is only known once it was filled in.
  std::vector<provider::Message> first = Build();
  // Parts[2] is the tool use, after the reasoning and text parts.
  std::string callID = Stored()[1].Parts[2].ToolID;
  ASSERT_THAT(callID, MatchesRegex(kCallID));

  Add({.Role = session::Role::kUser, .Parts = {ToolResult(callID, "a.txt\nb.txt", true)}});
  Add({.Role = session::Role::kAssistant,
       .Content = "Done",
       .Parts = {{.Type = session::PartType::kText, .Content = "Done"}}});

  auto msgs = Build();
  // Five stored messages give four, because the patch message is dropped.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Role, provider::Role::kUser);
  EXPECT_EQ(std::get<std::string>(msgs[0].Content), "list files");

  EXPECT_EQ(msgs[1].Role, provider::Role::kAssistant);
  const auto& a = BlocksOf(msgs[1]);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Type, provider::BlockType::kText);
  // The reasoning part is sent as a text block wrapped in <thinking> tags, ahead of the reply
  // text.
  EXPECT_EQ(a[0].Text, "<thinking>think</thinking>");
  EXPECT_EQ(a[1].Text, "Looking");
  EXPECT_EQ(a[2].Type, provider::BlockType::kToolUse);
  EXPECT_EQ(a[2].ID, callID);
  EXPECT_EQ(a[2].Name, "ls");
  EXPECT_EQ(*a[2].Input, Json({{"path", "."}}));

  const auto& r = BlocksOf(msgs[2]);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Type, provider::BlockType::kToolResult);
  EXPECT_EQ(r[0].ToolUseID, callID);
  EXPECT_EQ(*r[0].Content, Json("a.txt\nb.txt"));
  // The stored error flag carries over onto the result block.
  EXPECT_TRUE(r[0].IsError);
  EXPECT_EQ(r[0].Name, "");
  EXPECT_EQ(BlocksOf(msgs[3])[0].Text, "Done");

  // The recorded identifier is stable across conversions.
  EXPECT_EQ(Stored()[1].Parts[2].ToolID, callID);
}

// A reply's reasoning goes into the file with its message and comes back
// on the history of a store opened again, for the clients that send it.
TEST_F(BuildMessagesTest, ReasoningOfAReplyOutlivesTheStore) {
  // Details are opaque JSON, compared only after marshalling, so they must round-trip through the
  // store unchanged.
  const Json details =
      Json::parse(R"([{"type":"reasoning.encrypted","data":"CiQB==","id":"call_1","index":0}])");
  provider::MessageResponse reply{.Reasoning = {.Text = "Need the listing.", .Details = details}};
  Add({.Role = session::Role::kUser, .Content = "list files"});
  Add({.Role = session::Role::kAssistant,
       .Parts = {ToolUse("call_1", "ls")},
       .Reasoning = keptReasoning(reply)});
  Add({.Role = session::Role::kUser, .Parts = {ToolResult("call_1", "a.txt")}});
  // A response with no reasoning gives nothing to keep.
  EXPECT_FALSE(keptReasoning(provider::MessageResponse{}));

  // A second store over the same directory reads the session from disk, so the reasoning must have
  // been written with its message.
  auto reopened = session::NewStore(dir_.path());
  ASSERT_TRUE(reopened);
  auto msgs = buildLLMMessages(**reopened, id_, (*(*reopened)->Get(id_))->Messages);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Reasoning.Text, "Need the listing.");
  EXPECT_EQ(platform::Marshal(msgs[1].Reasoning.Details), platform::Marshal(details));
  EXPECT_TRUE(msgs[0].Reasoning.empty());
  EXPECT_TRUE(msgs[2].Reasoning.empty());
}

TEST_F(BuildMessagesTest, FourStoredMessagesGiveThree) {
  // A user message with empty content is still sent, as an empty string.
  Add({.Role = session::Role::kUser, .Content = ""});
  Add({.Role = session::Role::kAssistant,
       .Parts = {{.Type = session::PartType::kText, .Content = "t"}, ToolUse("", "read")}});
  // The result must answer the call: give the call its id first.
  Build();
  std::string callID = Stored()[1].Parts[1].ToolID;
  Add({.Role = session::Role::kUser, .Parts = {ToolResult(callID, "out")}});
  Add({.Role = session::Role::kSystem,
       .Parts = {{.Type = session::PartType::kPatch, .PatchHash = "h"}}});
  auto msgs = Build();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<std::string>(msgs[0].Content), "");
  EXPECT_EQ(BlocksOf(msgs[1])[1].ID, callID);
  EXPECT_EQ(BlocksOf(msgs[2])[0].ToolUseID, callID);
  // Repeated conversions keep the recorded id rather than generating a new one.
  EXPECT_EQ(Build()[1].Role, provider::Role::kAssistant);
  EXPECT_EQ(BlocksOf(Build()[1])[1].ID, callID);
}

TEST_F(BuildMessagesTest, PartsThatGiveNoBlockAreLeftOut) {
  Add({.Role = session::Role::kUser, .Content = "hi"});
  // The call without a name gives no block, so its whole message drops out; the orphan result
  // below does the same.
  Add({.Role = session::Role::kAssistant, .Parts = {ToolUse("t1", "")}});  // no tool name
  Add({.Role = session::Role::kUser, .Parts = {ToolResult("", "orphan")}});  // no identifier
  // Empty reasoning and the patch give no block, while the empty text part still gives one.
  Add({.Role = session::Role::kAssistant,
       .Parts = {{.Type = session::PartType::kReasoning, .Content = ""},
                 {.Type = session::PartType::kPatch},
                 {.Type = session::PartType::kText, .Content = ""}}});
  auto msgs = Build();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(msgs[0].Content), "hi");
  const auto& last = BlocksOf(msgs[1]);
  ASSERT_EQ(last.size(), 1u);  // the empty text block is kept
  EXPECT_EQ(last[0].Type, provider::BlockType::kText);
  EXPECT_EQ(last[0].Text, "");
}

TEST_F(BuildMessagesTest, CompactedOutputsAreSentAsTheMarker) {
  Add({.Role = session::Role::kUser, .Content = "go"});
  Add({.Role = session::Role::kAssistant, .Parts = {ToolUse("t1", "read"), ToolUse("t2", "read")}});
  session::Part pruned = ToolResult("t1", "long output");
  // Only the flagged result is replaced by the marker; its neighbour keeps its content.
  pruned.IsCompacted = true;
  Add({.Role = session::Role::kUser, .Parts = {pruned, ToolResult("t2", "kept")}});
  auto msgs = Build();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(*BlocksOf(msgs[2])[0].Content, Json(std::string(session::kCompactedMarker)));
  EXPECT_EQ(*BlocksOf(msgs[2])[1].Content, Json("kept"));
}

TEST_F(BuildMessagesTest, PrunedHistoryConverts) {
  Add({.Role = session::Role::kUser, .Content = "go"});
  // Four calls, each with a 120000-character output, then a closing text: 1 + 8 + 1 = 10 messages.
  for (int i = 0; i < 4; ++i) {
    std::string id = "t" + std::to_string(i);
    Add({.Role = session::Role::kAssistant, .Parts = {ToolUse(id, "read")}});
    Add({.Role = session::Role::kUser, .Parts = {ToolResult(id, std::string(120000, 'x'))}});
  }
  Add({.Role = session::Role::kAssistant,
       .Parts = {{.Type = session::PartType::kText, .Content = "end"}}});
  // Pruning works on the vector passed in. Here the first output becomes the marker and the last
  // stays whole.
  auto msgs = buildLLMMessages(*store_, id_, session::PruneToolOutputs(Stored(), true));
  ASSERT_EQ(msgs.size(), 10u);
  EXPECT_EQ(*BlocksOf(msgs[2])[0].Content, Json(std::string(session::kCompactedMarker)));
  EXPECT_EQ(BlocksOf(msgs[8])[0].Content->get<std::string>().size(), 120000u);
  // The stored session keeps the whole outputs.
  EXPECT_EQ(Stored()[2].Parts[0].Content.size(), 120000u);
}

TEST_F(BuildMessagesTest, CallsWithoutAdjacentResultsAreLeftOut) {
  Add({.Role = session::Role::kUser, .Content = "first"});
  // The turn ended with calls pending ("end_turn" or "compaction").
  Add({.Role = session::Role::kAssistant,
       .Parts = {{.Type = session::PartType::kText, .Content = "I will look"},
                 ToolUse("dup", "ls")}});
  Add({.Role = session::Role::kUser, .Content = "second"});
  // The service reuses the identifier in a later step; that one is answered.
  Add({.Role = session::Role::kAssistant,
       .Parts = {ToolUse("dup", "ls"), ToolUse("lost", "read")}});
  Add({.Role = session::Role::kSystem,
       .Parts = {{.Type = session::PartType::kPatch, .PatchHash = "h"}}});
  // "stray" answers no call in the preceding message and is left out.
  Add({.Role = session::Role::kUser,
       .Parts = {ToolResult("dup", "ok"), ToolResult("stray", "??")}});
  // A call whose only part goes leaves its message out entirely.
  Add({.Role = session::Role::kAssistant, .Parts = {ToolUse("never", "ls")}});

  auto msgs = Build();
  // Kept: "first", the early text, "second", the "dup" call and its result.
  ASSERT_EQ(msgs.size(), 5u);
  const auto& early = BlocksOf(msgs[1]);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].Text, "I will look");
  EXPECT_EQ(std::get<std::string>(msgs[2].Content), "second");
  const auto& calls = BlocksOf(msgs[3]);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "dup");
  const auto& results = BlocksOf(msgs[4]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ToolUseID, "dup");
  // Nothing stored changed.
  EXPECT_EQ(Stored().size(), 7u);
  EXPECT_EQ(Stored()[3].Parts.size(), 2u);
}

TEST_F(BuildMessagesTest, CallWithoutInputIsSentWithAnEmptyObject) {
  Add({.Role = session::Role::kUser, .Content = "go"});
  // A null input is sent as an empty object.
  Add({.Role = session::Role::kAssistant, .Parts = {ToolUse("t", "ls", Json())}});
  Add({.Role = session::Role::kUser, .Parts = {ToolResult("t", "ok")}});
  auto msgs = Build();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(*BlocksOf(msgs[1])[0].Input, Json::object());
}

TEST_F(BuildMessagesTest, UnstorableIdentifierIsStillUsed) {
  // Messages the store does not hold: recording fails, conversion goes on.
  std::vector<session::Message> msgs = {
      {.ID = "nope", .Role = session::Role::kAssistant, .Parts = {ToolUse("", "ls")}},
      {.Role = session::Role::kUser, .Parts = {ToolResult("x", "r")}},
  };
  // The session "unknown" is not in the store, so recording the generated id fails but conversion
  // continues. That id cannot equal "x", so the call and the result both drop out.
  auto out = buildLLMMessages(*store_, "unknown", msgs);
  // The generated id cannot match the stored result, so both go.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace nimbo::engine
