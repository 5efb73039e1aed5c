/*
 * Runs session revert, unrevert and cleanup against a real snapshot of a temporary work tree, then
 * checks the store's titles, markers, cost and statistics. ScriptedProvider plays the model from a
 * queue of replies, and RevertTest's Turn builds a fresh engine over the shared store and tool
 * registry for each turn, so each scripted write reaches disk through the write tool. The revert
 * tests build state through Turn or AddMessage, call Revert, Unrevert, SetRevert or CleanupRevert
 * in turn, and compare files, the session's revert marker and the raw session file.
 * StoreFiguresTest uses a bare store with no engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/provider.h"
#include "internal/session/session.h"
#include "internal/snapshot/snapshot.h"
#include "internal/tool/tool.h"
#include "internal/tool/write.h"

namespace nimbo::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace path = platform::path;

// Plays a model that answers each request with the next scripted reply.
class ScriptedProvider : public provider::Provider {
 public:
  // The deque's order is the order of the answers; it is taken by value and moved in.
  explicit ScriptedProvider(std::deque<provider::MessageResponse> replies)
      : replies_(std::move(replies)) {}

  // Pops one reply per request; once the queue is empty every further request fails, so a turn
  // that calls the model more often than scripted ends in an error, which Turn reports.
  Result<provider::MessageResponse> CreateMessage(const Context&,
                                                  const provider::MessageRequest&) override {
    if (replies_.empty()) return Fail("no scripted reply left");
    provider::MessageResponse r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  std::vector<std::string> Models() const override { return {"m"}; }
  // Matches the provider named in Turn's config and in every Create call here.
  std::string Name() const override { return "anthropic"; }
  // Always fails, so only CreateMessage can hand out a scripted reply.
  nimbo::Status StreamMessage(const Context&, const provider::MessageRequest&,
                              const provider::StreamCallback&) override {
    return Fail("not streamed here");
  }

 private:
  std::deque<provider::MessageResponse> replies_;
};

// A single tool_use block calling "write" with the path and content as JSON input, a tool-use stop
// reason and fixed token counts; Turn gives each call a distinct id.
provider::MessageResponse writeCall(const std::string& id, const std::string& file,
                                    const std::string& content) {
  return {.Content = {{.Type = provider::BlockType::kToolUse,
                       .ID = id,
                       .Name = "write",
                       .Input = platform::Json{{"path", file}, {"content", content}}}},
          .StopReason = provider::StopReason::kToolUse,
          .Usage = {.InputTokens = 10, .OutputTokens = 5}};
}

// The closing reply: text "done" and an end-turn stop, whose text shows as the last message's
// content after cleanup.
provider::MessageResponse finished() {
  return {.Content = {{.Type = provider::BlockType::kText, .Text = "done"}},
          .StopReason = provider::StopReason::kEndTurn,
          .Usage = {.InputTokens = 20, .OutputTokens = 3}};
}

class ScopedCwd {
 public:
  // Takes the directory to return to from config::GetProjectDir and changes into `dir`; a failed
  // chdir is recorded without stopping construction.
  explicit ScopedCwd(const std::string& dir) : old_(config::GetProjectDir()) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // The result is dropped: a destructor has no way to report it.
  ~ScopedCwd() { (void)chdir(old_.c_str()); }

 private:
  std::string old_;
};

// A project directory as the process's working directory, a home with the
// private snapshot directory, and a store beside them.
class RevertTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: home_ and work_ exist before homeEnv_ and cwd_ use
  // their paths, and snap_ comes after both, so its directory is joined while HOME and the working
  // directory are already changed. Teardown runs in reverse, so the old working directory is
  // restored before work_ is deleted.
  RevertTest()
      : homeEnv_("HOME", home_.path().c_str()),
        cwd_(work_.path()),
        snap_(
            snapshot::NewSnapshot(path::Join({config::GetConfigDir(), "snapshot"}), work_.path())) {
    auto s = session::NewStore(sessions_.path());
    EXPECT_TRUE(s.has_value());
    store_ = std::move(*s);
    // The write tool is the only one registered, which is all the scripted replies call.
    registry_.Register(tool::WriteTool());
  }

  // Runs one turn whose model writes each (file, content) in its own step.
  void Turn(const std::string& sessionID, const std::string& prompt,
            const std::vector<std::pair<std::string, std::string>>& writes) {
    std::deque<provider::MessageResponse> replies;
    // Ids are "call", the index and the prompt, e.g. "call0first", "call0second", "call1second",
    // so no two calls of one session share an id.
    for (size_t i = 0; i < writes.size(); ++i) {
      replies.push_back(
          writeCall("call" + std::to_string(i) + prompt, writes[i].first, writes[i].second));
    }
    // After the writes comes the closing reply; a talk-only turn gets only that.
    replies.push_back(finished());
    // Snapshots on; HasSnapshot is asserted before the run so a missing snapshot shows here and
    // not later in the revert checks.
    config::Config cfg{.provider = "anthropic", .max_tokens = 1024, .snapshot = true};
    SharedConfig settings(cfg);
    auto engine = BuildEngine(*store_, settings,
                              {.client = std::make_shared<ScriptedProvider>(replies),
                               .agent_record = agent::GetAgent("coder", nullptr),
                               .registry = &registry_})
                      .value();
    ASSERT_TRUE(engine->HasSnapshot());
    auto st = engine->Run(Context::Background(), sessionID, prompt);
    // An ASSERT here returns only from Turn; the calling test goes on to its own checks, which
    // then fail too.
    ASSERT_TRUE(st.has_value()) << st.error().What();
  }

  session::SessionPtr Get(const std::string& id) {
    auto s = store_->Get(id);
    EXPECT_TRUE(s.has_value());
    // A missing session gives null after the failed expectation.
    return s.value_or(nullptr);
  }
  std::string FileOnDisk(const std::string& id) {
    // The raw JSON file "<id>.json" in the store directory, or "" if unreadable; comparing it
    // before and after shows whether a call wrote anything.
    return platform::ReadFile(path::Join({sessions_.path(), id + ".json"})).value_or("");
  }
  std::string W(std::string_view rel) const { return work_.Join(rel); }
  bool Exists(std::string_view rel) const { return platform::Exists(W(rel)); }

  // The identifier of the first message with role "user" and this content.
  static std::string PromptID(const session::Session& s, const std::string& content) {
    for (const session::Message& m : s.Messages) {
      if (m.Role == session::Role::kUser && m.Content == content) return m.ID;
    }
    // Empty when no such prompt is left, which the cleanup test uses to show a prompt is gone.
    return "";
  }

  testing::TempDir home_;
  testing::TempDir work_;
  testing::TempDir sessions_;
  testing::ScopedEnv homeEnv_;
  ScopedCwd cwd_;
  // The snapshot given to every Revert and Unrevert call here, joined from the config directory
  // and tracking work_.
  snapshot::Snapshot snap_;
  std::unique_ptr<session::Store> store_;
  tool::Registry registry_;
};

// Turn one sets a.txt from v0 to v1; turn two sets v1 to v2 and creates b.txt, so each revert
// target is a distinct file state.
TEST_F(RevertTest, RevertUnrevertAndCleanupOnAnEngineSession) {
  work_.Write("a.txt", "v0\n");
  work_.Write("keep.txt", "untouched\n");
  auto created = store_->Create("coder", "m", "anthropic");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)->ID;

  Turn(id, "first", {{"a.txt", "v1\n"}});
  Turn(id, "second", {{"a.txt", "v2\n"}, {"b.txt", "new\n"}});
  ASSERT_EQ(work_.Read("a.txt"), "v2\n");
  session::SessionPtr before = Get(id);
  const size_t messageCount = before->Messages.size();
  const std::string firstID = PromptID(*before, "first");
  const std::string secondID = PromptID(*before, "second");
  ASSERT_FALSE(firstID.empty());
  ASSERT_FALSE(secondID.empty());

  // Reverting from the second prompt undoes only the second turn.
  ASSERT_TRUE(store_->Revert(id, secondID, &snap_));
  EXPECT_EQ(work_.Read("a.txt"), "v1\n");
  EXPECT_FALSE(Exists("b.txt"));
  EXPECT_EQ(work_.Read("keep.txt"), "untouched\n");
  session::SessionPtr reverted = Get(id);
  ASSERT_TRUE(reverted->Revert.has_value());
  EXPECT_EQ(reverted->Revert->MessageID, secondID);
  // The undo state is a 40-character hash; the diff runs from the files before the revert (v2) to
  // after (v1).
  EXPECT_EQ(reverted->Revert->Snapshot.size(), 40u);
  EXPECT_THAT(reverted->Revert->Diff, HasSubstr("-v2"));
  EXPECT_THAT(reverted->Revert->Diff, HasSubstr("+v1"));
  // Revert keeps every message; only CleanupRevert drops any.
  EXPECT_EQ(reverted->Messages.size(), messageCount);
  // The marker is written to the session file at once, not only held in memory.
  EXPECT_THAT(FileOnDisk(id), HasSubstr("\"revert\""));

  // A second revert reaches further back but keeps the first undo state.
  ASSERT_TRUE(store_->Revert(id, firstID, &snap_));
  EXPECT_EQ(work_.Read("a.txt"), "v0\n");
  // The undo state is taken only by the first revert, so Unrevert returns to the files before any
  // revert.
  EXPECT_EQ(Get(id)->Revert->Snapshot, reverted->Revert->Snapshot);
  EXPECT_EQ(Get(id)->Revert->MessageID, firstID);

  // Unrevert brings back the files as they were before the first revert.
  ASSERT_TRUE(store_->Unrevert(id, &snap_));
  EXPECT_EQ(work_.Read("a.txt"), "v2\n");
  // b.txt, deleted by the revert, comes back too.
  EXPECT_EQ(work_.Read("b.txt"), "new\n");
  EXPECT_FALSE(Get(id)->Revert.has_value());
  EXPECT_EQ(Get(id)->Messages.size(), messageCount);

  // Revert again and make it final: the messages from the second prompt on
  // go, the files stay reverted.
  ASSERT_TRUE(store_->Revert(id, secondID, &snap_));
  ASSERT_TRUE(store_->CleanupRevert(id));
  EXPECT_EQ(work_.Read("a.txt"), "v1\n");
  EXPECT_FALSE(Exists("b.txt"));
  session::SessionPtr after = Get(id);
  EXPECT_FALSE(after->Revert.has_value());
  EXPECT_EQ(PromptID(*after, "second"), "");
  EXPECT_EQ(after->Messages.back().Content, "done");
  // The kept count equals the index of the second prompt in the old list: every message before it
  // stays, it and all after go.
  EXPECT_EQ(after->Messages.size(),
            static_cast<size_t>(
                std::find_if(before->Messages.begin(), before->Messages.end(),
                             [&](const session::Message& m) { return m.ID == secondID; }) -
                before->Messages.begin()));
  // The file on disk holds the shortened list too.
  auto reopened = session::NewStore(sessions_.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*(*reopened)->Get(id))->Messages.size(), after->Messages.size());
}

TEST_F(RevertTest, RevertAfterTheLastChangeRecordsAMarkerAndRevertsNothing) {
  work_.Write("a.txt", "v0\n");
  auto created = store_->Create("coder", "m", "anthropic");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)->ID;
  Turn(id, "first", {{"a.txt", "v1\n"}});
  Turn(id, "talk only", {});

  // No write follows the "talk only" prompt, so no file differs from the current state: a marker
  // is still recorded, with an empty diff, and a.txt keeps v1.
  ASSERT_TRUE(store_->Revert(id, PromptID(*Get(id), "talk only"), &snap_));
  EXPECT_EQ(work_.Read("a.txt"), "v1\n");
  ASSERT_TRUE(Get(id)->Revert.has_value());
  EXPECT_EQ(Get(id)->Revert->Diff, "");
}

TEST_F(RevertTest, UnknownSessionOrMessageChangesNothing) {
  auto created = store_->Create("coder", "m", "anthropic");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)->ID;
  ASSERT_TRUE(store_->AddMessage(id, {.ID = "m1", .Role = session::Role::kUser, .Content = "hi"}));
  const std::string onDisk = FileOnDisk(id);

  struct Case {
    std::string name;
    nimbo::Status got;
    std::string want;
  };
  // All calls run before any is checked, so the on-disk comparison below covers every one of them.
  std::vector<Case> cases;
  cases.push_back(
      {"revert message", store_->Revert(id, "nope", &snap_), "message not found: nope"});
  cases.push_back(
      {"revert", store_->Revert("00000000", "m1", &snap_), "session not found: 00000000"});
  cases.push_back(
      {"unrevert", store_->Unrevert("00000000", &snap_), "session not found: 00000000"});
  cases.push_back({"cleanup", store_->CleanupRevert("00000000"), "session not found: 00000000"});
  cases.push_back({"title", store_->UpdateTitle("00000000", "x"), "session not found: 00000000"});
  cases.push_back(
      {"model", store_->UpdateModel("00000000", "p", "m"), "session not found: 00000000"});
  cases.push_back(
      {"set", store_->SetRevert("00000000", session::RevertInfo{}), "session not found: 00000000"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().What(), c.want) << c.name;
    // Every unknown-session or unknown-message failure carries the not-found code besides its
    // text.
    EXPECT_EQ(c.got.error().Code(), ErrorCode::kNotFound) << c.name;
  }
  // None of the failed calls rewrote the real session's file.
  EXPECT_EQ(FileOnDisk(id), onDisk);
  // Cost gives only an empty result, while stats give the same not-found error as the others.
  EXPECT_FALSE(store_->GetSessionCost("00000000").has_value());
  EXPECT_EQ(store_->GetSessionStats("zz").error().What(), "session not found: zz");
  EXPECT_TRUE(store_->GetSessionStats("zz").error().Is(ErrorCode::kNotFound));
}

TEST_F(RevertTest, UnrevertAndCleanupWithoutMarkerWriteNothing) {
  auto created = store_->Create("coder", "m", "anthropic");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)->ID;
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kUser, .Content = "hi"}));
  const platform::Time updated = Get(id)->UpdatedAt;
  const std::string onDisk = FileOnDisk(id);

  // With no marker both calls succeed yet change nothing: UpdatedAt, the file and the single
  // message stay as they were.
  EXPECT_TRUE(store_->Unrevert(id, &snap_));
  EXPECT_TRUE(store_->CleanupRevert(id));
  EXPECT_EQ(Get(id)->UpdatedAt, updated);
  EXPECT_EQ(FileOnDisk(id), onDisk);
  EXPECT_EQ(Get(id)->Messages.size(), 1u);
}

TEST_F(RevertTest, ImportedSessionCannotReachOutsideTheWorkTree) {
  // A victim file outside the project and one inside it that a step created.
  testing::TempDir outside;
  outside.Write(".ssh/id_ed25519", "secret key\n");
  const std::string victim = outside.Join(".ssh/id_ed25519");
  const std::string dropped = outside.Join("diff-output");
  // Tracked before made.txt is written, so the recorded state holds no such file.
  const std::string state = snap_.Track().value_or("");  // an empty tree: nothing existed
  ASSERT_EQ(state.size(), 40u);
  work_.Write("made.txt", "by a step\n");

  // A patch naming a file outside the work tree, one inside it and one climbing out with "..":
  // only the middle one lies in the tree.
  platform::Json patch = {{"type", "patch"},
                          {"patch_hash", state},
                          {"patch_files", {victim, W("made.txt"), W("../escape.txt")}}};
  // A hash that starts with "--" and would read as a command option naming an output file.
  platform::Json optionHash = {
      {"type", "patch"}, {"patch_hash", "--output=" + dropped}, {"patch_files", {W("made.txt")}}};
  platform::Json data = {
      {"id", "ffffffff"},
      {"title", "hostile"},
      {"created_at", "2024-01-01T00:00:00Z"},
      {"updated_at", "2024-01-01T00:00:00Z"},
      {"messages",
       {{{"id", "m1"}, {"role", "user"}, {"content", "x"}, {"created_at", "2024-01-01T00:00:00Z"}},
        {{"id", "m2"},
         {"role", "system"},
         {"content", ""},
         {"parts", {optionHash, patch}},
         {"created_at", "2024-01-01T00:00:00Z"}}}},
      {"revert", {{"message_id", "m1"}, {"snapshot", "--output=" + dropped}}}};
  auto imported = store_->Import(data.dump());
  ASSERT_TRUE(imported.has_value()) << imported.error().What();
  const std::string id = (*imported)->ID;

  // Revert succeeds, yet the outside file is untouched and no file named by the option appears.
  ASSERT_TRUE(store_->Revert(id, "m1", &snap_));
  EXPECT_EQ(outside.Read(".ssh/id_ed25519"), "secret key\n");
  EXPECT_FALSE(platform::Exists(dropped));
  // The path inside the work tree was still put back (deleted: it did not
  // exist in the state), and the unusable undo state was replaced.
  EXPECT_FALSE(Exists("made.txt"));
  ASSERT_TRUE(Get(id)->Revert.has_value());
  EXPECT_EQ(Get(id)->Revert->Snapshot.size(), 40u);

  // A marker whose state is not a hash is never handed to git.
  ASSERT_TRUE(store_->SetRevert(
      id, session::RevertInfo{.MessageID = "m1", .Snapshot = "--output=" + dropped}));
  // Unrevert fails with the restore error and leaves the marker set.
  nimbo::Status st = store_->Unrevert(id, &snap_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), HasSubstr("failed to restore snapshot: "));
  EXPECT_FALSE(platform::Exists(dropped));
  EXPECT_TRUE(Get(id)->Revert.has_value());
}

TEST_F(RevertTest, FailuresToPutFilesBackAreReportedAndKeepTheUndoState) {
  work_.Write("a.txt", "now\n");
  const std::string missing(40, '1');  // the form of a hash, but no such object
  auto created = store_->Create("coder", "m", "anthropic");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)->ID;
  ASSERT_TRUE(store_->AddMessage(id, {.ID = "m1", .Role = session::Role::kUser, .Content = "x"}));
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kSystem,
                                      .Parts = {{.Type = session::PartType::kPatch,
                                                 .PatchHash = missing,
                                                 .PatchFiles = {W("a.txt")}}}}));
  const std::string onDisk = FileOnDisk(id);

  // The snapshot cannot tell whether the state held the file: it is left
  // alone and the failure, naming it, is returned. The marker with the
  // state before the revert is recorded all the same, so that whatever a
  // revert did change can be brought back.
  auto st = store_->Revert(id, "m1", &snap_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), HasSubstr("failed to revert " + W("a.txt")));
  EXPECT_EQ(work_.Read("a.txt"), "now\n");
  ASSERT_TRUE(Get(id)->Revert.has_value());
  EXPECT_EQ(Get(id)->Revert->Snapshot.size(), 40u);
  EXPECT_NE(FileOnDisk(id), onDisk);
  // Unrevert from that recorded state succeeds and a.txt still reads "now", as nothing was
  // changed.
  ASSERT_TRUE(store_->Unrevert(id, &snap_));
  EXPECT_EQ(work_.Read("a.txt"), "now\n");

  // Restoring a state that does not exist keeps the marker.
  ASSERT_TRUE(store_->SetRevert(id, session::RevertInfo{.MessageID = "m1", .Snapshot = missing}));
  st = store_->Unrevert(id, &snap_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), HasSubstr("failed to restore snapshot: restore failed"));
  EXPECT_EQ(Get(id)->Revert->Snapshot, missing);
  // The failed restore leaves a.txt as it was.
  EXPECT_EQ(work_.Read("a.txt"), "now\n");
}

TEST_F(RevertTest, WithoutSnapshotOnlyTheMarkerChanges) {
  work_.Write("a.txt", "now\n");
  auto created = store_->Create("coder", "m", "anthropic");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)->ID;
  ASSERT_TRUE(store_->AddMessage(id, {.ID = "m1", .Role = session::Role::kUser, .Content = "x"}));
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kSystem,
                                      .Parts = {{.Type = session::PartType::kPatch,
                                                 .PatchHash = std::string(40, 'a'),
                                                 .PatchFiles = {W("a.txt")}}}}));
  // With a null snapshot Revert touches no file: the marker holds only the message id, with empty
  // state and diff.
  ASSERT_TRUE(store_->Revert(id, "m1", nullptr));
  ASSERT_TRUE(Get(id)->Revert.has_value());
  EXPECT_EQ(Get(id)->Revert->MessageID, "m1");
  EXPECT_EQ(Get(id)->Revert->Snapshot, "");
  EXPECT_EQ(Get(id)->Revert->Diff, "");
  EXPECT_EQ(work_.Read("a.txt"), "now\n");
  ASSERT_TRUE(store_->CleanupRevert(id));
  // m1 was the first message, so cleaning up from it leaves none.
  EXPECT_TRUE(Get(id)->Messages.empty());
}

// ---- Title, marker, latest, cost and statistics ----

class StoreFiguresTest : public ::testing::Test {
 protected:
  // A bare store in a temporary directory, without engine, snapshot or changed working directory.
  StoreFiguresTest() {
    auto s = session::NewStore(dir_.path());
    EXPECT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  std::string NewSession() {
    auto s = store_->Create("coder", "m", "anthropic");
    EXPECT_TRUE(s.has_value());
    return s ? (*s)->ID : "";
  }
  testing::TempDir dir_;
  std::unique_ptr<session::Store> store_;
};

TEST_F(StoreFiguresTest, TitleAndMarkerUpdatesAreWritten) {
  const std::string id = NewSession();
  const platform::Time created = (*store_->Get(id))->UpdatedAt;
  ASSERT_TRUE(store_->UpdateTitle(id, "Fix the build"));
  ASSERT_TRUE(store_->UpdateModel(id, "gitlab", "gpt-5"));
  ASSERT_TRUE(store_->SetRevert(id, session::RevertInfo{.MessageID = "abc", .Snapshot = "s"}));
  // A second store over the same directory sees every update, so each one was written to disk.
  auto reopened = session::NewStore(dir_.path());
  ASSERT_TRUE(reopened.has_value());
  session::SessionPtr s = *(*reopened)->Get(id);
  EXPECT_EQ(s->Title, "Fix the build");
  EXPECT_EQ(s->Provider, "gitlab");
  EXPECT_EQ(s->Model, "gpt-5");
  ASSERT_TRUE(s->Revert.has_value());
  EXPECT_EQ(s->Revert->MessageID, "abc");
  // Greater or equal, since the clock may not have moved between create and update.
  EXPECT_GE(s->UpdatedAt, created);

  // A null marker clears the one set above.
  ASSERT_TRUE(store_->SetRevert(id, std::nullopt));
  EXPECT_FALSE((*store_->Get(id))->Revert.has_value());
}

TEST_F(StoreFiguresTest, LatestIsTheMostRecentlyUpdated) {
  // An empty store has no latest session and gives null.
  EXPECT_EQ(store_->GetLatest(), nullptr);
  const std::string a = NewSession();
  const std::string b = NewSession();
  // b was created after a, yet after a's title update a is the latest: the order follows updates.
  ASSERT_TRUE(store_->UpdateTitle(a, "touched"));
  ASSERT_NE(store_->GetLatest(), nullptr);
  EXPECT_EQ(store_->GetLatest()->ID, a);
  ASSERT_TRUE(store_->UpdateTitle(b, "touched later"));
  EXPECT_EQ(store_->GetLatest()->ID, b);
}

TEST_F(StoreFiguresTest, CostAndStatsAreComputedFromTheMessages) {
  const std::string empty = NewSession();
  // A session with no messages costs 0 and lists no files at all, not an empty list.
  EXPECT_EQ(store_->GetSessionCost(empty).value_or(-1), 0);
  session::Summary none = *store_->GetSessionStats(empty);
  EXPECT_EQ(none.FileCount, 0);
  EXPECT_FALSE(none.Files.has_value());

  const std::string id = NewSession();
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kUser, .Content = "go"}));
  ASSERT_TRUE(
      store_->AddMessage(id, {.Role = session::Role::kAssistant,
                              .Parts = {{.Type = session::PartType::kToolUse, .ToolName = "write"},
                                        {.Type = session::PartType::kToolUse, .ToolName = "edit"}},
                              .TokensIn = 100,
                              .TokensOut = 20,
                              .Cost = 0.25}));
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kSystem,
                                      .Parts = {{.Type = session::PartType::kPatch,
                                                 .PatchHash = "h1",
                                                 .PatchFiles = {"/p/a.txt", "/p/b.txt"}}}}));
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kAssistant,
                                      .Parts = {{.Type = session::PartType::kToolUse}},
                                      .TokensIn = 50,
                                      .TokensOut = 5,
                                      .Cost = 0.5}));
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kSystem,
                                      .Parts = {{.Type = session::PartType::kPatch,
                                                 .PatchHash = "h2",
                                                 .PatchFiles = {"/p/a.txt"}}}}));

  // 0.25 + 0.5 from the two assistant messages.
  EXPECT_DOUBLE_EQ(store_->GetSessionCost(id).value_or(-1), 0.75);
  session::Summary s = *store_->GetSessionStats(id);
  // Tokens sum the same way: 100 + 50 in, 20 + 5 out.
  EXPECT_EQ(s.TokensIn, 150);
  EXPECT_EQ(s.TokensOut, 25);
  EXPECT_DOUBLE_EQ(s.TotalCost, 0.75);
  // Each tool_use part counts, named or not: two in the first reply, one in the second.
  EXPECT_EQ(s.ToolCalls, 3);
  ASSERT_TRUE(s.Files.has_value());
  // Files are the patch parts' paths in message order, duplicates kept, so /p/a.txt appears twice
  // and the count is 3.
  EXPECT_THAT(*s.Files, ElementsAre("/p/a.txt", "/p/b.txt", "/p/a.txt"));
  EXPECT_EQ(s.FileCount, 3);
  // The patch parts hold only a hash and paths, and both line counts stay 0.
  EXPECT_EQ(s.Additions, 0);
  EXPECT_EQ(s.Deletions, 0);
  // Computed, not stored: the stored summary's tool count is untouched.
  EXPECT_EQ((*store_->Get(id))->Summary->ToolCalls, 0);
}

}  // namespace
}  // namespace nimbo::engine
