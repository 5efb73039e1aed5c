// The turn loop's own cost per step: a provider that answers at once (one
// streamed tool call per step, then a text answer), a tool that does
// nothing, snapshots off. What is left is the engine's work: history
// rebuild, request building, stream assembly, the checks, and the store's
// writes of the session file (which grows with every step).
//
//   BM_Turn/N/disk: one turn of N model calls; "per_step" is the time per
//   call. The difference between N=1 and a larger N is the per-step cost
//   without the once-per-turn system prompt (which runs git and date).
//   disk=1 keeps the sessions on the temporary directory's disk, where each
//   of the step's two session writes waits for fsync; disk=0 on /dev/shm,
//   which leaves the engine's own work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/path.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace {

using namespace nimbo;
using provider::ContentBlock;
using provider::MessageResponse;
using provider::StreamChunk;

class InstantProvider : public provider::Provider {
 public:
  explicit InstantProvider(int64_t steps) : steps_(steps) {}

  Result<MessageResponse> CreateMessage(const Context&, const provider::MessageRequest&) override {
    return Fail("streaming only");
  }
  std::vector<std::string> Models() const override { return {"m"}; }
  std::string Name() const override { return "instant"; }
  Status StreamMessage(const Context&, const provider::MessageRequest&,
                       const provider::StreamCallback& cb) override {
    ++calls_;
    (void)cb({.Type = provider::ChunkType::kMessageStart,
              .Message = MessageResponse{.Usage = {.InputTokens = 1200, .OutputTokens = 40}}});
    if (calls_ < steps_) {
      (void)cb({.Type = provider::ChunkType::kBlockStart,
                .ContentBlock = ContentBlock{.Type = provider::BlockType::kToolUse,
                                             .ID = "call_" + std::to_string(calls_),
                                             .Name = "noop",
                                             .Input = provider::Json{{"n", calls_}}}});
    } else {
      (void)cb({.Type = provider::ChunkType::kBlockStart,
                .ContentBlock = ContentBlock{.Type = provider::BlockType::kText}});
      (void)cb({.Type = provider::ChunkType::kBlockDelta,
                .Delta = provider::Delta{.Type = "text_delta", .Text = "All done."}});
    }
    (void)cb({.Type = provider::ChunkType::kBlockStop});
    (void)cb({.Type = provider::ChunkType::kMessageStop});
    return Ok();
  }

 private:
  int64_t steps_;
  int64_t calls_ = 0;
};

void BM_Turn(benchmark::State& state) {
  const int64_t steps = state.range(0);
  const bool disk = state.range(1) != 0 || !std::filesystem::is_directory("/dev/shm");
  const std::string dir =
      (disk ? std::filesystem::temp_directory_path() : std::filesystem::path("/dev/shm")) /
      "nimbo-prompt-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  auto store = session::NewStore(platform::path::Join({dir, "sessions"}));
  if (!store) {
    state.SkipWithError(store.error().What().c_str());
    return;
  }
  tool::Registry registry;
  registry.Register({.Name = "noop",
                     .Description = "does nothing",
                     .Parameters = tool::ObjectSchema(provider::Json::object()),
                     .Execute = [](const Context&, const tool::ToolContext&, const provider::Json&)
                         -> Result<tool::ToolResult> { return tool::TextResult("ok"); }});
  config::Config cfg = config::EmptyConfig();
  cfg.provider = "anthropic";
  cfg.max_tokens = 4096;
  cfg.streaming = true;
  cfg.compaction = true;
  engine::SharedConfig settings(cfg);
  agent::Agent agent = agent::GetAgent("coder", nullptr);
  agent.Steps = steps;

  int64_t events = 0;
  for (auto _ : state) {
    auto engine = engine::BuildEngine(**store, settings,
                                      {.client = std::make_shared<InstantProvider>(steps),
                                       .agent_record = agent,
                                       .registry = &registry})
                      .value();
    engine->OnStream([&events](engine::StreamEvent) { ++events; });
    auto s = (*store)->Create("coder", "m", "anthropic");
    Status st = engine->Run(Context(), (*s)->ID, "go");
    if (!st) state.SkipWithError(st.error().What().c_str());
  }
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(events);
  std::filesystem::current_path(oldCwd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Turn)
    ->ArgsProduct({{1, 10, 50}, {0, 1}})
    ->ArgNames({"steps", "disk"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
