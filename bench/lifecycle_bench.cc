// A long-lived process that creates, prompts and deletes sessions, as
// `nimbo serve` does over days: how much its memory grows per 1,000
// sessions deleted. Each session gets one turn through the real engine and
// tools, against a model that calls a tool once and then answers:
//
//   BM_DeletedSessions/0:  plain replies (the model calls `ls`);
//   BM_DeletedSessions/1:  each turn writes a to-do list of 50 items;
//   BM_DeletedSessions/2:  the snapshots cannot read 50 files of the
//                          project (FIFOs where recorded files were), and
//                          every session is told of them.
//
// The counter MB_per_1000 is the resident memory after the measured
// sessions less before them, per 1,000 sessions (3,000 measured after a
// warm-up of 500; with snapshots 1,000 after 200), with freed memory
// handed back to the system (malloc_trim) before each reading, so what it
// shows is memory still held. Sessions are
// on /dev/shm where it exists (no fsync cost); the project and the
// snapshots in a temporary directory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/provider.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace {

using namespace nimbo;
using provider::ContentBlock;
using provider::MessageRequest;
using provider::MessageResponse;

// Turns with snapshots run git: fewer of them.
constexpr int kWarmup[] = {500, 500, 200};
constexpr int kMeasured[] = {3000, 3000, 1000};
constexpr int kItems = 50;
constexpr int kUnreadable = 50;

// Answers a prompt with one call of `tool` and the call's result with text.
class ToolThenText : public provider::Provider {
 public:
  ToolThenText(std::string tool, platform::Json input)
      : tool_(std::move(tool)), input_(std::move(input)) {}

  Result<MessageResponse> CreateMessage(const Context&, const MessageRequest& req) override {
    MessageResponse r{.ID = "msg", .Model = "m", .Role = provider::Role::kAssistant};
    r.Usage = {.InputTokens = 100, .OutputTokens = 10};
    bool results = false;
    if (!req.Messages.empty()) {
      const auto* blocks = std::get_if<std::vector<ContentBlock>>(&req.Messages.back().Content);
      results = blocks != nullptr && !blocks->empty() &&
                blocks->front().Type == provider::BlockType::kToolResult;
    }
    if (results) {
      r.Content.push_back(ContentBlock{.Type = provider::BlockType::kText, .Text = "ok"});
      r.StopReason = provider::StopReason::kEndTurn;
    } else {
      r.Content.push_back(ContentBlock{
          .Type = provider::BlockType::kToolUse, .ID = "call_1", .Name = tool_, .Input = input_});
      r.StopReason = provider::StopReason::kToolUse;
    }
    return r;
  }
  std::vector<std::string> Models() const override { return {"m"}; }
  std::string Name() const override { return "scripted"; }
  Status StreamMessage(const Context&, const MessageRequest&,
                       const provider::StreamCallback&) override {
    return Fail("not streamed");
  }

 private:
  std::string tool_;
  platform::Json input_;
};

int64_t residentBytes() {
  malloc_trim(0);
  auto statm = platform::ReadFile("/proc/self/statm");
  if (!statm) return 0;
  long size = 0, resident = 0;
  if (std::sscanf(statm->c_str(), "%ld %ld", &size, &resident) != 2) return 0;
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

void BM_DeletedSessions(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  testing::TempDir home, project;
  std::string sessions = home.Join("sessions");
  if (std::filesystem::is_directory("/dev/shm")) {
    std::string tmpl = "/dev/shm/nimbo-lifecycle-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) sessions = tmpl;
  }
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(project.path());
  testing::ScopedEnv homeEnv("HOME", home.path().c_str());

  for (int i = 0; i < kUnreadable; ++i) project.Write(fmt::format("f{:02}.txt", i), "x\n");
  platform::Json input = platform::Json::object();
  std::string tool = "ls";
  if (variant == 1) {
    platform::Json items = platform::Json::array();
    for (int i = 0; i < kItems; ++i) {
      items.push_back({{"id", std::to_string(i)},
                       {"title", fmt::format("Step {} of the refactoring plan", i)},
                       {"status", "not-started"}});
    }
    input = {{"todos", items}};
    tool = "todo_write";
  }

  config::Config cfg;
  cfg.provider = "anthropic";
  cfg.streaming = false;
  cfg.snapshot = variant == 2;
  engine::SharedConfig settings(cfg);
  tool::Registry registry;
  tool::RegisterBuiltinTools(registry);
  auto store = session::NewStore(sessions);
  if (!store) {
    state.SkipWithError(store.error().What().c_str());
    return;
  }
  auto engine = engine::BuildEngine(**store, settings,
                                    {.client = std::make_shared<ToolThenText>(tool, input),
                                     .agent_record = agent::GetAgent("coder", nullptr),
                                     .registry = &registry})
                    .value();
  engine->OnStream([](engine::StreamEvent) {});
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = (*(*store)->Create("coder", "m", "anthropic"))->ID;
      (void)engine->Run(Context::Background(), id, "go on");
      (void)(*store)->Delete(id);
    }
  };
  if (variant == 2) {
    // Recorded as files, then made unreadable.
    cycle(1);
    for (int i = 0; i < kUnreadable; ++i) {
      const std::string f = project.Join(fmt::format("f{:02}.txt", i));
      std::filesystem::remove(f);
      ::mkfifo(f.c_str(), 0644);
    }
  }
  cycle(kWarmup[variant]);

  for (auto _ : state) {
    const int64_t before = residentBytes();
    cycle(kMeasured[variant]);
    const int64_t after = residentBytes();
    state.counters["MB_per_1000"] =
        static_cast<double>(after - before) / (1 << 20) / (kMeasured[variant] / 1000.0);
  }
  engine.reset();
  store->reset();
  std::filesystem::current_path(oldCwd);
  if (sessions.starts_with("/dev/shm/")) (void)platform::RemoveAll(sessions);
}
BENCHMARK(BM_DeletedSessions)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
