// The session file's writer and its two decoders: held to each other over
// every field, to the reference decoder over the documents the fast one
// leaves to it, and to the reader's nesting limit.
#include "internal/session/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/session/fields.h"
#include "internal/session/session.h"

namespace nimbo::session {
namespace {

using platform::Json;
using platform::Time;

// Every field of every record set to something other than its default
// (checked below against the field tables, so a field added there without
// a value here fails), with text that needs escapes.
Session everyField() {
  const Time t1 = Time::FromUnix(1700000000, 123456789, 3600);
  const Time t2 = Time::FromUnix(1700000100, 500000000, -18000);
  Part p{.Type = session::PartType::kToolUse,
         .Content = "out <a> & \"b\"\n\t\u2028 é \x01",
         .ToolID = "call_1",
         .ToolName = "bash",
         .ToolInput = Json{{"command", "ls"},
                           {"n", 5.0},
                           {"nested", {{"z", Json::array({1.5, nullptr, true})}}}},
         .ThoughtSignature = "CiQB+/sig==",
         .IsError = true,
         .IsCompacted = true,
         .IsSynthetic = true,
         .Status = CallStatus::kPending,
         .Snapshot = "after",
         .PatchHash = "before",
         .PatchFiles = {"/w/a.go", ""},
         .StartedAt = t1,
         .EndedAt = t2,
         .StepCost = 0.25,
         .StepTokens = StepTokens{1, 2, 3, 4, 5},
         .Title = "ls",
         .Metadata = Json{{"k", "v"}}};
  Message m{
      .ID = "22222222",
      .Role = session::Role::kAssistant,
      .Content = "running",
      .Parts = {p, Part{.Type = session::PartType::kText, .Content = "x"}},
      .CreatedAt = t1,
      .CompletedAt = t2,
      .TokensIn = 12,
      .TokensOut = 3,
      .TokensCache = 7,
      .TokensReasoning = 8,
      .TokensCacheRead = 9,
      .TokensCacheWrite = 10,
      .Cost = 1e-7,
      .IsSummary = true,
      .AgentName = "coder",
      .ParentMsgID = "p",
      .Variant = "v",
      .ModelID = "m",
      .ProviderID = "x",
      .FinishReason = session::StopReason::kToolUse,
      .Error = MessageError{.Type = "t", .Message = "m", .Code = "c"},
      .Reasoning = ReasoningTrace{
          .Text = "think <first>",
          .Service = Json{{"reasoning_details", Json::array({Json{{"type", "reasoning.encrypted"},
                                                                  {"data", "Q2k="},
                                                                  {"index", 0.0}}})}}}};
  return Session{
      .ID = "0a1b2c3d",
      .Title = "Fix <bug> & test",
      .Agent = "coder",
      .Model = "m1",
      .Provider = "anthropic",
      .ParentID = "ffff0000",
      .CreatedAt = t1,
      .UpdatedAt = t2,
      .Messages = {m, Message{.ID = "33333333", .Role = session::Role::kUser}},
      .Summary = Summary{.Additions = 1,
                         .Deletions = 2,
                         .Files = std::vector<std::string>{"/a"},
                         .FileCount = 1,
                         .TokensIn = 10,
                         .TokensOut = 20,
                         .ToolCalls = 1,
                         .TotalCost = 0.5},
      .Status = StatusType::kBusy,
      .Holder = StatusHolder{.PID = 4242, .Start = 99, .Boot = "b"},
      .Revert = RevertInfo{.MessageID = "22222222", .PartID = "p1", .Snapshot = "s", .Diff = "d"}};
}

template <typename R>
void expectEveryFieldSet(const R& r) {
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& v = r.*(f.member);
           using T = std::remove_cvref_t<decltype(v)>;
           EXPECT_FALSE(v == T{}) << fields::Record<R>::kName << "." << f.key << " is not set";
         }()),
         ...);
      },
      fields::Record<R>::kFields);
}

TEST(Codec, BothDecodersReadEveryFieldBackWhole) {
  Session s = everyField();
  expectEveryFieldSet(s);
  expectEveryFieldSet(s.Messages[0]);
  expectEveryFieldSet(s.Messages[0].Parts[0]);
  expectEveryFieldSet(*s.Messages[0].Parts[0].StepTokens);
  expectEveryFieldSet(*s.Messages[0].Error);
  expectEveryFieldSet(*s.Messages[0].Reasoning);
  expectEveryFieldSet(*s.Summary);
  expectEveryFieldSet(*s.Holder);
  expectEveryFieldSet(*s.Revert);

  auto text = MarshalSession(s);
  ASSERT_TRUE(text) << text.error().What();
  Session fast;
  ASSERT_TRUE(DecodeFast(*text, fast)) << "the file form is left to the reference decoder";
  auto reference = DecodeReference(*text);
  ASSERT_TRUE(reference) << reference.error().What();
  EXPECT_TRUE(fast == s);
  EXPECT_TRUE(*reference == s);
  // Times compare as instants; their offsets show in the bytes.
  EXPECT_EQ(*MarshalSession(fast), *text);
  EXPECT_EQ(*MarshalSession(*reference), *text);

  // The compact form is the file form without its spacing.
  std::string compact;
  AppendJSON(compact, s, JsonForm::kCompact);
  EXPECT_EQ(compact, platform::Marshal(*platform::ParseOrderedJSON(*text)));
  // Nested in a listing, the same lines one level deeper.
  std::string nested;
  AppendJSON(nested, s, JsonForm::kIndented, 1);
  std::string indentedOnce;
  for (char c : *text) {
    indentedOnce.push_back(c);
    if (c == '\n') indentedOnce += "  ";
  }
  EXPECT_EQ(nested, indentedOnce);
}

// Kinds are read through their tables: a known word becomes its value, a
// word the tables lack (a newer version's, a service's own) is kept as it
// came, and both are written back as they were, through either decoder.
TEST(Codec, KindsReadThroughTheirTablesAndUnknownWordsRoundTrip) {
  const struct {
    std::string_view name;
    std::string_view part, call, role, finish, status;
  } cases[] = {
      {"known", "tool_result", "cancelled", "system", "max_tokens", "idle"},
      {"unknown", "image", "queued", "tool", "SAFETY", "paused"},
      {"empty", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = everyField();
    Part& p = s.Messages[0].Parts[0];
    p.Type = platform::Kind<PartType>::Parse(c.part);
    p.Status = platform::Kind<CallStatus>::Parse(c.call);
    s.Messages[0].Role = platform::Kind<Role>::Parse(c.role);
    s.Messages[0].FinishReason = platform::Kind<StopReason>::Parse(c.finish);
    s.Status = platform::Kind<StatusType>::Parse(c.status);
    auto text = MarshalSession(s);
    ASSERT_TRUE(text) << text.error().What();

    Session fast;
    ASSERT_TRUE(DecodeFast(*text, fast));
    auto reference = DecodeReference(*text);
    ASSERT_TRUE(reference) << reference.error().What();
    for (const Session* read : {&fast, &*reference}) {
      const Message& m = read->Messages[0];
      EXPECT_EQ(m.Parts[0].Type.Text(), c.part);
      EXPECT_EQ(m.Parts[0].Status.Text(), c.call);
      EXPECT_EQ(m.Role.Text(), c.role);
      EXPECT_EQ(m.FinishReason.Text(), c.finish);
      EXPECT_EQ(read->Status.Text(), c.status);
      EXPECT_EQ(*MarshalSession(*read), *text);
    }
    EXPECT_TRUE(fast == s);
    EXPECT_TRUE(*reference == s);
    if (c.name == "known") {
      EXPECT_EQ(fast.Messages[0].Parts[0].Type, PartType::kToolResult);
      EXPECT_EQ(fast.Messages[0].Parts[0].Status, CallStatus::kCancelled);
      EXPECT_EQ(fast.Messages[0].Role, Role::kSystem);
      EXPECT_EQ(fast.Messages[0].FinishReason, StopReason::kMaxTokens);
      EXPECT_EQ(fast.Status, StatusType::kIdle);
    } else if (c.name == "unknown") {
      EXPECT_EQ(fast.Messages[0].Parts[0].Type, PartType::kOther);
      EXPECT_EQ(fast.Messages[0].Parts[0].Status, CallStatus::kOther);
      EXPECT_EQ(fast.Messages[0].Role, Role::kOther);
      EXPECT_EQ(fast.Messages[0].FinishReason, StopReason::kOther);
      EXPECT_EQ(fast.Status, StatusType::kOther);
      // Two unknown words are told apart by their text.
      EXPECT_FALSE(fast.Messages[0].Role == platform::Kind<Role>::Parse("function"));
    } else {
      EXPECT_EQ(fast.Messages[0].Role, Role::kNone);
      EXPECT_EQ(fast.Status, StatusType::kNone);
    }
  }
}

// Files written before replies kept their reasoning have no "reasoning"
// key: they read without it, and are written back byte for byte.
TEST(Codec, AMessageWithoutReasoningKeepsTheOlderForm) {
  Session s = everyField();
  s.Messages[0].Reasoning.reset();
  auto text = MarshalSession(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"reasoning\": {"), std::string::npos) << *text;
  Session fast;
  ASSERT_TRUE(DecodeFast(*text, fast));
  auto reference = DecodeReference(*text);
  ASSERT_TRUE(reference);
  EXPECT_FALSE(fast.Messages[0].Reasoning);
  EXPECT_FALSE(reference->Messages[0].Reasoning);
  EXPECT_EQ(*MarshalSession(fast), *text);

  // Only what the service gave is written: text alone, or blocks alone.
  s.Messages[0].Reasoning = ReasoningTrace{.Text = "t"};
  Session back;
  ASSERT_TRUE(DecodeFast(*MarshalSession(s), back));
  EXPECT_EQ(back.Messages[0].Reasoning, s.Messages[0].Reasoning);
  EXPECT_EQ(MarshalSession(s)->find("\"service\""), std::string::npos);
}

TEST(Codec, TheFastDecoderLeavesTheRestToTheReference) {
  // Documents the fast decoder hands back to the reference decoder; what
  // comes out must be what the reference decoder gives.
  struct Case {
    std::string name, doc, wantID, wantTitle, wantError;
    int64_t wantTokens = 0;
  };
  const std::vector<Case> cases = {
      {"keys in other letter case", R"({"ID":"aaaaaaaa","Title":"t"})", "aaaaaaaa", "t", ""},
      {"exact key beats folded key", R"({"Title":"folded","title":"exact","id":"a"})", "a", "exact",
       ""},
      {"repeated key: the last wins", R"({"id":"a","title":"x","title":"y"})", "a", "y", ""},
      // The identifier names the file: one that names two is none.
      {"repeated identifier", R"({"id":"a","title":"x","id":"b"})", "", "",
       "Session.id given twice"},
      {"repeated identifier in escapes", R"({"id":"a","\u0069d":"b"})", "", "",
       "Session.id given twice"},
      {"an identifier in a message repeated", R"({"id":"a","messages":[{"id":"m","id":"n"}]})", "a",
       "", ""},
      {"identifiers in other letter case", R"({"id":"a","ID":"b"})", "a", "", ""},
      {"whole number written as float", R"({"id":"a","messages":[{"tokens_in":3.0}]})", "a", "", "",
       3},
      {"invalid UTF-8 becomes U+FFFD", "{\"id\":\"a\",\"title\":\"x\xff\"}", "a", "x\xEF\xBF\xBD",
       ""},
      {"a bare null is an empty record", "null", "", "", ""},
      {"wrong kind", R"({"id":7})", "", "", "json: cannot unmarshal number into field Session.id"},
      {"wrong kind in a list", R"({"messages":[{"parts":[5]}]})", "", "",
       "json: cannot unmarshal number into field Message.parts of type Part"},
      {"bad time", R"({"id":"a","created_at":"yesterday"})", "", "", "cannot parse"},
      {"not JSON", "{", "", "", "parse"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session fast;
    EXPECT_FALSE(DecodeFast(tc.doc, fast));
    auto s = ParseSession(tc.doc);
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().What().find(tc.wantError), std::string::npos) << s.error().What();
      continue;
    }
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ(s->ID, tc.wantID);
    EXPECT_EQ(s->Title, tc.wantTitle);
    if (tc.wantTokens != 0) {
      EXPECT_EQ(s->Messages.at(0).TokensIn, tc.wantTokens);
    }
  }
}

// A session whose tool input nests to `depth` brackets in all (six levels
// lead to the value of tool_input's member).
std::string nested(size_t depth) {
  std::string inner(depth - 6, '[');
  inner += std::string(depth - 6, ']');
  return R"({"messages":[{"parts":[{"tool_input":{"x":)" + inner + "}}]}]}";
}

TEST(Codec, NestingBeyondTheReadersLimitIsRefused) {
  EXPECT_TRUE(ParseSession(nested(platform::kMaxJsonDepth)));
  auto deep = ParseSession(nested(platform::kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().What(), "exceeded max depth");

  // Nothing is written that would not read back: a tool input as deep as
  // a reader takes on its own is too deep inside a session.
  Json input = Json::array();
  for (size_t i = 1; i < platform::kMaxJsonDepth; ++i) input = Json::array({std::move(input)});
  Session s;
  s.Messages.push_back(
      Message{.Role = session::Role::kAssistant,
              .Parts = {Part{.Type = session::PartType::kToolUse, .ToolInput = {{"x", input}}}}});
  auto text = MarshalSession(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().What(), "failed to marshal session: json: exceeded max depth");
}

TEST(Codec, NonFiniteNumbersAreRefusedInTheFileAndNullElsewhere) {
  Session s = everyField();
  s.Messages[1].Cost = std::nan("");
  s.Summary->TotalCost = INFINITY;
  auto text = MarshalSession(s);
  ASSERT_FALSE(text);
  // The first in the file's order.
  EXPECT_EQ(text.error().What(), "failed to marshal session: json: unsupported value: NaN");
  std::string reply;
  AppendJSON(reply, s, JsonForm::kCompact);
  EXPECT_NE(reply.find(R"("cost":null)"), std::string::npos);
  EXPECT_NE(reply.find(R"("total_cost":null)"), std::string::npos);
}

}  // namespace
}  // namespace nimbo::session
