#include "internal/engine/prompt.h"
#include "internal/engine/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/engine/checks.h"
#include "internal/engine/retry.h"
#include "internal/platform/file.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/faulty_syncer.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/live.h"
#include "internal/snapshot/fixture.h"
#include "internal/tool/state.h"

namespace nimbo::engine {
namespace {

using provider::ContentBlock;
using provider::Json;
using provider::MessageRequest;
using provider::MessageResponse;
using provider::StreamChunk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nimbo::Status;

// One scripted model call.
struct Call {
  std::vector<StreamChunk> chunks;       // the reply as a stream
  std::optional<std::string> error;      // failure text, after the chunks
  bool wait_for_cancel = false;          // after the chunks, until cancelled
  std::chrono::milliseconds delay{0};    // before each chunk
  std::function<void()> during{};        // run once the request is in
  Error::RetryHeaders advice{};          // the failure's word on when to ask again
};

struct ToolUse {
  std::string id;
  std::string name;
  Json input;
};

std::vector<StreamChunk> Head(int64_t in, int64_t out) {
  return {{.Type = provider::ChunkType::kMessageStart,
           .Message = MessageResponse{.ID = "msg_1",
                                      .Model = "m",
                                      .Role = provider::Role::kAssistant,
                                      .Usage = {.InputTokens = in, .OutputTokens = out}}}};
}

Call Text(std::vector<std::string> pieces, int64_t in = 100, int64_t out = 20) {
  Call c{.chunks = Head(in, out)};
  c.chunks.push_back({.Type = provider::ChunkType::kBlockStart,
                      .ContentBlock = ContentBlock{.Type = provider::BlockType::kText}});
  for (auto& p : pieces) {
    c.chunks.push_back({.Type = provider::ChunkType::kBlockDelta,
                        .Delta = provider::Delta{.Type = "text_delta", .Text = p}});
  }
  c.chunks.push_back({.Type = provider::ChunkType::kBlockStop});
  c.chunks.push_back({.Type = provider::ChunkType::kMessageStop});
  return c;
}

Call Tools(std::vector<ToolUse> uses, int64_t in = 100, int64_t out = 20) {
  Call c{.chunks = Head(in, out)};
  for (auto& u : uses) {
    c.chunks.push_back(
        {.Type = provider::ChunkType::kBlockStart,
         .ContentBlock = ContentBlock{
             .Type = provider::BlockType::kToolUse, .ID = u.id, .Name = u.name, .Input = u.input}});
    c.chunks.push_back({.Type = provider::ChunkType::kBlockStop});
  }
  c.chunks.push_back({.Type = provider::ChunkType::kMessageStop});
  return c;
}

Call Failure(std::string text) { return Call{.error = std::move(text)}; }

// A model service that plays a script, one Call per model call, and keeps
// every request. Past the end of the script it answers "done".
class FakeProvider : public provider::Provider {
 public:
  explicit FakeProvider(std::vector<Call> script) : script_(script.begin(), script.end()) {}

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override {
    provider::StreamAssembler a;
    if (auto st = play(ctx, req, a.Callback()); !st) return std::unexpected(st.error());
    MessageResponse r = a.TakeResponse();
    return r;
  }
  std::vector<std::string> Models() const override { return {"m"}; }
  std::string Name() const override { return "fake"; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const provider::StreamCallback& cb) override {
    return play(ctx, req, cb);
  }

  std::vector<MessageRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Plays `script` from the next call on, forgetting the requests so far.
  void Replay(std::vector<Call> script) {
    std::lock_guard lock(mu_);
    script_.assign(script.begin(), script.end());
    requests_.clear();
  }

 private:
  Status play(const Context& ctx, const MessageRequest& req, const provider::StreamCallback& cb) {
    Call call;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (script_.empty()) {
        call = Text({"done"});
      } else {
        call = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (call.during) call.during();
    for (const StreamChunk& c : call.chunks) {
      if (call.delay.count() > 0) ctx.WaitFor(call.delay);
      if (ctx.Done()) return Fail(*ctx.Err());
      (void)cb(c);
    }
    if (call.wait_for_cancel) {
      ctx.WaitFor(std::chrono::seconds(10));
      // A client's report of the cancellation may say more than the bare
      // cancellation (the call's error text then).
      if (ctx.Done()) return Fail(call.error ? Error(*call.error) : *ctx.Err());
    }
    if (call.error) return Fail(Error(*call.error).WithRetryAdvice(call.advice));
    return Ok();
  }

  mutable std::mutex mu_;
  std::deque<Call> script_;
  std::vector<MessageRequest> requests_;
};

struct Options {
  bool snapshot = false;
  bool streaming = true;
  bool compaction = false;
  int64_t steps = 0;
  std::vector<agent::PermissionRule> extra_rules{};
};

class PromptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(project_.path());
    home_env_.emplace("HOME", home_.path().c_str());
    const std::string dir = home_.Join("sessions");
    ASSERT_TRUE(platform::MkdirPrivate(dir));
    auto s =
        session::NewStore(dir, {.indexFile = session::DefaultIndexFile(dir), .syncer = &disk_});
    ASSERT_TRUE(s) << s.error().What();
    store_ = std::move(*s);
    tool::RegisterBuiltinTools(registry_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Builds the engine and a session for it.
  void Build(std::vector<Call> script, Options o = {}) {
    config::Config cfg;
    cfg.provider = "anthropic";
    cfg.max_tokens = 1234;
    cfg.streaming = o.streaming;
    cfg.snapshot = o.snapshot;
    cfg.compaction = o.compaction;
    settings_ = std::make_unique<SharedConfig>(cfg);
    agent::Agent a = agent::GetAgent("coder", nullptr);
    a.Steps = o.steps;
    a.Temperature = 0.25;
    a.Permission.insert(a.Permission.end(), o.extra_rules.begin(), o.extra_rules.end());
    fake_ = std::make_shared<FakeProvider>(std::move(script));
    engine_ = BuildEngine(*store_, *settings_,
                          {.client = fake_, .agent_record = a, .registry = &registry_})
                  .value();
    engine_->OnStream([this](StreamEvent ev) {
      events_.push_back(ev);
      if (on_event_) on_event_(events_.back());
    });
    engine_->SetSleeper([this](std::chrono::nanoseconds d, const Context& abort) -> Status {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (abort.Done()) return Fail("aborted");
      return Ok();
    });
    auto s = store_->Create("coder", "claude-test", "anthropic");
    ASSERT_TRUE(s);
    id_ = (*s)->ID;
  }

  Status Run(const std::string& text = "hello") { return engine_->Run(ctx_, id_, text); }

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type);
    return out;
  }
  session::Session Stored() const { return **store_->Get(id_); }
  void ExpectIdle() const {
    EXPECT_EQ(Stored().Status, session::StatusType::kIdle);
    EXPECT_FALSE(store_->StatusManager().IsBusy(id_));
  }

  testing::TempDir home_;
  testing::TempDir project_;
  std::filesystem::path old_cwd_;
  std::optional<testing::ScopedEnv> home_env_;
  testing::FakeClock clock_;  // outlives the store that may read it
  testing::FaultySyncer disk_;  // the store's syncs
  std::unique_ptr<session::Store> store_;
  tool::Registry registry_;
  std::unique_ptr<SharedConfig> settings_;
  std::shared_ptr<FakeProvider> fake_;
  std::unique_ptr<PromptEngine> engine_;
  std::vector<StreamEvent> events_;
  std::function<void(const StreamEvent&)> on_event_;
  std::vector<int64_t> sleeps_;
  Context ctx_;
  std::string id_;
};

TEST_F(PromptEngineTest, TextReplyStreamsAndStoresTheAnswer) {
  Build({Text({"Hel", "lo"})});
  ASSERT_TRUE(Run("say hi"));
  EXPECT_THAT(Types(), ElementsAre("text", "text", "done"));
  EXPECT_EQ(events_[0].Content, "Hel");
  EXPECT_EQ(events_[1].Content, "lo");

  session::Session s = Stored();
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[0].Role, session::Role::kUser);
  EXPECT_EQ(s.Messages[0].Content, "say hi");
  const session::Message& a = s.Messages[1];
  EXPECT_EQ(a.Role, session::Role::kAssistant);
  EXPECT_EQ(a.Content, "Hello");
  EXPECT_EQ(a.TokensIn, 100);
  EXPECT_EQ(a.TokensOut, 20);
  EXPECT_EQ(a.AgentName, "coder");
  EXPECT_EQ(a.FinishReason, session::StopReason::kEndTurn);
  EXPECT_DOUBLE_EQ(
      a.Cost, calculateCost({.InputTokens = 100, .OutputTokens = 20}, "anthropic", "claude-test"));
  ExpectIdle();

  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Model, "claude-test");
  EXPECT_EQ(reqs[0].MaxTokens, 1234);
  EXPECT_DOUBLE_EQ(reqs[0].Temperature, 0.25);
  EXPECT_FALSE(reqs[0].System.empty());
  EXPECT_FALSE(reqs[0].Tools.empty());
  ASSERT_EQ(reqs[0].Messages.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Role, provider::Role::kUser);
}

// An instruction file the prompt leaves out is told of once: not at all
// when the settings' warnings named it at the start (the front ends said
// it then), else as one "error" event in the session's first turn that
// meets it, and not again in later turns.
TEST_F(PromptEngineTest, ARefusedInstructionFileIsToldOnce) {
  home_.Write("secret", "HOME-SECRET");
  ASSERT_EQ(::symlink(home_.Join("secret").c_str(), project_.Join("AGENTS.md").c_str()), 0);
  const std::string wd = platform::WorkingDir();
  const std::string refusal = wd + "/AGENTS.md was not read: it leads out of " + wd + " (to " +
                              *platform::RealPath(home_.Join("secret")) + ")";
  auto errors = [&] {
    std::vector<std::string> out;
    for (const StreamEvent& e : events_) {
      if (e.Type == kEventError) out.push_back(e.Content);
    }
    return out;
  };
  for (const bool said_at_start : {false, true}) {
    SCOPED_TRACE(said_at_start ? "in the settings' warnings" : "new");
    events_.clear();
    Build({Text({"one"}), Text({"two"})});
    if (said_at_start) {
      settings_->Update([&](config::Config& c) { c.warnings.push_back(refusal); });
    }
    ASSERT_TRUE(Run());
    ASSERT_TRUE(Run());
    if (said_at_start) {
      EXPECT_THAT(errors(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(errors(), ElementsAre(refusal));
    }
    for (const auto& req : fake_->Requests()) {
      EXPECT_THAT(req.System, Not(HasSubstr("HOME-SECRET")));
    }
  }
}

// A reply that was not streamed reaches the listener too: its whole text as
// one "text" event, before the step's end, as a stream's pieces would.
TEST_F(PromptEngineTest, WithoutStreamingTheAnswerIsOneTextEvent) {
  for (bool snap : {false, true}) {
    events_.clear();
    Build({Text({"quiet ", "answer"})}, {.snapshot = snap, .streaming = false});
    ASSERT_TRUE(Run());
    if (snap) {
      EXPECT_THAT(Types(), ElementsAre("step_start", "text", "step_end", "done"));
    } else {
      EXPECT_THAT(Types(), ElementsAre("text", "done"));
    }
    EXPECT_EQ(events_[snap ? 1 : 0].Content, "quiet answer");
    EXPECT_EQ(Stored().Messages[1].Content, "quiet answer");
  }
  // A reply of tool calls alone has no text to report.
  events_.clear();
  Build({Tools({{"c1", "ls", Json::object()}})}, {.streaming = false});
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("tool_start", "tool_end", "text", "done"));
  EXPECT_EQ(events_[2].Content, "done");
}

// The limit sent is the lesser of max_tokens and what the model is known to
// take, since services refuse a request that asks for more.
TEST_F(PromptEngineTest, RequestsCarryTheModelsOutputLimit) {
  struct Case {
    std::string model;
    int64_t want;
  };
  const Case cases[] = {
      {"deepseek-chat", 8192},
      {"command-r-plus", 4096},
      {"claude-3-5-haiku-20241022", 8192},
      {"claude-test", 16384},
  };
  for (const Case& c : cases) {
    Build({Text({"ok"})});
    settings_->Update([](config::Config& cfg) { cfg.max_tokens = 16384; });
    ASSERT_TRUE(store_->UpdateModel(id_, "deepseek", c.model));
    ASSERT_TRUE(Run());
    ASSERT_EQ(fake_->Requests().size(), 1u);
    EXPECT_EQ(fake_->Requests()[0].Model, c.model);
    EXPECT_EQ(fake_->Requests()[0].MaxTokens, c.want) << c.model;
  }
}

TEST_F(PromptEngineTest, TextReplyWithSnapshotsBracketsTheStep) {
  Build({Text({"ok"})}, {.snapshot = true});
  ASSERT_TRUE(engine_->HasSnapshot());
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("step_start", "text", "step_end", "done"));
  ASSERT_TRUE(events_[2].Tokens);
  EXPECT_EQ(events_[2].Tokens->Input, 100);
  EXPECT_EQ(events_[2].Tokens->Output, 20);
  EXPECT_GT(events_[2].Cost, 0);
  // Nothing changed on disk: no patch message.
  EXPECT_EQ(Stored().Messages.size(), 2u);
}

// A step that writes a file, reads it back and runs a command, then a text
// answer. With snapshots on the patch message lists the file the tools
// wrote.
TEST_F(PromptEngineTest, TwoStepToolTurn) {
  for (bool snap : {false, true}) {
    SCOPED_TRACE(snap ? "snapshots on" : "snapshots off");
    events_.clear();
    std::filesystem::remove(project_.Join("notes.txt"));
    Build({Tools({{"call_w", "write", {{"path", "notes.txt"}, {"content", "alpha\n"}}},
                  {"call_r", "read", {{"path", "notes.txt"}}},
                  {"call_b", "bash", {{"command", "echo from-shell"}}}}),
           Text({"All done."})},
          {.snapshot = snap});
    ASSERT_TRUE(Run("write notes"));

    std::vector<std::string> want = {"tool_start", "tool_end", "tool_start", "tool_end",
                                     "tool_start", "tool_end", "text",       "done"};
    if (snap) {
      want = {"step_start", "step_end", "tool_start", "tool_end", "tool_start", "tool_end",
              "tool_start", "tool_end", "step_start", "text",     "step_end",   "done"};
    }
    EXPECT_EQ(Types(), want);
    const auto& start = events_[snap ? 2 : 0];
    EXPECT_EQ(start.Content, "Running write...");
    EXPECT_EQ(start.ToolID, "call_w");
    EXPECT_EQ(start.ToolName, "write");
    EXPECT_EQ(project_.Read("notes.txt"), "alpha\n");

    session::Session s = Stored();
    std::vector<session::Role> roles;
    for (const auto& m : s.Messages) roles.push_back(m.Role.value());
    if (snap) {
      EXPECT_THAT(roles,
                  ElementsAre(session::Role::kUser, session::Role::kAssistant, session::Role::kUser,
                              session::Role::kSystem, session::Role::kAssistant));
      const session::Part& patch = s.Messages[3].Parts.at(0);
      EXPECT_EQ(patch.Type, session::PartType::kPatch);
      EXPECT_FALSE(patch.PatchHash.empty());
      EXPECT_FALSE(patch.Snapshot.empty());
      EXPECT_NE(patch.PatchHash, patch.Snapshot);
      EXPECT_THAT(patch.PatchFiles, ElementsAre(HasSubstr("notes.txt")));
    } else {
      EXPECT_THAT(roles, ElementsAre(session::Role::kUser, session::Role::kAssistant,
                                     session::Role::kUser, session::Role::kAssistant));
    }
    const session::Message& calls = s.Messages[1];
    ASSERT_EQ(calls.Parts.size(), 3u);
    EXPECT_EQ(calls.Parts[0].Type, session::PartType::kToolUse);
    EXPECT_EQ(calls.Parts[0].Status, session::CallStatus::kPending);
    EXPECT_EQ(calls.Parts[0].ToolInput["path"], "notes.txt");
    const session::Message& results = s.Messages[2];
    ASSERT_EQ(results.Parts.size(), 3u);
    EXPECT_EQ(results.Parts[0].ToolID, "call_w");
    EXPECT_EQ(results.Parts[1].ToolID, "call_r");
    EXPECT_THAT(results.Parts[1].Content, HasSubstr("alpha"));
    EXPECT_EQ(results.Parts[2].ToolName, "bash");
    EXPECT_THAT(results.Parts[2].Content, HasSubstr("from-shell"));
    EXPECT_FALSE(results.Parts[2].IsError);
    ASSERT_TRUE(s.Summary);
    EXPECT_EQ(s.Summary->ToolCalls, 3);

    // The second request carries the results against their calls.
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_EQ(reqs[1].Messages.size(), 3u);
    const auto& blocks = std::get<std::vector<ContentBlock>>(reqs[1].Messages[2].Content);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].ToolUseID, "call_w");
    EXPECT_EQ(blocks[2].ToolUseID, "call_b");
    ExpectIdle();
  }
}

// Three steps: a write, a command that changes another file, an answer. The
// state after the first step's tools is the one the second step starts
// from, and each patch names only its own step's files; messages and events
// keep their order.
TEST_F(PromptEngineTest, StepsShareTheStateBetweenTheirPatches) {
  project_.Write("seen.txt", "before\n");
  Build({Tools({{"call_w", "write", {{"path", "a.txt"}, {"content", "one\n"}}}}),
         Tools({{"call_b", "bash", {{"command", "echo after > seen.txt"}}}}), Text({"Done."})},
        {.snapshot = true});
  ASSERT_TRUE(Run("three steps"));
  EXPECT_THAT(Types(), ElementsAre("step_start", "step_end", "tool_start", "tool_end", "step_start",
                                   "step_end", "tool_start", "tool_end", "step_start", "text",
                                   "step_end", "done"));
  session::Session s = Stored();
  std::vector<session::Role> roles;
  for (const auto& m : s.Messages) roles.push_back(m.Role.value());
  EXPECT_THAT(roles,
              ElementsAre(session::Role::kUser, session::Role::kAssistant, session::Role::kUser,
                          session::Role::kSystem, session::Role::kAssistant, session::Role::kUser,
                          session::Role::kSystem, session::Role::kAssistant));
  const session::Part& first = s.Messages[3].Parts.at(0);
  const session::Part& second = s.Messages[6].Parts.at(0);
  EXPECT_THAT(first.PatchFiles, ElementsAre(project_.Join("a.txt")));
  EXPECT_THAT(second.PatchFiles, ElementsAre(project_.Join("seen.txt")));
  EXPECT_EQ(second.PatchHash, first.Snapshot);
  for (size_t i = 1; i < s.Messages.size(); ++i) {
    EXPECT_LE(s.Messages[i - 1].CreatedAt.UnixNano(), s.Messages[i].CreatedAt.UnixNano()) << i;
  }

  // Both steps revert to the state before the turn.
  std::vector<snapshot::SnapshotPatch> patches;
  for (const session::Part* p : {&first, &second}) patches.push_back({p->PatchHash, p->PatchFiles});
  snapshot::Snapshot snap =
      snapshot::NewSnapshot(home_.Join(".config/nimbo/snapshot"), project_.path());
  ASSERT_TRUE(snap.Revert(patches));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("a.txt")));
  EXPECT_EQ(project_.Read("seen.txt"), "before\n");
  ExpectIdle();
}

// A file that changes while a request is in flight (the user's editor,
// another program) falls in that step's patch: each step's "before" state
// is taken before its request is sent.
TEST_F(PromptEngineTest, FilesChangedWhileARequestIsInFlightAreInItsStepsPatch) {
  project_.Write("edited.txt", "before the turn\n");
  Call first = Tools({{"call_w", "write", {{"path", "a.txt"}, {"content", "one\n"}}}});
  first.during = [&] { project_.Write("edited.txt", "during the first call\n"); };
  Call second = Text({"Done."});
  second.during = [&] { project_.Write("later.txt", "during the second call\n"); };
  Build({first, second}, {.snapshot = true});
  ASSERT_TRUE(Run("two steps"));
  session::Session s = Stored();
  std::vector<std::vector<std::string>> patches;
  for (const session::Message& m : s.Messages) {
    for (const session::Part& p : m.Parts) {
      if (p.Type == session::PartType::kPatch) patches.push_back(p.PatchFiles);
    }
  }
  EXPECT_THAT(patches, ElementsAre(ElementsAre(project_.Join("a.txt"), project_.Join("edited.txt")),
                                   ElementsAre(project_.Join("later.txt"))));
}

// Where a change lands: one made during a model call, one by a tool, and
// one the watch of the work tree cannot vouch for (the ignore rules
// changed, so git looks at the whole tree) each fall in the patch of the
// step they happened in.
TEST_F(PromptEngineTest, EachChangeLandsInThePatchOfItsStep) {
  project_.Write(".gitignore", "*.log\n");
  project_.Write("kept.log", "ignored until the rules change\n");
  project_.Write("edited.txt", "before\n");
  Call first = Tools({{"call_w", "write", {{"path", "tool.txt"}, {"content", "by a tool\n"}}}});
  first.during = [&] { project_.Write("edited.txt", "during the call\n"); };
  Call second = Tools({{"call_b", "bash", {{"command", "echo again > tool.txt"}}}});
  second.during = [&] { project_.Write(".gitignore", "*.tmp\n"); };
  Call third = Text({"Done."});
  third.during = [&] { project_.Write("late.txt", "during the last call\n"); };
  Build({first, second, third}, {.snapshot = true});
  ASSERT_TRUE(Run("three steps"));
  std::vector<std::vector<std::string>> patches;
  for (const session::Message& m : Stored().Messages) {
    for (const session::Part& p : m.Parts) {
      if (p.Type == session::PartType::kPatch) patches.push_back(p.PatchFiles);
    }
  }
  EXPECT_THAT(patches,
              ElementsAre(ElementsAre(project_.Join("edited.txt"), project_.Join("tool.txt")),
                          ElementsAre(project_.Join(".gitignore"), project_.Join("kept.log"),
                                      project_.Join("tool.txt")),
                          ElementsAre(project_.Join("late.txt"))));
}

// The turn is cancelled while the first "before" state is still being
// recorded: the git run is stopped, the turn ends with the cancellation and
// sends no request, and the next turn records its states and patch.
TEST_F(PromptEngineTest, CancelWhileTheBeforeStateIsRecorded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  Build({Tools({{"call_w", "write", {{"path", "made.txt"}, {"content", "x\n"}}}}), Text({"ok"})},
        {.snapshot = true});
  snapshot::testing_git::HangingAdd git;
  git.Install();
  std::thread canceller([&git, cancel = cancel] {
    if (git.WaitForAdd()) cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Status st = Run();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  // The first state is begun ahead, while the system prompt is composed:
  // the cancellation may come before the step has started.
  EXPECT_THAT(Types(), ::testing::AnyOf(ElementsAre("step_start"), ::testing::IsEmpty()));
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_EQ(Stored().Messages.size(), 1u);
  ExpectIdle();

  git.Remove();
  events_.clear();
  ctx_ = Context::Background();
  ASSERT_TRUE(Run("again"));
  session::Session s = Stored();
  std::vector<session::Role> roles;
  for (const auto& m : s.Messages) roles.push_back(m.Role.value());
  EXPECT_THAT(roles,
              ElementsAre(session::Role::kUser, session::Role::kUser, session::Role::kAssistant,
                          session::Role::kUser, session::Role::kSystem, session::Role::kAssistant));
  EXPECT_THAT(s.Messages[4].Parts.at(0).PatchFiles, ElementsAre(project_.Join("made.txt")));
  ExpectIdle();
}

// A FIFO where git reads its rules (".gitignore", ".gitattributes", one in a
// directory below) never holds a turn: it ends normally, the step's patch
// names the file its tool wrote, and no git run is left behind.
TEST_F(PromptEngineTest, AFifoAtARuleFilesNameNeverHoldsTheTurn) {
  for (const std::string fifo : {".gitignore", ".gitattributes", "sub/.gitignore"}) {
    SCOPED_TRACE(fifo);
    testing::TempDir home;
    home_env_.emplace("HOME", home.path().c_str());
    std::filesystem::remove_all(project_.Join("sub"));
    for (const char* f : {".gitignore", ".gitattributes", "made.txt"}) {
      std::filesystem::remove(project_.Join(f));
    }
    project_.Write("sub/kept.txt", "kept\n");
    ASSERT_EQ(::mkfifo(project_.Join(fifo).c_str(), 0644), 0);
    events_.clear();
    Build({Tools({{"call_w", "write", {{"path", "made.txt"}, {"content", "x\n"}}}}), Text({"ok"})},
          {.snapshot = true});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::vector<std::string> patched;
    for (const session::Message& m : Stored().Messages) {
      if (m.Role == session::Role::kSystem) patched = m.Parts.at(0).PatchFiles;
    }
    EXPECT_THAT(patched, ElementsAre(project_.Join("made.txt")));
    EXPECT_EQ(Types().back(), "done");
    // Every git run was reaped: no process but this one is in the project.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (pid == std::to_string(::getpid())) continue;
      std::error_code rec;
      EXPECT_NE(std::filesystem::read_symlink(e.path() / "cwd", rec), project_.path()) << pid;
    }
  }
}

// A file the snapshots cannot take (a recorded file a tool turned into a
// FIFO) leaves the rest recorded: the next step's patch names what that
// step changed, and the turn names the file once in an "error" event,
// not at every step nor in the session's next turn.
TEST_F(PromptEngineTest, AFileTheSnapshotCannotTakeIsNamedOnceAndTheRestRecorded) {
  project_.Write("t.txt", "recorded\n");
  const std::string step1 = "rm t.txt && mkfifo t.txt && echo x > made.txt";
  Build({Tools({{"call_1", "bash", {{"command", step1}}}}),
         Tools({{"call_2", "bash", {{"command", "echo y > more.txt"}}}}), Text({"done"}),
         Text({"again"})},
        {.snapshot = true});
  ASSERT_TRUE(Run());
  ASSERT_TRUE(Run("again"));
  std::vector<std::string> reports;
  for (const StreamEvent& ev : events_) {
    if (ev.Type == "error") reports.push_back(ev.Content);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr(project_.Join("t.txt")));
  EXPECT_THAT(reports[0], HasSubstr("cannot read"));
  std::vector<std::vector<std::string>> patches;
  for (const session::Message& m : Stored().Messages) {
    if (m.Role == session::Role::kSystem) patches.push_back(m.Parts.at(0).PatchFiles);
  }
  EXPECT_THAT(patches, ElementsAre(ElementsAre(project_.Join("made.txt")),
                                   ElementsAre(project_.Join("more.txt"))));
  ExpectIdle();
}

// Another program creates and deletes files all through the turns (a
// build, a test run): every turn's patch still lists the file the turn
// wrote, and no state is reported as failed.
TEST_F(PromptEngineTest, FilesVanishingDuringTheStatesLeaveEveryTurnsPatch) {
  for (int d = 0; d < 10; ++d) project_.Write(fmt::format("build/d{}/keep.txt", d), "k\n");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      const std::string f = project_.Join(fmt::format("build/d{}/t{}.o", i % 10, i % 5));
      if (i % 2 == 0) {
        (void)platform::WriteFileAtomic(f, "o", 0644, platform::DirSync::kNoSync);
      } else {
        (void)std::remove(
            project_.Join(fmt::format("build/d{}/t{}.o", (i - 1) % 10, (i - 1) % 5)).c_str());
      }
    }
  });
  constexpr int kTurns = 6;
  std::vector<Call> script;
  for (int t = 0; t < kTurns; ++t) {
    const std::string name = fmt::format("turn{}.txt", t);
    // The ignore rules change too, so that git walks the whole tree.
    script.push_back(Tools(
        {{"b" + std::to_string(t),
          "bash",
          {{"command", fmt::format("echo w > {} && echo '*.log{}' > .gitignore", name, t)}}}}));
    script.push_back(Text({"ok"}));
  }
  Build(std::move(script), {.snapshot = true});
  for (int t = 0; t < kTurns; ++t) ASSERT_TRUE(Run(fmt::format("turn {}", t)));
  stop = true;
  churn.join();
  std::vector<std::string> errors;
  for (const StreamEvent& ev : events_) {
    if (ev.Type == "error") errors.push_back(ev.Content);
  }
  EXPECT_THAT(errors, ::testing::IsEmpty());
  // Each turn: user, assistant, results, patch, assistant (and maybe a
  // patch of churn alone).
  std::set<std::string> patched;
  for (const session::Message& m : Stored().Messages) {
    if (m.Role != session::Role::kSystem) continue;
    for (const std::string& f : m.Parts.at(0).PatchFiles) patched.insert(f);
  }
  for (int t = 0; t < kTurns; ++t) {
    EXPECT_TRUE(patched.contains(project_.Join(fmt::format("turn{}.txt", t)))) << t;
  }
}

// A state that cannot be taken at all (no usable git) is said once in the
// turn, as an "error" event naming why; the turn itself goes on.
TEST_F(PromptEngineTest, AStateThatCannotBeTakenIsSaidOnce) {
  testing::TempDir bin;
  bin.Write("git", "#!/bin/sh\necho 'broken git' >&2\nexit 2\n");
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  testing::ScopedEnv path("PATH", bin.path().c_str());
  Build({Tools({{"call_w", "write", {{"path", "a.txt"}, {"content", "one\n"}}}}),
         Tools({{"call_v", "write", {{"path", "b.txt"}, {"content", "two\n"}}}}), Text({"ok"})},
        {.snapshot = true});
  ASSERT_TRUE(Run());
  std::vector<std::string> errors;
  for (const StreamEvent& ev : events_) {
    if (ev.Type == "error") errors.push_back(ev.Content);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Snapshot could not record the files"));
  EXPECT_THAT(errors[0], HasSubstr("git init failed"));
  EXPECT_THAT(errors[0], HasSubstr("broken git"));
  EXPECT_EQ(Types().back(), "done");
  EXPECT_EQ(project_.Read("b.txt"), "two\n");
  ExpectIdle();
}

// A session write whose sync fails (a disk whose write-back failed) fails
// the step with that error, and the file stays as it was before.
TEST_F(PromptEngineTest, AFailedSyncOfTheSessionFileFailsTheStep) {
  std::string before;
  Call second = Text({"lost"});
  second.during = [&] {
    before = platform::ReadFile(home_.Join("sessions/" + id_ + ".json")).value_or("");
    disk_.Fail(
        [](platform::SyncStage, const std::string& p) { return p.ends_with(".json") ? EIO : 0; });
  };
  Build({Tools({{"call_b", "bash", {{"command", "true"}}}}), second});
  Status st = Run();
  disk_.Fail(nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("input/output error"));
  EXPECT_THAT(st.error().What(), HasSubstr(id_ + ".json"));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(platform::ReadFile(home_.Join("sessions/" + id_ + ".json")).value_or(""), before);
  for (const auto& e : std::filesystem::directory_iterator(home_.Join("sessions"))) {
    EXPECT_EQ(e.path().filename().string(), id_ + ".json");
  }
}

TEST_F(PromptEngineTest, RetriesARateLimitThenAnswers) {
  Build({Failure("anthropic API error: 429 rate_limit_error"), Text({"after retry"})});
  std::vector<session::StatusType> statuses;
  store_->StatusManager().OnChange([&](const std::string&, const session::RunStatus& st) {
    statuses.push_back(st.Type.value());
  });
  const int64_t before = platform::Time::Now().UnixMilli();
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("retry", "text", "done"));
  EXPECT_EQ(events_[0].Content, "Rate Limited");
  EXPECT_EQ(events_[0].Attempt, 1);
  EXPECT_GE(events_[0].NextAt, before + 2000);
  EXPECT_LT(events_[0].NextAt, before + 4000);
  EXPECT_THAT(sleeps_, ElementsAre(2));
  EXPECT_THAT(statuses, ElementsAre(session::StatusType::kBusy, session::StatusType::kRetry,
                                    session::StatusType::kBusy, session::StatusType::kIdle));
  EXPECT_EQ(Stored().Messages.size(), 2u);
}

// Every time a turn records (its messages, the retry's due time in the
// event and in the status, the session's UpdatedAt) is the store's clock's,
// which moves here only while the retry waits.
TEST_F(PromptEngineTest, ATurnsTimesComeFromTheStoresClock) {
  auto s = session::NewStore(home_.Join("clocked"), {.clock = &clock_});
  ASSERT_TRUE(s) << s.error().What();
  store_ = std::move(*s);
  Build({Failure("anthropic API error: 429 rate_limit_error"), Text({"after retry"})});
  engine_->SetSleeper([this](std::chrono::nanoseconds d, const Context&) -> Status {
    clock_.Advance(d);
    return Ok();
  });
  const platform::Time start = clock_.Now();
  platform::Time retryDue;
  on_event_ = [&](const StreamEvent& ev) {
    if (ev.Type == "retry") retryDue = store_->StatusManager().Get(id_).NextAt;
  };
  ASSERT_TRUE(Run());
  const platform::Time after = start.Add(std::chrono::seconds(2));
  ASSERT_THAT(Types(), ElementsAre("retry", "text", "done"));
  EXPECT_EQ(events_[0].NextAt, after.UnixMilli());
  EXPECT_EQ(retryDue, after);
  const session::Session stored = Stored();
  ASSERT_EQ(stored.Messages.size(), 2u);
  EXPECT_EQ(stored.CreatedAt, start);
  EXPECT_EQ(stored.Messages[0].CreatedAt, start);
  EXPECT_EQ(stored.Messages[1].CreatedAt, after);
  EXPECT_EQ(stored.UpdatedAt, after);
}

// A refused request waits as long as the service asks, within the back-off
// and the 30 s ceiling, and says so once per wait.
TEST_F(PromptEngineTest, ARetryWaitsAsLongAsTheServiceAsks) {
  struct Case {
    Error::RetryHeaders advice;
    int64_t want;  // seconds
  };
  const std::vector<Case> cases = {
      {{{"retry-after", "3"}}, 3},
      {{{"Retry-After-Ms", "7000"}}, 7},
      {{{"Retry-After", "600"}}, 30},
      // Sooner than the back-off is not sooner.
      {{{"Retry-After", "0"}}, 2},
      {{}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advice.empty() ? "(none)" : c.advice[0].first + ": " + c.advice[0].second);
    events_.clear();
    sleeps_.clear();
    Call refused = Failure("anthropic API error (429): rate_limit_error");
    refused.advice = c.advice;
    Build({refused, Text({"after retry"})});
    const int64_t before = store_->clock().Now().UnixMilli();
    ASSERT_TRUE(Run());
    const int64_t after = store_->clock().Now().UnixMilli();
    EXPECT_THAT(Types(), ElementsAre("retry", "text", "done"));
    EXPECT_EQ(sleeps_, std::vector<int64_t>{c.want});
    EXPECT_GE(events_[0].NextAt, before + c.want * 1000);
    EXPECT_LE(events_[0].NextAt, after + c.want * 1000);
  }
}

// A reply whose stream stopped short is asked for again, and none of its
// text is kept.
TEST_F(PromptEngineTest, ACutStreamIsRetriedAndNeverStored) {
  Call cut = Text({"half an ans"});
  cut.chunks.resize(cut.chunks.size() - 2);  // neither the block's stop nor the message's
  cut.error = "stream receive error: " + std::string(provider::kStreamIncomplete);
  Build({cut, Text({"the answer"})});
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("text", "retry", "text", "done"));
  EXPECT_EQ(events_[1].Content, "Connection error");
  const session::Session s = Stored();
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[1].Content, "the answer");
}

TEST_F(PromptEngineTest, RetryLimits) {
  struct Case {
    int64_t steps;
    std::vector<int64_t> sleeps;
    std::string error;
    bool error_event;
  };
  const std::vector<Case> cases = {
      {0, {2, 4, 8, 16, 30, 30, 30, 30, 30, 30}, "LLM error: 503 overloaded", true},
      {3, {2, 4, 8}, "max steps (3) reached", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    events_.clear();
    sleeps_.clear();
    std::vector<Call> script(12, Failure("503 overloaded"));
    Build(script, {.steps = c.steps});
    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    EXPECT_EQ(sleeps_, c.sleeps);
    size_t retries = 0;
    for (const auto& e : events_) retries += e.Type == "retry";
    EXPECT_EQ(retries, c.sleeps.size());
    EXPECT_EQ(events_.back().Type, c.error_event ? "error" : "retry");
    ExpectIdle();
  }
}

TEST_F(PromptEngineTest, NonRetryableFailureEndsTheTurn) {
  Build({Failure("anthropic API error: 400 invalid_request_error: bad tool schema")});
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "LLM error: anthropic API error: 400 invalid_request_error: bad tool schema");
  EXPECT_THAT(Types(), ElementsAre("error"));
  EXPECT_EQ(events_[0].Content, "anthropic API error: 400 invalid_request_error: bad tool schema");
  EXPECT_EQ(Stored().Messages.size(), 1u);
  ExpectIdle();
}

TEST_F(PromptEngineTest, UnknownSessionFailsBeforeAnything) {
  Build({});
  Status st = engine_->Run(ctx_, "deadbeef", "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to add user message: session not found: deadbeef");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(PromptEngineTest, DoomLoop) {
  const ToolUse same{"", "ls", {{"path", "."}}};
  struct Case {
    std::string name;
    std::vector<agent::PermissionRule> rules;
    std::vector<std::string> third_step;  // events of the third tool step
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"ask (default rules)", {}, {"tool_start", "error", "error", "tool_end", "done"}, false},
      {"allow", {{"doom_loop", "*", "allow"}}, {"tool_start", "error", "tool_end", "done"}, false},
      {"deny",
       {{"doom_loop", "ls", "deny"}},
       {"tool_start", "error", "tool_start", "tool_end", "done"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    std::vector<Call> script = {Tools({same}), Tools({same})};
    if (c.blocked) {
      script.push_back(Tools({same, {"", "bash", {{"command", "echo still-runs"}}}}));
    } else {
      script.push_back(Tools({same}));
      script.push_back(Text({"done"}));
    }
    Build(script, {.extra_rules = c.rules});
    ASSERT_TRUE(Run());
    std::vector<std::string> types = Types();
    // Two plain tool steps first.
    std::vector<std::string> tail(types.begin() + 4, types.end());
    if (!c.blocked) tail.erase(tail.end() - 2);  // the final answer's "text"
    EXPECT_EQ(tail, c.third_step);
    EXPECT_EQ(events_[4 + 1].Content, "Doom loop detected: ls called 3 times with identical input");
    session::Session s = Stored();
    const session::Message& results = s.Messages[6];
    ASSERT_EQ(results.Role, session::Role::kUser);
    if (c.blocked) {
      ASSERT_EQ(results.Parts.size(), 2u);
      EXPECT_TRUE(results.Parts[0].IsError);
      EXPECT_EQ(results.Parts[0].Content,
                "Doom loop detected: ls has been called 3 times with identical arguments. "
                "The tool call was blocked.");
      EXPECT_THAT(results.Parts[1].Content, HasSubstr("still-runs"));
      EXPECT_EQ(s.Summary->ToolCalls, 3);
    } else {
      EXPECT_FALSE(results.Parts[0].IsError);
      EXPECT_EQ(s.Summary->ToolCalls, 3);
    }
    if (c.name.starts_with("ask")) {
      EXPECT_EQ(events_[6].Content, "Warning: Possible doom loop detected. Continuing anyway.");
    }
  }
}

TEST_F(PromptEngineTest, DeniedCallAndHiddenTools) {
  Build({Tools({{"c1", "bash", {{"command", "rm -rf build"}}},
                {"c2", "bash", {{"command", "echo fine"}}}})},
        {.extra_rules = {{"bash", "rm *", "deny"}, {"edit", "*", "deny"}}});
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("tool_start", "tool_end", "tool_start", "tool_end", "done"));
  EXPECT_EQ(events_[1].Content, "Permission denied");
  EXPECT_EQ(events_[3].Content, "");

  session::Session s = Stored();
  ASSERT_EQ(s.Messages.size(), 3u);
  const auto& parts = s.Messages[2].Parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Content,
            "Permission denied: this tool is not allowed for the current agent "
            "(rule bash rm * deny, on rm -rf build)");
  EXPECT_TRUE(parts[0].IsError);
  EXPECT_THAT(parts[1].Content, HasSubstr("fine"));
  EXPECT_EQ(s.Summary->ToolCalls, 1);

  std::set<std::string> offered;
  const auto reqs = fake_->Requests();
  for (const auto& t : reqs.at(0).Tools) offered.insert(t.Name);
  for (const char* hidden : {"edit", "write", "patch", "multiedit", "apply_patch"}) {
    EXPECT_FALSE(offered.contains(hidden)) << hidden;
  }
  EXPECT_TRUE(offered.contains("bash"));
  EXPECT_TRUE(offered.contains("read"));
}

TEST_F(PromptEngineTest, MaxStepsAfterToolsRan) {
  Build({Tools({{"c1", "bash", {{"command", "echo once"}}}})}, {.steps = 1});
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "max steps (1) reached");
  session::Session s = Stored();
  ASSERT_EQ(s.Messages.size(), 3u);
  EXPECT_THAT(s.Messages[2].Parts[0].Content, HasSubstr("once"));
  ExpectIdle();
}

TEST_F(PromptEngineTest, EndTurnStopReasonLeavesCallsUnrun) {
  Build({}, {.streaming = false});
  // CreateMessage assembles the stream, which says "tool_use"; a provider
  // reporting "end_turn" with calls is played through a wrapper.
  struct EndTurn : provider::Provider {
    Result<MessageResponse> CreateMessage(const Context&, const MessageRequest&) override {
      return MessageResponse{.Content = {ContentBlock{.Type = provider::BlockType::kToolUse,
                                                      .ID = "c1",
                                                      .Name = "bash",
                                                      .Input = Json{{"command", "touch ran"}}}},
                             .StopReason = provider::StopReason::kEndTurn};
    }
    std::vector<std::string> Models() const override { return {}; }
    std::string Name() const override { return "end"; }
    Status StreamMessage(const Context&, const MessageRequest&,
                         const provider::StreamCallback&) override {
      return Fail("not used");
    }
  };
  engine_ = BuildEngine(*store_, *settings_,
                        {.client = std::make_shared<EndTurn>(),
                         .agent_record = agent::GetAgent("coder", nullptr),
                         .registry = &registry_})
                .value();
  engine_->OnStream([this](StreamEvent ev) { events_.push_back(ev); });
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("done"));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("ran")));
  session::Session s = Stored();
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[1].Parts[0].Type, session::PartType::kToolUse);
}

// Cancelled while the reply streams: the text already shown is kept as the
// step's reply, marked as cut short, without the tool call that was still
// arriving; the next turn sends it like any other answer.
TEST_F(PromptEngineTest, CancellationMidStreamKeepsTheTextShown) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  Call slow{.chunks = Head(100, 0)};
  auto text = [&](std::vector<std::string> pieces, bool close) {
    slow.chunks.push_back({.Type = provider::ChunkType::kBlockStart,
                           .ContentBlock = ContentBlock{.Type = provider::BlockType::kText}});
    for (auto& p : pieces) {
      slow.chunks.push_back({.Type = provider::ChunkType::kBlockDelta,
                             .Delta = provider::Delta{.Type = "text_delta", .Text = p}});
    }
    if (close) slow.chunks.push_back({.Type = provider::ChunkType::kBlockStop});
  };
  text({"partial ", "answer"}, true);
  slow.chunks.push_back(
      {.Type = provider::ChunkType::kBlockStart,
       .ContentBlock =
           ContentBlock{.Type = provider::BlockType::kToolUse, .ID = "call_x", .Name = "bash"}});
  slow.chunks.push_back(
      {.Type = provider::ChunkType::kBlockDelta,
       .Delta = provider::Delta{.Type = "input_json_delta", .PartialJSON = "{\"comm"}});
  text({", more"}, false);
  slow.wait_for_cancel = true;
  Build({slow, Text({"again"})});
  on_event_ = [cancel = cancel](const StreamEvent& ev) {
    if (ev.Content == ", more") cancel();
  };
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "LLM error: context canceled");
  EXPECT_THAT(Types(), ElementsAre("text", "text", "text", "error"));
  session::Session s = Stored();
  ASSERT_EQ(s.Messages.size(), 2u);
  const session::Message& cut = s.Messages[1];
  EXPECT_EQ(cut.Role, session::Role::kAssistant);
  EXPECT_EQ(cut.Content, "partial answer, more");
  ASSERT_EQ(cut.Parts.size(), 1u);
  EXPECT_EQ(cut.Parts[0].Type, session::PartType::kText);
  EXPECT_EQ(cut.FinishReason, session::StopReason::kInterrupted);
  EXPECT_EQ(cut.TokensIn, 100);
  ExpectIdle();

  ctx_ = Context::Background();
  ASSERT_TRUE(Run("go on"));
  const std::vector<provider::Message> sent = fake_->Requests().back().Messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Role, provider::Role::kAssistant);
  const auto* blocks = std::get_if<std::vector<ContentBlock>>(&sent[1].Content);
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].Text, "partial answer, more");
}

TEST_F(PromptEngineTest, ACancelledCallIsNotRetried) {
  // The service's address can hold digits that read as a retryable status.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  Call slow = Text({"partial"});
  slow.chunks.resize(slow.chunks.size() - 2);  // ends with the text
  slow.wait_for_cancel = true;
  slow.error = R"(stream receive error: Post "http://127.0.0.1:35029/v1": context canceled)";
  Build({slow});
  on_event_ = [cancel = cancel](const StreamEvent& ev) {
    if (ev.Type == "text") cancel();
  };
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "LLM error: " + *slow.error);
  EXPECT_THAT(Types(), ElementsAre("text", "error"));
  EXPECT_TRUE(sleeps_.empty());
  ExpectIdle();
}

TEST_F(PromptEngineTest, CancellationDuringRetryWaitAndBetweenSteps) {
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    Build({Failure("429 too many requests")}, {.snapshot = true});
    engine_->SetSleeper(SleepWithAbort);  // the real wait: 2 s unless cancelled
    // Timed from the cancel, not from the start: the snapshot before the
    // request takes its own time on a loaded machine.
    std::chrono::steady_clock::time_point t0;
    on_event_ = [cancel = cancel, &t0](const StreamEvent& ev) {
      if (ev.Type == "retry") {
        t0 = std::chrono::steady_clock::now();
        cancel();
      }
    };
    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_THAT(Types(), ElementsAre("step_start", "retry"));
    ExpectIdle();
  }
  {
    // Cancelled while a tool runs: the results are stored, the next pass
    // returns the cancellation. The call that had finished stands; the one
    // cut short and the one never run say they were cancelled.
    events_.clear();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    Build({Tools({{"c1", "bash", {{"command", "echo first"}}},
                  {"c2", "bash", {{"command", "echo started; sleep 5"}}},
                  {"c3", "write", {{"path", "ran.txt"}, {"content", "x"}}}})});
    on_event_ = [cancel = cancel](const StreamEvent& ev) {
      if (ev.Type == "tool_start" && ev.ToolID == "c2") {
        std::thread([cancel] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          cancel();
        }).detach();
      }
    };
    auto t0 = std::chrono::steady_clock::now();
    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_EQ(Stored().Messages.size(), 3u);
    const std::vector<session::Part> results = Stored().Messages[2].Parts;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].Content, "first\n");
    EXPECT_FALSE(results[0].IsError);
    EXPECT_EQ(results[0].Status, session::CallStatus::kNone);
    EXPECT_EQ(results[1].Content, "Command cancelled:\nstarted\n");
    EXPECT_TRUE(results[1].IsError);
    EXPECT_EQ(results[1].Status, session::CallStatus::kCancelled);
    EXPECT_EQ(results[2].ToolID, "c3");
    EXPECT_EQ(results[2].Content, "Not run: the turn was cancelled.");
    EXPECT_TRUE(results[2].IsError);
    EXPECT_EQ(results[2].Status, session::CallStatus::kCancelled);
    EXPECT_FALSE(std::filesystem::exists(project_.Join("ran.txt")));
    EXPECT_THAT(Types(), ElementsAre("tool_start", "tool_end", "tool_start", "tool_end"));
    ExpectIdle();
  }
}

TEST_F(PromptEngineTest, CompactionEventStopsBeforeTools) {
  Build({Tools({{"c1", "bash", {{"command", "touch ran"}}}}, 199000, 100)}, {.compaction = true});
  ASSERT_TRUE(Run());
  EXPECT_THAT(Types(), ElementsAre("compaction"));
  EXPECT_EQ(events_[0].Content, "Context overflow detected, compacting...");
  EXPECT_FALSE(std::filesystem::exists(project_.Join("ran")));
}

// Over a long life nothing of a deleted session stays behind: sessions
// created, prompted (a to-do list of 50 items; some with snapshots that
// cannot read a file of the project) and deleted, on four threads at once,
// leave every per-session table of the store empty, while a session that
// is kept keeps its state. The sessions are on /dev/shm where there is one:
// what is tested is the tables, not the disk.
TEST_F(PromptEngineTest, DeletedSessionsLeaveNothingBehind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kSessions = 200;  // each turn is many times slower there
#else
  constexpr int kSessions = 2000;
#endif
  constexpr int kWorkers = 4;
  constexpr int kWithSnapshots = 20;  // of the first worker's
  std::string dir = home_.Join("many");
  if (std::filesystem::is_directory("/dev/shm")) {
    std::string tmpl = "/dev/shm/nimbo-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  auto opened = session::NewStore(dir);
  ASSERT_TRUE(opened) << opened.error().What();
  session::Store& store = **opened;

  project_.Write("t.txt", "recorded\n");
  Json items = Json::array();
  for (int i = 0; i < 50; ++i) {
    items.push_back({{"id", std::to_string(i)},
                     {"title", "step " + std::to_string(i)},
                     {"status", i % 2 == 0 ? "completed" : "not-started"}});
  }
  // Past its script a fake answers "done", so each turn is: the to-do list,
  // then the answer.
  const std::vector<Call> turn = {Tools({{"call_t", "todo_write", {{"todos", items}}}})};
  // The first turn turns a recorded file into a FIFO, which the snapshots
  // cannot read from then on.
  Build({Tools({{"call_f", "bash", {{"command", "rm t.txt && mkfifo t.txt"}}}})},
        {.snapshot = true});
  ASSERT_TRUE(Run("make the fifo"));
  const agent::Agent a = agent::GetAgent("coder", nullptr);
  config::Config plain = settings_->Copy();
  plain.snapshot = false;
  SharedConfig plainSettings(plain);
  struct Engine {
    std::shared_ptr<FakeProvider> fake;
    std::unique_ptr<PromptEngine> engine;
  };
  auto engineFor = [&](SharedConfig& settings) {
    Engine e{.fake = std::make_shared<FakeProvider>(std::vector<Call>{})};
    e.engine =
        BuildEngine(store, settings, {.client = e.fake, .agent_record = a, .registry = &registry_})
            .value();
    e.engine->OnStream([](StreamEvent) {});
    return e;
  };

  const std::string kept = (*store.Create("coder", "claude-test", "anthropic"))->ID;
  {
    Engine e = engineFor(plainSettings);
    e.fake->Replay(turn);
    ASSERT_TRUE(e.engine->Run(ctx_, kept, "keep"));
  }
  std::atomic<int> told{0}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Engine quick = engineFor(plainSettings);
      std::optional<Engine> snapshots;
      if (w == 0) snapshots = engineFor(*settings_);
      for (int j = 0; j < kSessions / kWorkers && failed == 0; ++j) {
        const bool snap = w == 0 && j < kWithSnapshots;
        Engine& e = snap ? *snapshots : quick;
        e.fake->Replay(turn);
        const std::string id = (*store.Create("coder", "claude-test", "anthropic"))->ID;
        std::shared_ptr<session::LiveState> live;
        if (!e.engine->Run(ctx_, id, "go") || !(live = store.Live(id)) ||
            tool::GetSessionTodos(live->tools.Get().get())->size() != 50) {
          ++failed;
          break;
        }
        if (snap && live->skipped.Size() > 0) ++told;
        live.reset();
        if (!store.Delete(id) || store.Live(id)) ++failed;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(failed, 0);
  // Each session with snapshots was told of the file.
  EXPECT_EQ(told, kWithSnapshots);
  EXPECT_EQ(store.LiveCount(), 1u);
  EXPECT_TRUE(store.StatusManager().List().empty());
  EXPECT_EQ(store.Turns().Pending(kept), 0);
  EXPECT_EQ(store.List().size(), 1u);
  EXPECT_EQ(tool::GetSessionTodos(store.Live(kept)->tools.Get().get())->size(), 50u);
  ASSERT_TRUE(store.Delete(kept));
  EXPECT_EQ(store.LiveCount(), 0u);
  opened->reset();
  if (dir.starts_with("/dev/shm/")) (void)platform::RemoveAll(dir);
}

TEST(IsOverflowTest, Table) {
  struct Case {
    int64_t in, out;
    int window, max_output;
    bool want;
  };
  const std::vector<Case> cases = {
      {0, 999999, 1000, 100, false},               // no input count: never
      {100000, 0, 0, 8192, false},                 // unknown window: never
      {119808, 0, 128000, 8192, false},            // exactly window - reserve
      {119808, 1, 128000, 8192, true},    {111616, 1, 128000, 0, true},  // reserve 16384 for 0
      {111616, 0, 128000, 100000, false},  // reserve capped at 16384
      {111617, 0, 128000, 100000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOverflow({.InputTokens = c.in, .OutputTokens = c.out},
                         {.context_window = c.window, .max_output = c.max_output}),
              c.want)
        << c.in << "+" << c.out << " in " << c.window << "/" << c.max_output;
  }
}

TEST(StreamEventTest, JSONLeavesOutEmptyFields) {
  EXPECT_EQ(platform::Marshal(ToJSON(StreamEvent{.Type = "done"})), R"({"type":"done"})");
  EXPECT_EQ(
      platform::Marshal(ToJSON(StreamEvent{.Type = "step_end",
                                           .Tokens = session::StepTokens{.Input = 3, .Output = 4},
                                           .Cost = 0.5})),
      R"({"type":"step_end","tokens":{"input":3,"output":4,"reasoning":0,"cache_read":0,)"
      R"("cache_write":0},"cost":0.5})");
  EXPECT_EQ(
      platform::Marshal(ToJSON(StreamEvent{
          .Type = "retry", .Content = "Rate Limited", .Attempt = 2, .NextAt = 1700000000000})),
      R"({"type":"retry","content":"Rate Limited","attempt":2,"next_at":1700000000000})");
  EXPECT_EQ(
      platform::Marshal(ToJSON(StreamEvent{
          .Type = "tool_start", .Content = "Running <x>...", .ToolID = "c", .ToolName = "x"})),
      R"({"type":"tool_start","content":"Running \u003cx\u003e...","tool_id":"c","tool_name":"x"})");
}

}  // namespace
}  // namespace nimbo::engine
