/*
 * Tests the session file form and the Store built on it. Free functions are checked first: a
 * session touching every field must marshal to fixed bytes and read back to the same bytes, loose
 * input must parse, and bad input must fail with the decoder's message. StoreTest then gives each
 * test its own scratch directory; its helpers open independent stores on it and read or plant
 * files behind the store's back. Tests compare what the store writes with expected text and check
 * what a store reads from files it did not write. Some tests run several threads at once, and some
 * fork processes that are killed partway through a write or a turn.
 */
#include "internal/session/session.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/liveness.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/time.h"

namespace nimbo::session {
namespace {

using platform::Time;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A scratch session directory, removed with the fixture.
class StoreTest : public ::testing::Test {
 protected:
  // dir_ is a "sessions" directory under a fresh root and is not created here. NewStore makes it,
  // so CreateWritesTheFileForm sees the mode the store gives it, and
  // HostileIdentifiersNeverBecomePaths can plant a file in root_, one level above it.
  void SetUp() override {
    auto d = platform::MakeTempDir("session-test");
    ASSERT_TRUE(d) << d.error().What();
    root_ = *d;
    dir_ = platform::path::Join({root_, "sessions"});
  }
  // Removing the root also removes files planted beside the session directory; a failure here is
  // discarded rather than failing the test.
  void TearDown() override { (void)platform::RemoveAll(root_); }

  // Each call makes a separate Store on the same directory, so a second call stands for a reopen
  // or another process. A failed open is recorded as a test failure and yields null.
  std::unique_ptr<Store> open() {
    auto s = NewStore(dir_);
    EXPECT_TRUE(s) << s.error().What();
    return s ? std::move(*s) : nullptr;
  }
  std::string file(const std::string& id) const {
    return platform::path::Join({dir_, id + ".json"});
  }
  // Reads the bytes on disk without going through the store, so tests see exactly what a save
  // wrote. A failed read records a failure and yields "".
  std::string read(const std::string& id) const {
    auto data = platform::ReadFile(file(id));
    EXPECT_TRUE(data) << data.error().What();
    return data ? *data : "";
  }
  // The name is used as given, so tests can plant files whose name differs from the identifier
  // inside, or that are not "*.json" at all. The directory is made first because no store may have
  // created it yet.
  void write(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(platform::MkdirAll(dir_));
    ASSERT_TRUE(platform::WriteFileAtomic(platform::path::Join({dir_, name}), content));
  }

  std::string root_;
  std::string dir_;
};

// A session touching every field and every escape the file form knows.
Session knownSession() {
  Session s;
  s.ID = "0a1b2c3d";
  s.Title = "Fix <bug> & test";
  s.Agent = "coder";
  s.Model = "m1";
  s.Provider = "anthropic";
  s.ParentID = "ffff0000";
  // The offsets test time formatting: +3600 seconds comes out as "+01:00" in kKnownFile, and a
  // time with no offset as "Z". UpdatedAt's 500000000 ns is written ".5", with trailing zeros
  // dropped.
  s.CreatedAt = Time::FromUnix(1700000000, 123456789, 3600);
  s.UpdatedAt = Time::FromUnix(1700000100, 500000000);
  // A message with only content and a time: its entry in kKnownFile has no "parts" key but still
  // writes a zero "completed_at".
  s.Messages.push_back(Message{.ID = "11111111",
                               .Role = session::Role::kUser,
                               .Content = "hello\n",
                               .CreatedAt = Time::FromUnix(1700000000, 0, -18000)});
  Message m{.ID = "22222222", .Role = session::Role::kAssistant};
  // The keys are given as path, limit, b, but kKnownFile lists them b, limit, path: free objects
  // are written with sorted keys, and the nested list is indented element by element.
  m.Parts.push_back(Part{.Type = session::PartType::kToolUse,
                         .ToolID = "call_1",
                         .ToolName = "read",
                         .ToolInput = {{"path", "/a"}, {"limit", 10}, {"b", {1, 2}}},
                         .Status = CallStatus::kPending});
  m.Parts.push_back(Part{.Type = session::PartType::kToolResult,
                         .Content = "x < y",
                         .ToolID = "call_1",
                         .ToolName = "read",
                         .IsError = true,
                         .Title = "a"});
  // StepTokens{1, 2, 3, 4, 5} fills input, output, reasoning, cache_read and cache_write in
  // declaration order, as the file shows. The metadata comes out as "a" then "z", with the null
  // value kept.
  m.Parts.push_back(Part{.Type = session::PartType::kPatch,
                         .Snapshot = "abc",
                         .PatchHash = "def",
                         .PatchFiles = {"/a", "/b"},
                         .StepCost = 0.5,
                         .StepTokens = StepTokens{1, 2, 3, 4, 5},
                         .Metadata = {{"z", true}, {"a", nullptr}}});
  m.TokensIn = 10;
  m.TokensOut = 20;
  // TokensCache is set only so that its key appears. The reasoning and cache read/write counts
  // stay 0 and are left out of kKnownFile, so files that lack them read the same.
  m.TokensCache = 3;
  // 1e-7 checks the number form: kKnownFile holds "1e-7", not a fixed decimal.
  m.Cost = 1e-7;
  m.AgentName = "coder";
  m.FinishReason = StopReason::kToolUse;
  // Code is left empty and kKnownFile's "error" object has no "code" key, so an empty code is
  // omitted.
  m.Error = MessageError{.Type = "api", .Message = "boom"};
  s.Messages.push_back(m);
  s.Summary = Summary{.Additions = 1,
                      .Deletions = 2,
                      .Files = std::vector<std::string>{"/a"},
                      .FileCount = 1,
                      .TokensIn = 10,
                      .TokensOut = 20,
                      .ToolCalls = 1,
                      .TotalCost = 0.25};
  s.Status = StatusType::kBusy;
  // PartID and Snapshot are empty, and the written "revert" object holds only message_id and diff.
  s.Revert = RevertInfo{.MessageID = "22222222", .Diff = "d"};
  return s;
}

// The expected bytes: two-space indentation, no final newline, keys in declaration order, and zero
// times written as "0001-01-01T00:00:00Z" rather than dropped. "created_at" is 1700000000 s plus
// 123456789 ns, shown at knownSession's +3600 offset.
constexpr std::string_view kKnownFile = R"({
  "id": "0a1b2c3d",
  "title": "Fix \u003cbug\u003e \u0026 test",
  "agent": "coder",
  "model": "m1",
  "provider": "anthropic",
  "parent_id": "ffff0000",
  "created_at": "2023-11-14T23:13:20.123456789+01:00",
  "updated_at": "2023-11-14T22:15:00.5Z",
  "messages": [
    {
      "id": "11111111",
      "role": "user",
      "content": "hello\n",
      "created_at": "2023-11-14T17:13:20-05:00",
      "completed_at": "0001-01-01T00:00:00Z"
    },
    {
      "id": "22222222",
      "role": "assistant",
      "content": "",
      "parts": [
        {
          "type": "tool_use",
          "tool_id": "call_1",
          "tool_name": "read",
          "tool_input": {
            "b": [
              1,
              2
            ],
            "limit": 10,
            "path": "/a"
          },
          "status": "pending",
          "started_at": "0001-01-01T00:00:00Z",
          "ended_at": "0001-01-01T00:00:00Z"
        },
        {
          "type": "tool_result",
          "content": "x \u003c y",
          "tool_id": "call_1",
          "tool_name": "read",
          "is_error": true,
          "started_at": "0001-01-01T00:00:00Z",
          "ended_at": "0001-01-01T00:00:00Z",
          "title": "a"
        },
        {
          "type": "patch",
          "snapshot": "abc",
          "patch_hash": "def",
          "patch_files": [
            "/a",
            "/b"
          ],
          "started_at": "0001-01-01T00:00:00Z",
          "ended_at": "0001-01-01T00:00:00Z",
          "step_cost": 0.5,
          "step_tokens": {
            "input": 1,
            "output": 2,
            "reasoning": 3,
            "cache_read": 4,
            "cache_write": 5
          },
          "metadata": {
            "a": null,
            "z": true
          }
        }
      ],
      "created_at": "0001-01-01T00:00:00Z",
      "completed_at": "0001-01-01T00:00:00Z",
      "tokens_in": 10,
      "tokens_out": 20,
      "tokens_cache": 3,
      "cost": 1e-7,
      "agent_name": "coder",
      "finish_reason": "tool_use",
      "error": {
        "type": "api",
        "message": "boom"
      }
    }
  ],
  "summary": {
    "additions": 1,
    "deletions": 2,
    "files": [
      "/a"
    ],
    "file_count": 1,
    "tokens_in": 10,
    "tokens_out": 20,
    "tool_calls": 1,
    "total_cost": 0.25
  },
  "status": "busy",
  "revert": {
    "message_id": "22222222",
    "diff": "d"
  }
})";

// What an empty session writes. id, title, agent, model, provider, the two times and status are
// written even when empty. parent_id, summary and revert are left out, and messages is null
// because the parsed input had no list.
constexpr std::string_view kEmptyFile = R"({
  "id": "",
  "title": "",
  "agent": "",
  "model": "",
  "provider": "",
  "created_at": "0001-01-01T00:00:00Z",
  "updated_at": "0001-01-01T00:00:00Z",
  "messages": null,
  "status": ""
})";

TEST(SessionFileTest, KnownSessionByteForByte) {
  auto got = MarshalSession(knownSession());
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, kKnownFile);

  // Reading it back and writing again changes nothing, offsets included.
  auto back = ParseSession(kKnownFile);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Messages[1].Parts[1].Content, "x < y");
  EXPECT_EQ(back->CreatedAt.OffsetSeconds(), 3600);
  auto again = MarshalSession(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kKnownFile);
}

// A missing "messages" key and an explicit null both set NullMessages, so both write kEmptyFile's
// "messages": null. Pushing one message turns the key back into a list.
TEST(SessionFileTest, MissingMessagesStayNull) {
  auto s = ParseSession("{}");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(*MarshalSession(*s), kEmptyFile);
  auto n = ParseSession(R"({"messages": null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*MarshalSession(*n), kEmptyFile);
  // Once a message is there, it is a list again.
  s->Messages.push_back(Message{});
  EXPECT_THAT(*MarshalSession(*s), HasSubstr("\"messages\": [\n"));
}

// Keys are matched regardless of case ("ID", "MESSAGES", "Role"), the unknown key is ignored, and
// a null list entry becomes a default Message with Role kNone. A null parent_id or revert stays
// empty, while an empty "files" list stays an empty list rather than becoming null.
TEST(SessionFileTest, LooseReading) {
  auto s = ParseSession(R"({
    "ID": "abcdef01", "Title": "t", "unknown": {"x": [1]}, "parent_id": null,
    "MESSAGES": [null, {"Role": "user", "parts": [{"type": "tool_use",
      "tool_input": {"n": 12345678901234567890, "i": 5, "f": 0.5}}]}],
    "summary": {"files": []}, "revert": null
  })");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->ID, "abcdef01");
  EXPECT_EQ(s->Title, "t");
  ASSERT_EQ(s->Messages.size(), 2u);
  EXPECT_EQ(s->Messages[0].Role, Role::kNone);
  EXPECT_EQ(s->Messages[1].Role, session::Role::kUser);
  const platform::Json& in = s->Messages[1].Parts[0].ToolInput;
  // Both free-object numbers come back as doubles. "i" is written again as 5 because an integral
  // double prints without a fraction, while the 20-digit value loses its low digits.
  EXPECT_TRUE(in["n"].is_number_float());
  EXPECT_TRUE(in["i"].is_number_float());
  ASSERT_TRUE(s->Summary);
  ASSERT_TRUE(s->Summary->Files);
  EXPECT_TRUE(s->Summary->Files->empty());
  EXPECT_FALSE(s->Revert);
  std::string text = *MarshalSession(*s);
  // Free-object numbers are doubles: a huge integer comes back rounded.
  EXPECT_THAT(text, HasSubstr(R"("n": 12345678901234567000)"));
  EXPECT_THAT(text, HasSubstr(R"("i": 5,)"));
  EXPECT_THAT(text, HasSubstr("\"files\": [],"));
}

// Each case passes if the error contains `want`. The "" of "not json" matches any message, so that
// case checks only that parsing fails. 1.5 fails for tokens_in because that field is an integer.
TEST(SessionFileTest, BadDataFails) {
  struct Case {
    const char* data;
    const char* want;  // substring of the error
  };
  const Case cases[] = {
      {"not json", ""},
      {"[1]", "cannot unmarshal array"},
      {R"({"title": 5})", "into field Session.title"},
      {R"({"created_at": "yesterday"})", "yesterday"},
      {R"({"created_at": 17})", "cannot unmarshal number into field Session.created_at"},
      {R"({"messages": {}})", "cannot unmarshal object into field Session.messages"},
      {R"({"messages": [5]})", "cannot unmarshal number"},
      {R"({"messages": [{"tokens_in": "x"}]})", "Message.tokens_in"},
      {R"({"messages": [{"tokens_in": 1.5}]})", "Message.tokens_in"},
      {R"({"messages": [{"parts": [{"tool_input": [1]}]}]})", "Part.tool_input"},
      {R"({"messages": [{"parts": [{"started_at": ""}]}]})", "RFC 3339"},
      {R"({"summary": {"files": "a"}})", "Summary.files"},
      {R"({"revert": []})", "Session.revert"},
  };
  for (const Case& c : cases) {
    auto s = ParseSession(c.data);
    ASSERT_FALSE(s) << c.data;
    EXPECT_THAT(s.error().What(), HasSubstr(c.want)) << c.data;
  }
}

// One NaN deep in a message fails the whole marshal with the fixed text; no partial bytes are
// returned.
TEST(SessionFileTest, NonFiniteCostIsAMarshalError) {
  Session s = knownSession();
  s.Messages[1].Cost = std::nan("");
  auto got = MarshalSession(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "failed to marshal session: json: unsupported value: NaN");
}

// A new session's file has title "New Session", status "idle", an empty list written as [] (not
// null), and a summary whose counts are all 0 with "files": null. The file and directory modes are
// checked as well.
TEST_F(StoreTest, CreateWritesTheFileForm) {
  auto store = open();
  auto s = store->Create("coder", "m", "anthropic");
  ASSERT_TRUE(s) << s.error().What();
  const Session& got = **s;
  EXPECT_TRUE(ValidID(got.ID)) << got.ID;
  EXPECT_FALSE(got.CreatedAt.IsZero());
  // The expected text is built from the times the store returned, formatted the way the writer
  // formats them, so only the layout is fixed; "{{" and "}}" are fmt's literal braces.
  std::string want =
      fmt::format(R"({{
  "id": "{}",
  "title": "New Session",
  "agent": "coder",
  "model": "m",
  "provider": "anthropic",
  "created_at": "{}",
  "updated_at": "{}",
  "messages": [],
  "summary": {{
    "additions": 0,
    "deletions": 0,
    "files": null,
    "file_count": 0,
    "tokens_in": 0,
    "tokens_out": 0,
    "tool_calls": 0,
    "total_cost": 0
  }},
  "status": "idle"
}})",
                  got.ID, got.CreatedAt.FormatRFC3339Nano(), got.UpdatedAt.FormatRFC3339Nano());
  EXPECT_EQ(read(got.ID), want);
  auto info = platform::Stat(file(got.ID));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);  // the owner's alone
  auto dirInfo = platform::Stat(dir_);
  ASSERT_TRUE(dirInfo);
  EXPECT_EQ(dirInfo->mode & 0777, 0700u);
}

// Three messages with TokensIn 10, 20 and 30 sum to 60, and the assistant's Cost 0.5 is the total
// cost. Messages sent without an ID get one that passes ValidID, while the given "mine" is kept.
// ToolCalls stays 0 because AddMessage does not count tool calls.
TEST_F(StoreTest, AddMessageFillsDefaultsAndSums) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  Time before = Time::Now();
  for (int tokens : {10, 20, 30}) {
    ASSERT_TRUE(store->AddMessage(
        id, Message{.Role = session::Role::kUser, .Content = "a<b", .TokensIn = tokens}));
  }
  ASSERT_TRUE(
      store->AddMessage(id, Message{.ID = "mine", .Role = session::Role::kAssistant, .Cost = 0.5}));
  auto s = *store->Get(id);
  ASSERT_EQ(s->Messages.size(), 4u);
  EXPECT_TRUE(ValidID(s->Messages[0].ID)) << s->Messages[0].ID;
  EXPECT_EQ(s->Messages[3].ID, "mine");
  EXPECT_GE(s->Messages[0].CreatedAt, before);
  EXPECT_GE(s->UpdatedAt, s->Messages[2].CreatedAt);
  EXPECT_EQ(s->Summary->TokensIn, 60);
  EXPECT_EQ(s->Summary->TotalCost, 0.5);
  EXPECT_EQ(s->Summary->ToolCalls, 0);

  // The first message as the file holds it: nested six spaces deep, the content escaped, and only
  // the non-zero token count written. The summary's 60 follows, and the file has no final newline.
  std::string text = read(id);
  EXPECT_THAT(text, HasSubstr(fmt::format(R"({{
      "id": "{}",
      "role": "user",
      "content": "a\u003cb",
      "created_at": "{}",
      "completed_at": "0001-01-01T00:00:00Z",
      "tokens_in": 10
    }},)",
                                          s->Messages[0].ID,
                                          s->Messages[0].CreatedAt.FormatRFC3339Nano())));
  EXPECT_THAT(text, HasSubstr("\"tokens_in\": 60,"));
  EXPECT_FALSE(platform::EndsWith(text, "\n"));
}

// A new store reading the file shows the "busy" that UpdateStatus stored, and exports the same
// bytes as the old store, which are also the file's. The StatusManager of the new store lists
// nothing, so that state is not read back from files.
TEST_F(StoreTest, ReopenReadsWhatWasWritten) {
  std::string id;
  std::string exported;
  {
    auto store = open();
    id = (*store->Create("coder", "m", "p"))->ID;
    ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "hi"}));
    ASSERT_TRUE(store->UpdateStatus(id, StatusType::kBusy));
    exported = *store->Export(id);
  }
  auto store = open();
  auto s = store->Get(id);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ((*s)->Status, StatusType::kBusy);
  EXPECT_EQ((*s)->Messages.at(0).Content, "hi");
  EXPECT_EQ(*store->Export(id), exported);
  EXPECT_EQ(read(id), exported);
  // Run status lives in memory only.
  EXPECT_TRUE(store->StatusManager().List().empty());
}

// UpdatedAt stays the creation time. The pointer Create returned still says idle, because the
// store copied the session before changing it.
TEST_F(StoreTest, UpdateStatusKeepsUpdatedAt) {
  auto store = open();
  auto created = *store->Create("coder", "m", "p");
  ASSERT_TRUE(store->UpdateStatus(created->ID, StatusType::kBusy));
  auto s = *store->Get(created->ID);
  EXPECT_EQ(s->Status, StatusType::kBusy);
  EXPECT_EQ(s->UpdatedAt, created->UpdatedAt);
  // The snapshot handed out earlier did not change.
  EXPECT_EQ(created->Status, StatusType::kIdle);
}

// `held` and `listed` are snapshots taken before three kinds of change. They keep one message with
// "one" and zero tool calls, while a new Get shows two messages, the edited content and the count.
TEST_F(StoreTest, SnapshotsDoNotChangeUnderTheirHolder) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "one"}));
  SessionPtr held = *store->Get(id);
  auto listed = store->List();
  ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "two"}));
  ASSERT_TRUE(
      store->UpdateMessage(id, held->Messages[0].ID, [](Message& m) { m.Content = "changed"; }));
  store->IncrementToolCalls(id);
  EXPECT_EQ(held->Messages.size(), 1u);
  EXPECT_EQ(held->Messages[0].Content, "one");
  EXPECT_EQ(held->Summary->ToolCalls, 0);
  EXPECT_EQ(listed[0]->Messages.size(), 1u);
  auto now = *store->Get(id);
  EXPECT_EQ(now->Messages.size(), 2u);
  EXPECT_EQ(now->Messages[0].Content, "changed");
  EXPECT_EQ(now->Summary->ToolCalls, 1);
}

TEST_F(StoreTest, UpdateMessageAndToolCalls) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  ASSERT_TRUE(store->AddMessage(id, Message{.ID = "aaaa0001",
                                            .Role = session::Role::kAssistant,
                                            .Parts = {Part{.Type = session::PartType::kToolUse,
                                                           .ToolName = "ls",
                                                           .Status = CallStatus::kPending}}}));
  // UpdateMessage writes the file at once. The time is checked only not to go back, since two
  // times may be equal.
  Time before = (*store->Get(id))->UpdatedAt;
  ASSERT_TRUE(
      store->UpdateMessage(id, "aaaa0001", [](Message& m) { m.Parts[0].ToolID = "call_abc"; }));
  EXPECT_THAT(read(id), HasSubstr("\"tool_id\": \"call_abc\""));
  EXPECT_GE((*store->Get(id))->UpdatedAt, before);

  auto missing = store->UpdateMessage(id, "nope", [](Message& m) { m.Content = "x"; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "message not found: nope");

  // The count reaches the file only with the next write.
  store->IncrementToolCalls(id);
  // The call on "ffffffff" is ignored without error. The count of 2 lives in memory, the file
  // keeps 0, and UpdateStatus's write carries it out.
  store->IncrementToolCalls(id);
  store->IncrementToolCalls("ffffffff");
  EXPECT_EQ((*store->Get(id))->Summary->ToolCalls, 2);
  EXPECT_THAT(read(id), HasSubstr("\"tool_calls\": 0,"));
  ASSERT_TRUE(store->UpdateStatus(id, StatusType::kIdle));
  EXPECT_THAT(read(id), HasSubstr("\"tool_calls\": 2,"));

  // A session without a summary is left alone.
  auto imported = store->Import(R"({"title": "no summary"})");
  // Import keeps the data as given, so this session has no Summary, and IncrementToolCalls does
  // not make one.
  ASSERT_TRUE(imported);
  store->IncrementToolCalls((*imported)->ID);
  EXPECT_FALSE((*store->Get((*imported)->ID))->Summary);
}

// Every call on a well-formed identifier that no file holds fails with one text and kNotFound, and
// none of them creates a file. Fork with count 0 would otherwise copy everything.
TEST_F(StoreTest, UnknownSessionErrors) {
  auto store = open();
  const std::string id = "deadbeef";
  const std::string want = "session not found: deadbeef";
  std::vector<std::pair<const char*, Error>> errs;
  // ASSERT_FALSE inside the lambda leaves only the lambda, so one failing call does not skip the
  // remaining checks.
  auto collect = [&](const char* op, auto result) {
    ASSERT_FALSE(result) << op;
    errs.emplace_back(op, result.error());
  };
  collect("Get", store->Get(id));
  collect("AddMessage", store->AddMessage(id, Message{}));
  collect("UpdateStatus", store->UpdateStatus(id, StatusType::kBusy));
  collect("UpdateMessage", store->UpdateMessage(id, "m", [](Message&) {}));
  collect("Fork", store->Fork(id, 0));
  collect("Delete", store->Delete(id));
  collect("Export", store->Export(id));
  collect("Compact", store->Compact(id));
  for (const auto& [op, err] : errs) {
    EXPECT_EQ(err.What(), want) << op;
    EXPECT_EQ(err.Code(), ErrorCode::kNotFound) << op;
  }
  EXPECT_TRUE(store->List().empty());
  EXPECT_TRUE(platform::ReadDir(dir_)->empty());
}

TEST_F(StoreTest, ListIsMostRecentFirst) {
  auto store = open();
  EXPECT_TRUE(store->List().empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back((*store->Create("coder", "m", "p"))->ID);
  // Touch them in an order other than creation.
  ASSERT_TRUE(store->AddMessage(ids[1], Message{.Role = session::Role::kUser}));
  ASSERT_TRUE(store->AddMessage(ids[0], Message{.Role = session::Role::kUser}));
  // Created in the order 0, 1, 2, then written in the order 1, 0: UpdatedAt puts ids[0] first,
  // ids[1] second and the untouched ids[2] last.
  auto list = store->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->ID, ids[0]);
  EXPECT_EQ(list[1]->ID, ids[1]);
  EXPECT_EQ(list[2]->ID, ids[2]);
}

TEST_F(StoreTest, Fork) {
  auto store = open();
  std::string src = (*store->Create("planner", "m", "p"))->ID;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->AddMessage(
        src, Message{.Role = session::Role::kUser,
                     .Content = std::to_string(i),
                     .Parts = {Part{.Type = session::PartType::kText, .Content = "part"}},
                     .TokensIn = 5}));
  }
  auto source = *store->Get(src);

  struct Case {
    int count;
    size_t want;
  };
  // Traced against Fork's rule with three messages: 0, -1 and 99 fall outside 1..3 and copy all 3,
  // while 3, 2 and 1 copy that many. Each copy gets new message IDs but keeps content, CreatedAt
  // and per-message tokens, and its summary starts at 0.
  for (const Case c : {Case{0, 3}, Case{-1, 3}, Case{99, 3}, Case{3, 3}, Case{2, 2}, Case{1, 1}}) {
    auto f = store->Fork(src, c.count);
    ASSERT_TRUE(f) << f.error().What();
    const Session& s = **f;
    ASSERT_EQ(s.Messages.size(), c.want) << c.count;
    EXPECT_NE(s.ID, src);
    // The source's title is "New Session", hence "New Session (fork)".
    EXPECT_EQ(s.Title, "New Session (fork)");
    EXPECT_EQ(s.ParentID, src);
    EXPECT_EQ(s.Agent, "planner");
    EXPECT_EQ(s.Status, StatusType::kIdle);
    EXPECT_EQ(s.Summary->TokensIn, 0);
    for (size_t i = 0; i < c.want; ++i) {
      EXPECT_NE(s.Messages[i].ID, source->Messages[i].ID);
      EXPECT_EQ(s.Messages[i].Content, source->Messages[i].Content);
      EXPECT_EQ(s.Messages[i].CreatedAt, source->Messages[i].CreatedAt);
      EXPECT_EQ(s.Messages[i].TokensIn, 5);
    }
    EXPECT_THAT(read(s.ID), HasSubstr("\"parent_id\": \"" + src + "\""));
  }

  // Copies are independent both ways.
  std::string fork = (*store->Fork(src, 0))->ID;
  // Editing the fork's first part leaves the source's "part" as it was, so a fork shares no
  // message data with its source.
  auto forkMsg = (*store->Get(fork))->Messages[0].ID;
  ASSERT_TRUE(store->UpdateMessage(fork, forkMsg, [](Message& m) { m.Parts[0].Content = "x"; }));
  EXPECT_EQ((*store->Get(src))->Messages[0].Parts[0].Content, "part");
  // Comparing SessionPtr values compares pointers: the source's record is the very one read before
  // the forks, so no fork replaced it.
  EXPECT_EQ(*store->Get(src), source);  // the source was never rewritten
}

TEST_F(StoreTest, ExportImportRoundTrip) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  ASSERT_TRUE(store->AddMessage(
      id, Message{.ID = "12345678", .Role = session::Role::kUser, .Content = "<hi>"}));
  ASSERT_TRUE(store->UpdateStatus(id, StatusType::kBusy));
  // Export gives exactly the file's bytes, busy status included.
  std::string exported = *store->Export(id);
  EXPECT_EQ(exported, read(id));

  // Import draws a new ID and a later UpdatedAt but keeps the rest: "busy" as given, the message
  // ID "12345678", the content and CreatedAt.
  auto imported = store->Import(exported);
  ASSERT_TRUE(imported) << imported.error().What();
  const Session& s = **imported;
  auto orig = *store->Get(id);
  EXPECT_NE(s.ID, id);
  EXPECT_TRUE(ValidID(s.ID));
  EXPECT_GT(s.UpdatedAt, orig->UpdatedAt);
  EXPECT_EQ(s.Status, StatusType::kBusy);
  EXPECT_EQ(s.Messages.at(0).ID, "12345678");
  EXPECT_EQ(s.Messages.at(0).Content, "<hi>");
  EXPECT_EQ(s.CreatedAt, orig->CreatedAt);

  // Everything but the identifier and the update time is kept.
  Session a = *orig, b = s;
  // With the two fields that Import changes set equal, identical marshalled bytes show that
  // nothing else differs. The imported file must also equal its own marshal.
  b.ID = a.ID;
  b.UpdatedAt = a.UpdatedAt;
  EXPECT_EQ(*MarshalSession(a), *MarshalSession(b));
  EXPECT_EQ(read(s.ID), *MarshalSession(s));
}

TEST_F(StoreTest, ImportRejectsWhatIsNotASession) {
  auto store = open();
  auto parseErr = platform::ParseJSON("not json").error().What();
  auto bad = store->Import("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid session data: " + parseErr);
  auto wrong = store->Import(R"({"messages": "x"})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().What(), StartsWith("invalid session data: json: cannot unmarshal"));
  // Nesting no reader takes, which written out would grow by its indentation.
  auto deep = store->Import(R"({"messages":[{"parts":[{"tool_input":{"x":)" +
                            std::string(600, '[') + std::string(600, ']') + "}}]}]}");
  // 600 nested arrays go past the 512-level limit. The error carries the prefix and the decoder's
  // text, and nothing is stored or written.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().What(), "invalid session data: exceeded max depth");
  EXPECT_TRUE(store->List().empty());
  EXPECT_TRUE(platform::ReadDir(dir_)->empty());
}

TEST_F(StoreTest, HostileIdentifiersNeverBecomePaths) {
  // A file one level up that a path built from "../victim" would reach.
  std::string victim = platform::path::Join({root_, "victim.json"});
  // The victim file sits in root_, where a path built from "../victim" inside dir_ would point.
  ASSERT_TRUE(platform::WriteFileAtomic(victim, "{}"));
  write("evil.json", R"({"id": "../victim", "title": "evil"})");
  write("upper.json", R"({"id": "ABCDEF01"})");
  write("noid.json", R"({"title": "no id"})");

  auto store = open();
  EXPECT_TRUE(store->List().empty());
  // These identifiers fail ValidID ("ABCDEF01" is upper case, "" is empty), so Get, Delete,
  // AddMessage and Fork all refuse them as not found, and the victim file is still there
  // afterwards.
  for (const std::string id : {"../victim", "../../x", "", "ABCDEF01", "/etc/passwd"}) {
    auto g = store->Get(id);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().What(), "session not found: " + id);
    auto d = store->Delete(id);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().What(), "session not found: " + id);
    EXPECT_FALSE(store->AddMessage(id, Message{}));
    EXPECT_FALSE(store->Fork(id, 0));
  }
  EXPECT_TRUE(platform::Exists(victim));

  // An "id" in imported data is replaced by a fresh valid one, and nothing is written outside
  // dir_.
  auto imported = store->Import(R"({"id": "../../x", "title": "t"})");
  ASSERT_TRUE(imported) << imported.error().What();
  EXPECT_TRUE(ValidID((*imported)->ID));
  EXPECT_TRUE(platform::Exists(file((*imported)->ID)));
  EXPECT_FALSE(platform::Exists(platform::path::Join({root_, "..", "x.json"})));
}

TEST_F(StoreTest, LoadingTheDirectory) {
  write("other-name.json", R"({"id": "aaaaaaaa", "title": "renamed"})");
  write("b1.json", R"({"id": "bbbbbbbb", "title": "first"})");
  write("b2.json", R"({"id": "bbbbbbbb", "title": "second"})");
  write("broken.json", R"({"id": "cccccccc", "title": )");
  write("notes.txt", R"({"id": "dddddddd"})");
  write(".json", R"({"id": "eeeeeeee", "title": "bare"})");
  write("wrongkind.json", R"({"id": "ffffffff", "summary": 5})");
  // A directory named like a session file, which the store must not read as one.
  ASSERT_TRUE(platform::MkdirAll(platform::path::Join({dir_, "12121212.json"})));

  // Of the planted files, only three sessions list. other-name.json is found by the id it holds,
  // and of two files holding bbbbbbbb the one titled "second" is expected. broken.json and
  // wrongkind.json fail to decode, notes.txt is not "*.json", and a file named just ".json" is
  // read.
  auto store = open();
  std::vector<std::string> ids;
  for (const auto& s : store->List()) ids.push_back(s->ID + "=" + s->Title);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"aaaaaaaa=renamed", "bbbbbbbb=second", "eeeeeeee=bare"}));

  // A session found under another name is written under its own, and its
  // removal leaves the original, which comes back on the next open.
  ASSERT_TRUE(store->UpdateStatus("aaaaaaaa", StatusType::kIdle));
  // The write goes to "aaaaaaaa.json", a second file beside other-name.json. Delete removes only
  // that file, so the next open finds the session again in other-name.json.
  EXPECT_TRUE(platform::Exists(file("aaaaaaaa")));
  ASSERT_TRUE(store->Delete("aaaaaaaa"));
  EXPECT_FALSE(platform::Exists(file("aaaaaaaa")));
  auto again = open();
  EXPECT_TRUE(again->Get("aaaaaaaa"));
}

// After the file is removed by hand, Delete fails with the platform's "no such file" error
// carrying kNotFound, and Get fails afterwards.
TEST_F(StoreTest, DeleteOfAFileRemovedByHand) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  ASSERT_TRUE(platform::Remove(file(id)));
  auto d = store->Delete(id);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrorCode::kNotFound)) << d.error().What();
  EXPECT_THAT(d.error().What(), HasSubstr("no such file or directory"));
  EXPECT_FALSE(store->Get(id));
}

TEST_F(StoreTest, WriteFailureKeepsTheChangeInMemory) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  // A directory where the file belongs makes every write of it fail.
  ASSERT_TRUE(platform::Remove(file(id)));
  // A directory where the file belongs makes the rename of each save fail.
  ASSERT_TRUE(platform::MkdirAll(file(id)));
  // The failed save reports the file's path but keeps the new message in memory. The directory
  // listing after it shows only the session's own name, so no temporary file is left.
  auto st = store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "kept"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr(file(id)));
  EXPECT_EQ((*store->Get(id))->Messages.at(0).Content, "kept");
  // No temporary file is left behind.
  auto entries = platform::ReadDir(dir_);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_EQ(e.name, id + ".json");
}

// A regular file in the parent path fails the mkdir with "not a directory", and an empty path
// fails too. Missing parents, here three deep, are created.
TEST_F(StoreTest, NewStoreErrors) {
  std::string plain = platform::path::Join({root_, "plain"});
  ASSERT_TRUE(platform::WriteFileAtomic(plain, "x"));
  auto s = NewStore(platform::path::Join({plain, "sessions"}));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().What(), StartsWith("failed to create session directory: mkdir "));
  EXPECT_THAT(s.error().What(), HasSubstr("not a directory"));

  auto empty = NewStore("");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().What(), StartsWith("failed to create session directory: "));

  auto nested = NewStore(platform::path::Join({root_, "a", "b", "c"}));
  ASSERT_TRUE(nested) << nested.error().What();
  EXPECT_TRUE(platform::IsDir(platform::path::Join({root_, "a", "b", "c"})));
}

TEST_F(StoreTest, Compact) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  // Outputs of 50000 and 40000 estimated tokens, the newer one kept.
  const std::string old(50000 * 4, 'o'), recent(40000 * 4, 'r');
  // Two tool outputs of 200000 and 160000 characters, then a plain message. Compact replaces only
  // the older output, counts 1, marks it IsCompacted, and writes "is_compacted" to the file.
  for (const std::string* out : {&old, &recent}) {
    ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser,
                                              .Parts = {Part{.Type = session::PartType::kToolResult,
                                                             .Content = *out,
                                                             .ToolName = "read"}}}));
  }
  ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "latest"}));
  Time before = (*store->Get(id))->UpdatedAt;
  Result<size_t> compacted = store->Compact(id);
  ASSERT_TRUE(compacted);
  EXPECT_EQ(*compacted, 1u);
  auto s = *store->Get(id);
  EXPECT_EQ(s->Messages[0].Parts[0].Content, "[compacted]");
  EXPECT_TRUE(s->Messages[0].Parts[0].IsCompacted);
  EXPECT_TRUE(s->Messages[1].Parts[0].Content == recent);
  EXPECT_GT(s->UpdatedAt, before);
  EXPECT_THAT(read(id), HasSubstr("\"is_compacted\": true"));

  // Nothing to prune: still written with a new update time.
  before = s->UpdatedAt;
  // The second run finds nothing left to replace and returns 0, but still rewrites the file with a
  // later UpdatedAt; the file must contain that exact time.
  compacted = store->Compact(id);
  ASSERT_TRUE(compacted);
  EXPECT_EQ(*compacted, 0u);
  EXPECT_GT((*store->Get(id))->UpdatedAt, before);
  EXPECT_THAT(read(id), HasSubstr((*store->Get(id))->UpdatedAt.FormatRFC3339Nano()));
}

TEST_F(StoreTest, ALargeSessionRoundTripsByteForByte) {
  // 60 MB of conversation: prompts, replies with tool calls, tool outputs of
  // source text (quotes, tabs, <>& and multi-byte text to escape).
  Session big;
  // CreatedAt has 5 ns and a +3600 offset, so the large file also has to round-trip fractions and
  // offsets.
  big.ID = "0badf00d";
  big.Title = "large";
  big.Status = StatusType::kIdle;
  big.CreatedAt = Time::FromUnix(1765000000, 5, 3600);
  std::string source;
  // Lines are added until the text reaches 15000 characters. Each line holds tabs, quotes, "<",
  // ">", "&" and "é", all of which the writer must escape.
  for (int i = 0; source.size() < 15000; ++i) {
    source +=
        fmt::format("{:5}\tif (s->Get(\"{:08x}\") < {}) return \"<é>\" & x;\n", i, i * 4099, i);
  }
  // 4000 messages, each with the source text as a tool result plus a tool call with a float
  // "limit", alternating between user and assistant.
  for (int i = 0; i < 4000; ++i) {
    Message m{.ID = fmt::format("{:08x}", i),
              .Role = i % 2 == 0 ? session::Role::kUser : session::Role::kAssistant};
    m.CreatedAt = Time::FromUnix(1765000000 + i, i, 3600);
    m.Parts.push_back(Part{.Type = session::PartType::kToolResult,
                           .Content = source,
                           .ToolID = fmt::format("call_{}", i)});
    m.Parts.push_back(Part{.Type = session::PartType::kToolUse,
                           .ToolName = "view",
                           .ToolInput = {{"file_path", "/w/a.cc"}, {"limit", 200.0 + i}}});
    big.Messages.push_back(std::move(m));
  }
  const std::string text = *MarshalSession(big);
  // 4000 copies of at least 15000 characters, grown by escapes and keys, must exceed 60 MiB.
  ASSERT_GT(text.size(), 60u << 20);

  std::string id, stored;
  {
    // Import stores the text under a new ID. The file and Export must equal a marshal of the
    // original with only ID and UpdatedAt replaced.
    auto store = open();
    auto imported = store->Import(text);
    ASSERT_TRUE(imported) << imported.error().What();
    id = (*imported)->ID;
    Session want = big;
    want.ID = id;
    want.UpdatedAt = (*imported)->UpdatedAt;
    stored = *MarshalSession(want);
    EXPECT_TRUE(read(id) == stored);
    EXPECT_TRUE(*store->Export(id) == stored);
  }
  // Read back from the file by a store of its own, and listed.
  auto store = open();
  // A second store has not decoded this session, yet its Export must give the same bytes, and
  // ListInfo must count all 4000 messages.
  EXPECT_TRUE(*store->Export(id) == stored);
  auto rows = store->ListInfo();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MessageCount, 4000u);
}

TEST_F(StoreTest, ConcurrentChangesAreAllKept) {
  auto store = open();
  std::string id = (*store->Create("coder", "m", "p"))->ID;
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<bool> stop{false};
  // Runs until the writers finish, checking snapshots taken while they write.
  std::thread reader([&] {
    while (!stop) {
      {
        auto s = store->Get(id);
        size_t n = (*s)->Messages.size();
        // A snapshot is consistent: its summary matches its messages.
        EXPECT_EQ((*s)->Summary->TokensIn, static_cast<int64_t>(n));
        for (const Message& m : (*s)->Messages) EXPECT_FALSE(m.Content.empty());
      }
      // Let go, then a pause with no call to the store: a writer that now
      // changes the session in place is ordered after the reads above only
      // by the release of the snapshot, which ThreadSanitizer checks.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      (void)store->List();
    }
  });
  // 8 threads each add 10 messages and 10 tool calls to the same session, so all 80 of each must
  // survive the concurrent writes.
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = store->AddMessage(id, Message{.Role = session::Role::kUser,
                                                .Content = fmt::format("{}-{}", t, i),
                                                .TokensIn = 1});
        EXPECT_TRUE(st) << st.error().What();
        store->IncrementToolCalls(id);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  auto s = *store->Get(id);
  EXPECT_EQ(s->Messages.size(), size_t{kThreads * kEach});
  EXPECT_EQ(s->Summary->TokensIn, kThreads * kEach);
  EXPECT_EQ(s->Summary->ToolCalls, kThreads * kEach);
  // Each save writes the whole session, so a reopened store finding 80 messages shows that the
  // last write held them all.
  auto reopened = open();
  EXPECT_EQ((*reopened->Get(id))->Messages.size(), size_t{kThreads * kEach});
}

// A store opened on files it has not decoded yet: readers that find what
// they read in memory, readers that decode it first (on several threads),
// and writers, all at once; each sees every session whole.
TEST_F(StoreTest, ReadersThatDecodeRunBesideWriters) {
  // Sessions are planted as files, so each round's store starts with none decoded. The last one
  // lives in "other.json" and is never written by the writers.
  constexpr int kSessions = 200, kWrites = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    Session s{.ID = fmt::format("{:08x}", 0x10000000 + i),
              .Title = "t",
              .UpdatedAt = Time::FromUnix(1700000000 + i, 0),
              .Messages = {Message{.ID = "m0", .Role = session::Role::kUser, .Content = "hi"}},
              .Status = StatusType::kIdle};
    // One file named unlike the identifier it holds (no writer's: a write
    // would make a second file, which loses to this one at the next open).
    write(i == kSessions - 1 ? "other.json" : s.ID + ".json", *MarshalSession(s));
    ids.push_back(s.ID);
  }
  // Every round opens a new store on the same files, which by then hold the previous rounds'
  // messages.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto store = open();
    ASSERT_TRUE(store);
    // Five readers and two writers arrive before any starts, so they run at the same time.
    std::latch start(7);
    std::atomic<int> writersLeft{2};
    // Each reader runs its read at least once, then repeats it until both writers are done.
    auto reading = [&](const std::function<void()>& read) {
      return std::thread([&, read] {
        start.arrive_and_wait();
        do {
          read();
        } while (writersLeft > 0);
      });
    };
    std::vector<std::thread> threads;
    threads.push_back(reading([&] { EXPECT_EQ(store->List().size(), size_t{kSessions}); }));
    threads.push_back(reading([&] { EXPECT_EQ(store->ListInfo().size(), size_t{kSessions}); }));
    threads.push_back(reading([&] {
      size_t walked = 0;
      EXPECT_TRUE(store->ForEachSession([&](const Session& s) -> nimbo::Status {
        EXPECT_FALSE(s.Messages.empty());
        ++walked;
        return Ok();
      }));
      EXPECT_EQ(walked, size_t{kSessions});
    }));
    // Two that look sessions up, from either end.
    for (int from : {0, kSessions - 1}) {
      threads.push_back(reading([&, from] {
        for (int k = 0; k < kSessions; k += 3) {
          // The walk from 0 visits ids 0, 3, ..., 198, and the one from 199 visits 199, 196, ...,
          // 1, so the file named unlike its identifier is looked up first.
          const std::string& id = ids[from == 0 ? k : from - k];
          auto s = store->Get(id);
          ASSERT_TRUE(s) << id;
          EXPECT_FALSE((*s)->Messages.empty());
          EXPECT_TRUE(store->Export(id));
        }
      }));
    }
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < kWrites; ++i) {
          // Writer 0 takes ids 0, 26, ..., 130 and writer 1 takes 1, 27, ..., 131. Each appends
          // one message per round, so after round r they hold r + 2 messages.
          auto st = store->AddMessage(ids[w + 26 * i],
                                      Message{.Role = session::Role::kUser, .Content = "more"});
          EXPECT_TRUE(st) << st.error().What();
        }
        --writersLeft;
      });
    }
    for (std::thread& t : threads) t.join();
    for (int w = 0; w < 2; ++w) {
      for (int i = 0; i < kWrites; ++i) {
        auto s = store->Get(ids[w + 26 * i]);
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->Messages.size(), static_cast<size_t>(round + 2));
      }
    }
  }
}

TEST_F(StoreTest, CrashBetweenTempFileAndRenameLeavesOldFile) {
  std::string id;
  std::string before;
  {
    auto store = open();
    id = (*store->Create("coder", "m", "p"))->ID;
    ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "safe"}));
    before = read(id);
  }
  // What a write cut short leaves: a partial temporary file beside the old one.
  write("." + id + ".json.tmp-0badc0ffee", before.substr(0, before.size() / 2));
  // The partial temporary file is fresh, and the store ignores it: one session is listed, its
  // content is "safe", and the real file is unchanged.
  auto store = open();
  auto s = store->Get(id);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Messages.at(0).Content, "safe");
  EXPECT_EQ(store->List().size(), 1u);
  EXPECT_EQ(read(id), before);
}

TEST_F(StoreTest, KilledWriterNeverLosesTheSession) {
  // A large session, so that every rewrite takes long enough to be cut.
  const std::string big(256 << 10, 'z');
  // A session of about 256 KiB is written once before the children start.
  std::string id;
  {
    auto store = open();
    id = (*store->Create("coder", "m", "p"))->ID;
    ASSERT_TRUE(store->AddMessage(id, Message{.Role = session::Role::kUser, .Content = big}));
  }
  for (int round = 0; round < 10; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child rewrites the whole session forever by flipping its status. It leaves with _exit,
    // so the test framework's teardown runs only in the parent.
    if (pid == 0) {
      auto s = NewStore(dir_);
      if (!s) ::_exit(2);
      for (bool busy = true;; busy = !busy)
        (void)(*s)->UpdateStatus(id, busy ? StatusType::kBusy : StatusType::kIdle);
    }
    // The kill comes 1000 µs later in round 0 and 700 µs later in each further round, so the child
    // is cut at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + 700 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Each round a new store must still find the one message whole, wherever the kill landed.
    auto store = open();
    auto s = store->Get(id);
    ASSERT_TRUE(s) << "round " << round << ": session lost";
    ASSERT_EQ((*s)->Messages.size(), 1u);
    EXPECT_TRUE((*s)->Messages[0].Content == big);
  }
}

// A session left "busy" by a process that is gone reads "idle" in a later
// store, found at the open, listed or looked up; one held by a process that
// still runs stays "busy". A holder is the pid with the process's start and
// boot, so a pid handed to another process since does not count. The file
// keeps what it says until the session is next written.
TEST_F(StoreTest, ABusyStatusWhoseHolderIsGoneReadsIdle) {
  const platform::ProcessIdentity& self = platform::SelfIdentity();
  ASSERT_GT(self.start, 0) << "needs /proc";
  // pid_max is read from /proc, falling back to 4194304 when unreadable; one above it is a pid no
  // process can have.
  const int64_t pidMax =
      std::stoll(platform::ReadFile("/proc/sys/kernel/pid_max").value_or("4194304"));
  struct Case {
    const char* name;
    std::optional<StatusHolder> holder;
    StatusType want;
  };
  const std::vector<Case> cases = {
      {"this process", StatusHolder{self.pid, self.start, self.boot}, StatusType::kBusy},
      {"a pid no process can have", StatusHolder{pidMax + 1, self.start, self.boot},
       StatusType::kIdle},
      {"our pid, another start", StatusHolder{self.pid, self.start + 1, self.boot},
       StatusType::kIdle},
      {"our pid, another boot", StatusHolder{self.pid, self.start, "another-boot"},
       StatusType::kIdle},
      // Nothing says who held it: kept as stored, as Import keeps it.
      {"no holder (an older version's file)", std::nullopt, StatusType::kBusy},
  };
  std::vector<std::string> ids;
  {
    auto store = open();
    // Each case's file is written by hand with "busy", its holder and one message, replacing what
    // Create wrote.
    for (const Case& c : cases) {
      Session sess = **store->Create("coder", "m", "p");
      sess.Status = StatusType::kBusy;
      sess.Holder = c.holder;
      sess.Messages.push_back(
          Message{.ID = "aaaaaaaa", .Role = session::Role::kUser, .Content = "cut short"});
      write(sess.ID + ".json", *MarshalSession(sess));
      ids.push_back(sess.ID);
    }
  }
  // Settling happens on reading and changes only the record in memory: List and Get give each
  // case's status, and a holder is kept only when the session stays busy and had one.
  auto store = open();
  std::map<std::string, platform::Kind<StatusType>> listed;
  for (const SessionPtr& sp : store->List()) listed[sp->ID] = sp->Status;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(listed[ids[i]], cases[i].want);
    auto sess = store->Get(ids[i]);
    ASSERT_TRUE(sess);
    EXPECT_EQ((*sess)->Status, cases[i].want);
    EXPECT_EQ((*sess)->Holder.has_value(), cases[i].want == StatusType::kBusy && cases[i].holder);
    ASSERT_EQ((*sess)->Messages.size(), 1u);
    EXPECT_EQ((*sess)->Messages[0].Content, "cut short");
    // Every file still says "busy", because reading never rewrites a file.
    EXPECT_THAT(read(ids[i]), HasSubstr("\"status\": \"busy\""));
  }
  // A session found by a look-up alone, not a listing, is settled too.
  auto again = open();
  // A new store looked up with Get before any listing settles ids[1] too.
  EXPECT_EQ((*again->Get(ids[1]))->Status, StatusType::kIdle);
  // Written back idle, without a holder.
  ASSERT_TRUE(again->AddMessage(ids[1], Message{.Role = session::Role::kUser}));
  // The next write stores "idle" and no "holder" key.
  EXPECT_THAT(read(ids[1]), HasSubstr("\"status\": \"idle\""));
  EXPECT_THAT(read(ids[1]), Not(HasSubstr("\"holder\"")));
}

// A process that marks a session busy in the middle of its turn and is
// killed: while it runs another store sees the session busy, once it has
// gone the session reads idle, with the prompt it had stored.
TEST_F(StoreTest, ASessionLeftBusyByAKilledProcessReadsIdle) {
  std::string id;
  {
    auto store = open();
    id = (*store->Create("coder", "m", "p"))->ID;
  }
  // The pipe lets the parent wait until the child has stored its prompt and marked the session
  // busy.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = NewStore(dir_);
    if (!s) ::_exit(2);
    // The turn is begun before the prompt is stored, and MarkBusy follows. The child then pauses
    // forever, alive and holding its turn, until it is killed.
    Result<Turn> turn = (*s)->Turns().Begin(Context::Background(), id);
    if (!turn ||
        !(*s)->AddMessage(id, Message{.Role = session::Role::kUser, .Content = "the prompt"})) {
      ::_exit(3);
    }
    turn->MarkBusy();
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // While the child lives, a separate store reads the session as busy.
  EXPECT_EQ((*open()->Get(id))->Status, StatusType::kBusy);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // After the kill, both a listing and a look-up in new stores read idle, the stored prompt kept.
  auto store = open();
  std::vector<SessionPtr> all = store->List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Status, StatusType::kIdle);
  auto s = open()->Get(id);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Status, StatusType::kIdle);
  ASSERT_EQ((*s)->Messages.size(), 1u);
  EXPECT_EQ((*s)->Messages[0].Content, "the prompt");
  // This store's StatusManager does not report the session as busy either.
  EXPECT_FALSE(store->StatusManager().IsBusy(id));
}

}  // namespace
}  // namespace nimbo::session
