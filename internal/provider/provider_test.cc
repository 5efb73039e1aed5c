/*
 * Checks that StreamAssembler rebuilds a MessageResponse from chunk streams, and also checks
 * tool-call IDs, the JSON forms of the records and ClassifiedError. Small builders make each chunk
 * kind. Assemble sends a whole chunk list through the assembler's Callback, records every on_text
 * and on_reasoning call, and takes the finished reply. Most tests are tables of named cases run in
 * a loop, with the case name attached to each failing expectation.
 */
#include "internal/provider/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace nimbo::provider {
namespace {

using ::testing::ElementsAre;

// The head's stop reason and content are set to throwaway values, so the tests can show that only
// ID, Model, Role and Usage are taken from message_start. The cache counts are always 3 and 4.
StreamChunk Start(std::string id = "msg_1", int64_t in = 10, int64_t out = 2) {
  MessageResponse m;
  m.ID = std::move(id);
  m.Model = "claude-x";
  m.Role = Role::kAssistant;
  m.Usage = {.InputTokens = in, .OutputTokens = out, .CacheReadTokens = 3, .CacheCreateTokens = 4};
  m.StopReason = platform::Kind<StopReason>::Parse("ignored");
  m.Content = {ContentBlock{.Type = BlockType::kText, .Text = "ignored"}};
  return StreamChunk{.Type = ChunkType::kMessageStart, .Message = m};
}
StreamChunk BlockStart(ContentBlock b) {
  return StreamChunk{.Type = ChunkType::kBlockStart, .ContentBlock = std::move(b)};
}
// A content_block_start with no ContentBlock appends nothing but still moves the block position,
// so a later stop can point past the end of Content.
StreamChunk BareStart() { return StreamChunk{.Type = ChunkType::kBlockStart}; }
StreamChunk Text(std::string t) {
  return StreamChunk{.Type = ChunkType::kBlockDelta,
                     .Delta = Delta{.Type = "text_delta", .Text = std::move(t)}};
}
// One fragment of a tool call's argument JSON. Fragments are joined in order and parsed only at
// the block's stop.
StreamChunk Piece(std::string j) {
  return StreamChunk{.Type = ChunkType::kBlockDelta,
                     .Delta = Delta{.Type = "input_json_delta", .PartialJSON = std::move(j)}};
}
StreamChunk Stop() { return StreamChunk{.Type = ChunkType::kBlockStop}; }
StreamChunk MsgStop() { return StreamChunk{.Type = ChunkType::kMessageStop}; }
ContentBlock TextBlock(std::string t = "") {
  return ContentBlock{.Type = BlockType::kText, .Text = t};
}
ContentBlock ToolBlock(std::optional<Json> input) {
  return ContentBlock{.Type = BlockType::kToolUse, .ID = "toolu_1", .Name = "read", .Input = input};
}

// The rebuilt reply, plus each on_text and on_reasoning call in the order it arrived.
struct Assembled {
  MessageResponse reply;
  std::vector<std::string> shown;
  std::vector<std::string> reasoning;
};

// The assembler is fed through Callback() rather than Add(), so the test also covers the callback
// path.
Assembled Assemble(const std::vector<StreamChunk>& chunks) {
  Assembled a;
  StreamAssembler asm_({
      .on_text = [&](std::string_view t) { a.shown.emplace_back(t); },
      .on_reasoning = [&](std::string_view t) { a.reasoning.emplace_back(t); },
  });
  StreamCallback cb = asm_.Callback();
  // Every chunk must give a successful Status, because the callback always succeeds whatever the
  // chunk holds.
  for (const auto& c : chunks) EXPECT_TRUE(cb(c));
  a.reply = asm_.TakeResponse();
  return a;
}

// No chunk carries a stop reason, so message_stop supplies "end_turn" because the reply holds no
// call. Each piece reaches on_text as it arrives, and the stop joins the pieces into the block.
TEST(StreamAssemblerTest, TextBlockJoinsPiecesAndTakesStartCounts) {
  auto a = Assemble({Start(), BlockStart(TextBlock()), Text("Hel"), Text("lo "), Text("there"),
                     Stop(), MsgStop()});
  ASSERT_EQ(a.reply.Content.size(), 1u);
  EXPECT_EQ(a.reply.Content[0].Text, "Hello there");
  EXPECT_EQ(a.reply.StopReason, StopReason::kEndTurn);
  EXPECT_EQ(a.reply.ID, "msg_1");
  EXPECT_EQ(a.reply.Model, "claude-x");
  EXPECT_EQ(a.reply.Role, Role::kAssistant);
  EXPECT_EQ(a.reply.Usage.InputTokens, 10);
  EXPECT_EQ(a.reply.Usage.OutputTokens, 2);
  EXPECT_EQ(a.reply.Usage.CacheReadTokens, 3);
  EXPECT_EQ(a.reply.Usage.CacheCreateTokens, 4);
  EXPECT_THAT(a.shown, ElementsAre("Hel", "lo ", "there"));
}

// At a tool block's stop, joined pieces that parse to an object replace the start input. With no
// pieces, the start input stays. Pieces that do not form an object leave Input absent.
TEST(StreamAssemblerTest, ToolInputs) {
  struct Case {
    std::string name;
    std::optional<Json> start_input;
    std::vector<std::string> pieces;
    std::optional<Json> want;
  };
  // For example, the pieces {"pa and th":"a"} join into {"path":"a"}, which replaces the start's
  // {}. The broken case drops even the start's {"x":1}.
  const std::vector<Case> cases = {
      {"pieces replace the start input",
       Json::object(),
       {R"({"pa)", R"(th":"a"})"},
       Json{{"path", "a"}}},
      {"no pieces keep the start input", Json::object(), {}, Json::object()},
      {"whole input in the start", Json{{"x", 1}}, {}, Json{{"x", 1}}},
      {"pieces that are not an object leave no input", Json::object(), {"[1,", "2]"}, std::nullopt},
      {"broken pieces leave no input", Json{{"x", 1}}, {R"({"path":)"}, std::nullopt},
      {"absent start input and pieces", std::nullopt, {R"({"a":true})"}, Json{{"a", true}}},
  };
  for (const auto& c : cases) {
    std::vector<StreamChunk> chunks = {Start(), BlockStart(ToolBlock(c.start_input))};
    for (const auto& p : c.pieces) chunks.push_back(Piece(p));
    chunks.push_back(Stop());
    chunks.push_back(MsgStop());
    auto a = Assemble(chunks);
    ASSERT_EQ(a.reply.Content.size(), 1u) << c.name;
    EXPECT_EQ(a.reply.Content[0].Input, c.want) << c.name;
    EXPECT_EQ(a.reply.Content[0].ID, "toolu_1") << c.name;
    EXPECT_EQ(a.reply.StopReason, StopReason::kToolUse) << c.name;
  }
}

// Only the three text deltas reach on_text, so shown has three entries; the JSON pieces never do.
// The second start opens position 1, so its stop completes the tool block.
TEST(StreamAssemblerTest, TextAndToolBlocksInOneReply) {
  auto a = Assemble({Start(), BlockStart(TextBlock()), Text("a"), Text("b"), Text("c"), Stop(),
                     BlockStart(ToolBlock(Json::object())), Piece(R"({"p":)"), Piece("1}"), Stop(),
                     MsgStop()});
  ASSERT_EQ(a.reply.Content.size(), 2u);
  EXPECT_EQ(a.reply.Content[0].Text, "abc");
  EXPECT_EQ(a.reply.Content[1].Input, (Json{{"p", 1}}));
  EXPECT_EQ(a.reply.StopReason, StopReason::kToolUse);
  EXPECT_EQ(a.shown.size(), 3u);
}

TEST(StreamAssemblerTest, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<StreamChunk> chunks;
    size_t blocks;
    std::string first_text;  // of block 0, when there is one
    std::string stop_reason;
    int64_t input_tokens;
  };
  // An input count of 999 on a message_delta replaces the 10 that message_start gave.
  MessageResponse delta_head;
  delta_head.Usage.InputTokens = 999;
  // In the bare-start case, BareStart takes position 0 and the text block takes position 1 but
  // sits at Content[0]. The stop therefore completes nothing, "pre" stays and "x" is lost. A stop
  // with no start (position -1) also completes nothing.
  const std::vector<Case> cases = {
      {"text outside a block is shown, not kept",
       {Start(), Text("lost"), MsgStop()},
       0,
       "",
       "end_turn",
       10},
      {"start text without pieces ends empty",
       {BlockStart(TextBlock("pre")), Stop()},
       1,
       "",
       "",
       0},
      {"start text without a stop stays",
       {BlockStart(TextBlock("pre")), Text("x")},
       1,
       "pre",
       "",
       0},
      {"a start without a block shifts positions",
       {BareStart(), BlockStart(TextBlock("pre")), Text("x"), Stop(), MsgStop()},
       1,
       "pre",
       "end_turn",
       0},
      {"a stop before any start completes nothing", {Stop(), Text("x"), Stop()}, 0, "", "", 0},
      {"message_delta without counts changes nothing",
       {Start(), StreamChunk{.Type = ChunkType::kMessageDelta},
        StreamChunk{.Type = ChunkType::kMessageDelta, .Message = MessageResponse{}}},
       0,
       "",
       "",
       10},
      {"message_delta sets no stop reason",
       {Start(), StreamChunk{.Type = ChunkType::kMessageDelta, .Message = delta_head}},
       0,
       "",
       "",
       999},
      {"a start without head is ignored",
       {StreamChunk{.Type = ChunkType::kMessageStart}},
       0,
       "",
       "",
       0},
      {"a delta chunk without delta is ignored",
       {BlockStart(TextBlock()), StreamChunk{.Type = ChunkType::kBlockDelta}, Text("y"), Stop()},
       1,
       "y",
       "",
       0},
      {"unknown chunk types are ignored",
       {StreamChunk{.Type = platform::Kind<ChunkType>::Parse("ping")},
        StreamChunk{.Type = ChunkType::kError}, BlockStart(TextBlock()), Text("z"), Stop()},
       1,
       "z",
       "",
       0},
      {"repeated message_stop",
       {BlockStart(TextBlock()), Stop(), MsgStop(), MsgStop()},
       1,
       "",
       "end_turn",
       0},
      {"a second message_start overwrites", {Start("a", 1, 1), Start("b", 7, 1)}, 0, "", "", 7},
  };
  // StopReason.Text() is "" when no message_stop came and no message_delta carried a reason.
  for (const auto& c : cases) {
    auto a = Assemble(c.chunks);
    ASSERT_EQ(a.reply.Content.size(), c.blocks) << c.name;
    if (c.blocks > 0) {
      EXPECT_EQ(a.reply.Content[0].Text, c.first_text) << c.name;
    }
    EXPECT_EQ(a.reply.StopReason.Text(), c.stop_reason) << c.name;
    EXPECT_EQ(a.reply.Usage.InputTokens, c.input_tokens) << c.name;
  }
}

// Later figures replace the start's count by count; zero means "not
// reported" and never wipes one out.
TEST(StreamAssemblerTest, LaterCountsReplaceEarlierOnes) {
  // Builds a head that carries only token counts, as a late message_delta or message_stop would.
  auto counts = [](int64_t in, int64_t out, int64_t read, int64_t create) {
    return MessageResponse{.Usage = {.InputTokens = in,
                                     .OutputTokens = out,
                                     .CacheReadTokens = read,
                                     .CacheCreateTokens = create}};
  };
  // The type is parsed from its word, so "ping" becomes kOther and is then ignored.
  auto at = [](std::string type, MessageResponse m) {
    return StreamChunk{.Type = platform::Kind<ChunkType>::Parse(type), .Message = std::move(m)};
  };
  struct Case {
    std::string name;
    std::vector<StreamChunk> chunks;
    Usage want;
  };
  // Worked example for "each count on its own": the start gives {10,2,3,4}, read 30 replaces 3,
  // input 11 replaces 10, giving {11,2,30,4}. In "the last of several wins", output goes 5 then 9,
  // and the all-zero message_stop changes nothing.
  const std::vector<Case> cases = {
      {"final output count wins over the start's estimate",
       {Start("m", 1234, 1), at("message_delta", counts(0, 56, 0, 0)), MsgStop()},
       {1234, 56, 3, 4}},
      {"counts only at the end",
       {BlockStart(TextBlock()), Stop(), at("message_stop", counts(1234, 56, 7, 8))},
       {1234, 56, 7, 8}},
      {"each count on its own",
       {Start("m", 10, 2), at("message_delta", counts(0, 0, 30, 0)),
        at("message_delta", counts(11, 0, 0, 0))},
       {11, 2, 30, 4}},
      {"the last of several wins",
       {at("message_delta", counts(0, 5, 0, 0)), at("message_delta", counts(0, 9, 0, 0)),
        at("message_stop", counts(0, 0, 0, 0))},
       {0, 9, 0, 0}},
      {"counts on other chunk types are not read",
       {at("ping", counts(5, 5, 5, 5)), at("content_block_stop", counts(5, 5, 5, 5))},
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto a = Assemble(c.chunks);
    const Usage& u = a.reply.Usage;
    EXPECT_EQ(u.InputTokens, c.want.InputTokens) << c.name;
    EXPECT_EQ(u.OutputTokens, c.want.OutputTokens) << c.name;
    EXPECT_EQ(u.CacheReadTokens, c.want.CacheReadTokens) << c.name;
    EXPECT_EQ(u.CacheCreateTokens, c.want.CacheCreateTokens) << c.name;
  }
}

// Reasoning goes to on_reasoning in stream order, even when it rides on a text delta. That delta's
// text still reaches on_text and the block. The block's own Reasoning field stays empty.
TEST(StreamAssemblerTest, ReasoningIsShownNeverKept) {
  StreamChunk r{.Type = ChunkType::kBlockDelta,
                .Delta = Delta{.Type = "thinking_delta", .Reasoning = "hmm"}};
  StreamChunk both{.Type = ChunkType::kBlockDelta,
                   .Delta = Delta{.Type = "text_delta", .Text = "t", .Reasoning = "so"}};
  auto a = Assemble({BlockStart(TextBlock()), r, both, Stop()});
  EXPECT_THAT(a.reasoning, ElementsAre("hmm", "so"));
  EXPECT_THAT(a.shown, ElementsAre("t"));
  ASSERT_EQ(a.reply.Content.size(), 1u);
  EXPECT_EQ(a.reply.Content[0].Text, "t");
  EXPECT_TRUE(a.reply.Content[0].Reasoning.empty());
}

// A default-constructed Listener has empty functions, and the assembler must skip them. at()
// throws if no block was kept.
TEST(StreamAssemblerTest, WorksWithoutListener) {
  StreamAssembler a;
  a.Add(BlockStart(TextBlock()));
  a.Add(Text("q"));
  a.Add(Stop());
  EXPECT_EQ(a.Response().Content.at(0).Text, "q");
}

// The IDs are random, so two calls must differ. The pattern checks the "call_" prefix and exactly
// 24 lower-case hex digits.
TEST(ToolCallIDTest, Form) {
  std::string a = generateToolCallID();
  std::string b = generateToolCallID();
  EXPECT_TRUE(RE2::FullMatch(a, "call_[0-9a-f]{24}")) << a;
  EXPECT_NE(a, b);
}

TEST(RecordJsonTest, EncodingLeavesOutEmptyFields) {
  ContentBlock call{
      .Type = BlockType::kToolUse, .ID = "t1", .Name = "read", .Input = Json::object()};
  EXPECT_EQ(platform::Marshal(ToJson(call)), R"({"type":"tool_use","id":"t1","name":"read"})");
  ContentBlock result{
      .Type = BlockType::kToolResult, .ToolUseID = "t1", .Content = "ok <b>", .IsError = true};
  EXPECT_EQ(
      platform::Marshal(ToJson(result)),
      R"({"type":"tool_result","tool_use_id":"t1","content":"ok \u003cb\u003e","is_error":true})");
  MessageRequest req{.Model = "m", .MaxTokens = 5};
  req.Messages = {Message{.Role = Role::kUser, .Content = std::string("hi")},
                  Message{.Role = Role::kUser}};
  EXPECT_EQ(
      platform::Marshal(ToJson(req)),
      R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"user","content":null}],"max_tokens":5})");
  StreamChunk chunk{.Type = ChunkType::kBlockDelta,
                    .Index = 2,
                    .Delta = Delta{.Type = "text_delta", .Text = "x"}};
  EXPECT_EQ(platform::Marshal(ToJson(chunk)),
            R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"x"}})");
}

// A block type the engine does not know (a service's "thinking", "image")
// is kept as it came, so it goes back out with its own word.
TEST(RecordJsonTest, UnknownBlockTypeKeepsItsWord) {
  // An unknown type decodes to kOther but keeps its own word, so encoding writes "thinking" back
  // unchanged.
  ContentBlock b = DecodeContentBlock(Json{{"type", "thinking"}, {"text", "hm"}});
  EXPECT_EQ(b.Type, BlockType::kOther);
  EXPECT_EQ(b.Type.Text(), "thinking");
  EXPECT_EQ(platform::Marshal(ToJson(b)), R"({"type":"thinking","text":"hm"})");
  EXPECT_EQ(DecodeContentBlock(Json{{"type", "tool_use"}}).Type, BlockType::kToolUse);
}

// Each field is decoded on its own. "ID" matches the id key regardless of case. The number 7 for
// model and "x" for output_tokens leave those fields empty. The "junk" element becomes a block of
// type kNone. An [] input is not an object and stays absent.
TEST(RecordJsonTest, DecodingIsTolerant) {
  auto j = platform::ParseJSON(R"({
    "ID": "msg_9", "model": 7, "role": "assistant", "stop_reason": "end_turn",
    "content": [{"type": "text", "text": "hi"}, "junk", {"type": "tool_use", "input": []}],
    "usage": {"input_tokens": 12, "output_tokens": "x", "cache_read_input_tokens": 5}
  })");
  ASSERT_TRUE(j);
  MessageResponse r = DecodeMessageResponse(*j);
  EXPECT_EQ(r.ID, "msg_9");  // keys match without regard to case
  EXPECT_EQ(r.Model, "");    // wrong kind: left empty
  EXPECT_EQ(r.StopReason, StopReason::kEndTurn);
  ASSERT_EQ(r.Content.size(), 3u);
  EXPECT_EQ(r.Content[0].Text, "hi");
  EXPECT_EQ(r.Content[1].Type, BlockType::kNone);
  EXPECT_FALSE(r.Content[2].Input.has_value());
  EXPECT_EQ(r.Usage.InputTokens, 12);
  EXPECT_EQ(r.Usage.OutputTokens, 0);
  EXPECT_EQ(r.Usage.CacheReadTokens, 0);  // the record's key is cache_read_tokens

  Delta d = DecodeDelta(Json{{"type", "input_json_delta"}, {"partial_json", "{\"a"}});
  EXPECT_EQ(d.PartialJSON, "{\"a");
  EXPECT_EQ(DecodeContentBlock(Json("text")).Type, BlockType::kNone);
}

// ToError keeps only Message as its text. Is() still finds the cancellation code through
// Original's wrapped cause, and Unwrap returns Original, whose own message is "outer".
TEST(ClassifiedErrorTest, TextIsMessageAndCauseCodeSurvives) {
  ClassifiedError c{.Type = std::string(kErrAPI),
                    .Message = "Provider server error (500): x",
                    .StatusCode = 500,
                    .Original = nimbo::Error::Wrap("outer", CanceledError())};
  nimbo::Error e = c.ToError();
  EXPECT_EQ(e.What(), "Provider server error (500): x");
  EXPECT_TRUE(e.Is(ErrorCode::kCanceled));
  EXPECT_EQ(c.Error(), c.Message);
  ASSERT_NE(c.Unwrap(), nullptr);
  EXPECT_EQ(c.Unwrap()->Message(), "outer");
}

}  // namespace
}  // namespace nimbo::provider
