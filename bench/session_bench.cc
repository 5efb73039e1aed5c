// Opening a store over a large session directory, and listing it.
//
//   NewStore: 10,000 sessions of 20 short messages (~10 KB per file); the
//             bytes/s figure is session files read and decoded.
//   List:     the same 10,000 sessions, newest first.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <string>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/time.h"
#include "internal/session/session.h"

namespace {

using nimbo::platform::Time;
using namespace nimbo::session;

constexpr int kSessions = 10000;
constexpr int kMessages = 20;

// The corpus directory, and the total size of its files behind BM_NewStore's reported rate.
struct Corpus {
  std::string dir;
  int64_t bytes = 0;
};

Session makeSession(int n) {
  Session s;
  // Fixed-width hex identifiers offset from 0x10000000 stay distinct and eight digits long; for
  // example, n = 255 gives "100000ff".
  s.ID = fmt::format("{:08x}", 0x10000000u + static_cast<unsigned>(n));
  s.Title = fmt::format("Refactor the config loader, part {}", n);
  s.Agent = "coder";
  s.Model = "claude-sonnet-4-20250514";
  s.Provider = "anthropic";
  s.CreatedAt = Time::FromUnix(1700000000 + n, 123456789, 3600);
  // Since 7 and 10,000 share no factor, n * 7 % kSessions hits each value from 0 to 9,999 once.
  // Update order therefore differs from creation order: n = 1 gets offset 7, and n = 1429 gets 3.
  s.UpdatedAt = Time::FromUnix(1700000000 + n * 7 % kSessions, 987654321, 3600);
  s.Summary.emplace();
  s.Status = nimbo::session::StatusType::kIdle;
  for (int i = 0; i < kMessages; ++i) {
    Message m;
    // n * kMessages + i keeps message identifiers unique across all sessions.
    m.ID = fmt::format("{:08x}", 0xa0000000u + static_cast<unsigned>(n * kMessages + i));
    m.CreatedAt = Time::FromUnix(1700000000 + n + i, 5000 * i, 3600);
    // Even positions are user prompts and odd ones are assistant replies, ten of each.
    if (i % 2 == 0) {
      m.Role = nimbo::session::Role::kUser;
      m.Content = fmt::format(
          "Please look at internal/config/loader.go line {} and tell me why the "
          "environment layer <NIMBO_MODEL> is not applied when a project file sets it.",
          i * 10);
    } else {
      m.Role = nimbo::session::Role::kAssistant;
      m.Content =
          "The project layer is merged after the environment layer, so its value wins. "
          "Moving the merge of environment variables after the JSON files fixes it; "
          "I will make that change and add a test for the order.";
      m.Parts.push_back(Part{.Type = nimbo::session::PartType::kText,
                             .Content = "The project layer is merged last."});
      m.TokensIn = 1200 + i;
      m.TokensOut = 180 + i;
      m.Cost = 0.0036 + i * 1e-5;
      m.AgentName = "coder";
      m.FinishReason = nimbo::session::StopReason::kEndTurn;
      // The summary totals are summed from the assistant messages, so they agree with them.
      s.Summary->TokensIn += m.TokensIn;
      s.Summary->TokensOut += m.TokensOut;
      s.Summary->TotalCost += m.Cost;
    }
    s.Messages.push_back(std::move(m));
  }
  return s;
}

// Written once per process without the store (whose writes are synced, far
// too slow to lay out 10,000 files for a benchmark), removed at exit.
const Corpus& corpus() {
  // The static initializer runs this lambda once. The Corpus is never freed, so the exit handler
  // below can still read its directory.
  static const Corpus* c = [] {
    auto* c = new Corpus;
    auto tmp = nimbo::platform::MakeTempDir("session-bench");
    if (!tmp) std::abort();
    c->dir = *tmp;
    for (int n = 0; n < kSessions; ++n) {
      Session s = makeSession(n);
      std::string data = *MarshalSession(s);
      c->bytes += static_cast<int64_t>(data.size());
      std::string file = nimbo::platform::path::Join({c->dir, s.ID + ".json"});
      if (!nimbo::platform::AppendFile(file, data)) std::abort();
    }
    return c;
  }();
  static const int cleanup = std::atexit([] { (void)nimbo::platform::RemoveAll(c->dir); });
  (void)cleanup;
  return *c;
}

void BM_NewStore(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto store = NewStore(c.dir);
    // Each iteration opens a store from scratch on the same files. A list shorter than kSessions
    // means some file was not loaded, and the run stops.
    if (!store || (*store)->List().size() != kSessions) {
      state.SkipWithError("store did not load every session");
      return;
    }
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
  state.counters["file_kb"] = static_cast<double>(c.bytes) / kSessions / 1024;
}
// Real time rather than CPU time, since opening the store waits on file reads.
BENCHMARK(BM_NewStore)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_List(benchmark::State& state) {
  // Opened once outside the loop, so only List is timed.
  auto store = NewStore(corpus().dir);
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto list = (*store)->List();
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
