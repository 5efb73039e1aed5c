// The session store at scale: stores of 0, 1,000 and 10,000 copies of one
// session of a real shape (14 messages: prompts, replies with tool calls,
// tool outputs of source text; ~12 KB), each copy under a fresh identifier.
//
//   BM_Decode:      one session file decoded; bytes/s is the decoding rate.
//   BM_OpenExport/N: open a store of N copies and export one session (what
//                   `nimbo export <id>` does); compare N=10000 with N=0.
//                   BM_OpenExportUnindexed: the same with no index kept.
//   BM_OpenCreate/N: open and create a session (the store's part of
//                   `nimbo run` before its first request).
//   BM_ListAll/N:   open and walk every session newest first (`session
//                   list`).
//   BM_Step/M/S:    a turn of S steps (each a tool call and its result) on
//                   a session that already has M messages, sessions on
//                   /dev/shm so that what is measured is CPU, not fsync;
//                   (time at S=3 less S=1) / 2 is one step without the
//                   turn's own work (system prompt, status writes). Runs 50
//                   turns, so the session grows by up to 400 messages.
//
//   BM_BigEncode, BM_BigDecode: one session of 60 MB (the messages above,
//                   repeated) written and read; bytes/s is the rate.
//
//   store_bench --corpus DIR N   writes a store of N copies into DIR and
//                                exits (for bench/store_bench.sh).
//   store_bench --big DIR ID [MB] writes one session of about 60 MB (or MB)
//                                as DIR/ID.json (bench/store_bench.sh,
//                                bench/bigsession_bench.sh).
//   store_bench --run NIMBO DIR RUNS
//                                runs `NIMBO run` on the store DIR against a
//                                scripted model service on 127.0.0.1, RUNS
//                                times: prints the mean wall time from start
//                                to the first model request and the largest
//                                peak memory at that moment (each run is
//                                killed then, so the store grows by one
//                                session per run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/testing/test_server.h"
#include "internal/platform/time.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace {

using namespace nimbo;
using platform::Time;
using session::Message;
using session::Part;
using session::Session;

// Source-like text of about `n` bytes: lines with quotes, tabs and <>&.
std::string sourceText(size_t n, int seed) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) {
    out += fmt::format(
        "{:5}\tif (auto st = store->Get(\"{:08x}\"); !st && depth < {}) return \"<{}>\" & x;\n",
        i + seed, 0x1000u * static_cast<unsigned>(i + seed), i, seed);
  }
  out.resize(n);
  return out;
}

Message realMessage(int i) {
  const Time at = Time::FromUnix(1765000000 + i * 7, 123456789 + i, 3600);
  switch (i % 3) {
    case 0:
      return {.ID = fmt::format("{:08x}", 0xa000u + i),
              .Role = nimbo::session::Role::kUser,
              .Content =
                  "Why does the loader ignore <NIMBO_MODEL> when the project file sets it? "
                  "Look at internal/config and fix it & add a test.",
              .CreatedAt = at};
    case 1: {
      Part use{.Type = session::PartType::kToolUse,
               .ToolID = fmt::format("toolu_{:024x}", i),
               .ToolName = "view",
               .Status = nimbo::session::CallStatus::kPending};
      use.ToolInput = platform::Json{{"file_path", "/work/project/internal/config/load.cc"},
                                     {"offset", 120.0},
                                     {"limit", 200.0}};
      return {.ID = fmt::format("{:08x}", 0xa000u + i),
              .Role = nimbo::session::Role::kAssistant,
              .Content = "I'll read the loader first.",
              .Parts = {Part{.Type = session::PartType::kText,
                             .Content = "I'll read the loader first."},
                        use},
              .CreatedAt = at,
              .TokensIn = 14000 + i,
              .TokensOut = 220,
              .Cost = 0.0453,
              .AgentName = "coder",
              .FinishReason = nimbo::session::StopReason::kToolUse};
    }
    default:
      return {.ID = fmt::format("{:08x}", 0xa000u + i),
              .Role = nimbo::session::Role::kUser,
              .Parts = {Part{.Type = session::PartType::kToolResult,
                             .Content = sourceText(2600, i),
                             .ToolID = fmt::format("toolu_{:024x}", i - 1),
                             .ToolName = "view",
                             .Title = "internal/config/load.cc"}},
              .CreatedAt = at};
  }
}

Session realSession(const std::string& id, int n) {
  Session s{.ID = id,
            .Title = "Environment layer ignored by the loader",
            .Agent = "coder",
            .Model = "claude-sonnet-4-20250514",
            .Provider = "anthropic",
            .CreatedAt = Time::FromUnix(1765000000, 5, 3600),
            .UpdatedAt = Time::FromUnix(1765000000 + n, 987654321, 3600)};
  s.Summary.emplace();
  s.Status = nimbo::session::StatusType::kIdle;
  for (int i = 0; i < 14; ++i) {
    s.Messages.push_back(realMessage(i));
    s.Summary->TokensIn += s.Messages.back().TokensIn;
    s.Summary->TokensOut += s.Messages.back().TokensOut;
    s.Summary->TotalCost += s.Messages.back().Cost;
  }
  return s;
}

std::string idOf(int n) { return fmt::format("{:08x}", 0x10000000u + static_cast<unsigned>(n)); }

// Written without the store (whose writes are synced, far too slow to lay
// out 10,000 files).
void writeCorpus(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  const std::string base = *session::MarshalSession(realSession(idOf(0), 0));
  for (int n = 0; n < count; ++n) {
    std::string data = base;
    const std::string id = idOf(n);
    std::memcpy(data.data() + data.find(idOf(0)), id.data(), id.size());
    if (!platform::AppendFile(platform::path::Join({dir, id + ".json"}), data)) std::abort();
  }
}

const std::string& corpus(int count) {
  static std::map<int, std::string> dirs;
  auto it = dirs.find(count);
  if (it != dirs.end()) return it->second;
  std::string dir = platform::path::Join({std::filesystem::temp_directory_path().string(),
                                          fmt::format("nimbo-store-bench-{}", count)});
  std::filesystem::remove_all(dir);
  writeCorpus(dir, count);
  static const int cleanup = std::atexit([] {
    for (const auto& [n, d] : dirs) std::filesystem::remove_all(d);
  });
  (void)cleanup;
  return dirs.emplace(count, dir).first->second;
}

void BM_Decode(benchmark::State& state) {
  const std::string data = *session::MarshalSession(realSession(idOf(0), 0));
  for (auto _ : state) {
    auto s = session::ParseSession(data);
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["file_kb"] = static_cast<double>(data.size()) / 1024;
}
BENCHMARK(BM_Decode);

// A session of about `bytes` in the file, of the same messages as
// realSession's, repeated with fresh identifiers.
Session bigSession(const std::string& id, size_t bytes) {
  Session s = realSession(id, 0);
  auto fill = [&](size_t count) {
    s.Messages.clear();
    for (size_t i = 0; i < count; ++i) {
      s.Messages.push_back(realMessage(static_cast<int>(i)));
      s.Messages.back().ID = fmt::format("{:08x}", 0x20000000u + static_cast<unsigned>(i));
    }
  };
  fill(300);
  const size_t per = session::MarshalSession(s)->size() / 300;
  fill(bytes / per);
  return s;
}

void BM_BigEncode(benchmark::State& state) {
  const Session s = bigSession(idOf(0), 60 << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = session::MarshalSession(s);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["file_mb"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_BigEncode)->Unit(benchmark::kMillisecond);

void BM_BigDecode(benchmark::State& state) {
  const std::string data = *session::MarshalSession(bigSession(idOf(0), 60 << 20));
  for (auto _ : state) {
    auto s = session::ParseSession(data);
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_BigDecode)->Unit(benchmark::kMillisecond);

void BM_OpenExport(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = corpus(n);
  for (auto _ : state) {
    auto store = session::NewStore(dir);
    if (!store) return state.SkipWithError("open failed");
    if (n > 0 && !(*store)->Export(idOf(n / 2))) state.SkipWithError("export failed");
  }
}
BENCHMARK(BM_OpenExport)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// As BM_OpenExport, with no index kept: every file's start is read.
void BM_OpenExportUnindexed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = corpus(n);
  for (auto _ : state) {
    auto store = session::NewStore(dir, {});
    if (!store) return state.SkipWithError("open failed");
    if (n > 0 && !(*store)->Export(idOf(n / 2))) state.SkipWithError("export failed");
  }
}
BENCHMARK(BM_OpenExportUnindexed)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenCreate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = corpus(n);
  for (auto _ : state) {
    auto store = session::NewStore(dir);
    if (!store) return state.SkipWithError("open failed");
    auto s = (*store)->Create("coder", "m", "anthropic");
    if (!s) return state.SkipWithError("create failed");
    state.PauseTiming();
    (void)(*store)->Delete((*s)->ID);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenCreate)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListAll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = corpus(n);
  for (auto _ : state) {
    auto store = session::NewStore(dir);
    if (!store) return state.SkipWithError("open failed");
    size_t seen = 0;
    (void)(*store)->ForEachSession([&](const Session& s) -> Status {
      seen += s.Messages.size();
      return Ok();
    });
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK(BM_ListAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers each call with one tool call, at once.
class ToolCaller : public provider::Provider {
 public:
  Result<provider::MessageResponse> CreateMessage(const Context&,
                                                  const provider::MessageRequest&) override {
    ++calls_;
    provider::MessageResponse r{.StopReason = provider::StopReason::kToolUse,
                                .Usage = {.InputTokens = 1200, .OutputTokens = 40}};
    r.Content.push_back({.Type = provider::BlockType::kToolUse,
                         .ID = fmt::format("call_{}", calls_),
                         .Name = "noop",
                         .Input = provider::Json{{"n", calls_}}});
    return r;
  }
  std::vector<std::string> Models() const override { return {"m"}; }
  std::string Name() const override { return "instant"; }
  Status StreamMessage(const Context&, const provider::MessageRequest&,
                       const provider::StreamCallback&) override {
    return Fail("whole replies only");
  }

 private:
  int64_t calls_ = 0;
};

void BM_Step(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const int steps = static_cast<int>(state.range(1));
  const std::string dir =
      std::filesystem::is_directory("/dev/shm")
          ? "/dev/shm/nimbo-step-bench"
          : (std::filesystem::temp_directory_path() / "nimbo-step-bench").string();
  std::filesystem::remove_all(dir);
  auto store = session::NewStore(dir);
  if (!store) return state.SkipWithError("open failed");
  auto s = (*store)->Create("coder", "m", "anthropic");
  for (int i = 0; i < messages; ++i) (void)(*store)->AddMessage((*s)->ID, realMessage(i));
  const std::string id = (*s)->ID;
  s = {};

  tool::Registry registry;
  registry.Register({.Name = "noop",
                     .Description = "does nothing",
                     .Parameters = tool::ObjectSchema(provider::Json::object()),
                     .Execute = [](const Context&, const tool::ToolContext&, const provider::Json&)
                         -> Result<tool::ToolResult> { return tool::TextResult("ok"); }});
  config::Config cfg = config::EmptyConfig();
  cfg.provider = "anthropic";
  cfg.max_tokens = 4096;
  cfg.streaming = false;
  cfg.compaction = true;
  engine::SharedConfig settings(cfg);
  agent::Agent agent = agent::GetAgent("coder", nullptr);
  // Every step calls a tool; the budget ends the turn.
  agent.Steps = steps;
  auto engine =
      engine::BuildEngine(
          **store, settings,
          {.client = std::make_shared<ToolCaller>(), .agent_record = agent, .registry = &registry})
          .value();
  for (auto _ : state) {
    Status st = engine->Run(Context(), id, "go on");
    benchmark::DoNotOptimize(st);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Step)
    ->ArgsProduct({{50, 200, 1000}, {1, 3}})
    ->ArgNames({"messages", "steps"})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

// The peak resident memory of a running process, in KiB.
long peakKiB(pid_t pid) {
  auto status = platform::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  size_t at = status->find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

int runToFirstRequest(const std::string& nimbo, const std::string& dir, int runs) {
  testing::ScriptedServer srv;
  // The reply never comes: the run is measured up to its request.
  srv.Enqueue({.hang = true});
  srv.SetRepeatLast(true);
  testing::TempDir home, project;
  std::vector<std::string> env = {
      "HOME=" + home.path(),
      "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "GITLAB_API_URL=" + srv.URL() + "/api/v4/ai/v1",
      "GITLAB_TOKEN=glpat-bench",
      "NIMBO_TEST_MANAGED_CONFIG_DIR=" + home.Join("managed"),
      "NIMBO_CONFIG_CONTENT={\"session_dir\": \"" + dir + "\"}",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = std::filesystem::absolute(nimbo).string(), a1 = "run", a2 = "-m",
              a3 = "gitlab/duo-test", a4 = "hello";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};

  double totalMs = 0;
  long peak = 0;
  // The first run is not counted: like the warm runs of the other rows, the
  // measured ones find the page cache and the user's cache directory as a
  // run before them left them.
  for (int i = -1; i < runs; ++i) {
    const size_t before = srv.RequestCount();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(project.path().c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (pid < 0 || !srv.WaitForRequests(before + 1, std::chrono::seconds(60))) {
      fmt::print(stderr, "no request from {}\n", nimbo);
      if (pid > 0) ::kill(pid, SIGKILL);
      return 1;
    }
    if (i >= 0) {
      totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
      peak = std::max(peak, peakKiB(pid));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fmt::print("{} {}\n", static_cast<long>(totalMs / runs), peak / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--corpus") == 0) {
    writeCorpus(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--big") == 0) {
    // One session of about 60 MB (or MB) written into DIR, and its
    // identifier.
    const std::string path = platform::path::Join({argv[2], std::string(argv[3]) + ".json"});
    std::filesystem::create_directories(argv[2]);
    const size_t mb = argc == 5 ? static_cast<size_t>(std::atol(argv[4])) : 60;
    auto data = session::MarshalSession(bigSession(argv[3], mb << 20));
    return data && platform::WriteFileAtomic(path, *data) ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
    return runToFirstRequest(argv[2], argv[3], std::atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
