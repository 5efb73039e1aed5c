// The interface with a long conversation open: a streamed word, the first
// frame, and the cost of sitting idle.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/platform/highlight/highlight.h"
#include "internal/platform/term/headless.h"
#include "internal/platform/term/screen.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {
namespace {

using namespace std::chrono_literals;

std::vector<session::Message> History(int n) {
  std::vector<session::Message> out;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back({.Role = nimbo::session::Role::kUser,
                     .Content = "Question " + std::to_string(i) +
                                ": why does the build fail on the CI runner?"});
      continue;
    }
    session::Message m{
        .Role = nimbo::session::Role::kAssistant, .TokensIn = 1200, .TokensOut = 340};
    if (i % 10 == 1) {
      m.Content = "Here is the fix:\n```go\nfunc main() {\n\tfmt.Println(\"hi\")\n}\n```\nDone.";
    } else {
      m.Content =
          "## Cause\n\nThe **linker** runs out of memory when `-j8` is used.\n\n"
          "- lower the jobs\n- or add swap\n\n> see the runner's limits";
    }
    m.Parts.push_back({.Type = session::PartType::kToolUse,
                       .ToolID = "c" + std::to_string(i),
                       .ToolName = "bash",
                       .ToolInput = {{"command", "make -j2 all"}},
                       .Status = nimbo::session::CallStatus::kPending});
    out.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<EngineHandle> Idle() {
  auto h = std::make_shared<EngineHandle>();
  h->provider = "gitlab";
  h->agent = "coder";
  return h;
}

Model Opened(int n) {
  Model m = New(nullptr, Idle(), nullptr, "coder", "duo-chat", "gitlab");
  m.Update(term::WindowSizeMsg{120, 40});
  m.conversation.Reload(History(n));
  m.updateViewport(true);
  return m;
}

// One streamed text event handled and the frame drawn.
void BM_TextEventWith1000Messages(benchmark::State& state) {
  Model m = Opened(1000);
  auto q = std::make_shared<EventQueue>(256);
  m.streamCh = q;
  m.isStreaming = true;
  m.cancel = [] {};
  m.updateViewport();
  for (auto _ : state) {
    m.Update(StreamMsg{{.Type = "text", .Content = "word "}, q->ID()});
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_TextEventWith1000Messages)->Unit(benchmark::kMillisecond);

// One piece of a streamed answer, as the loop handles it: the event, the
// frame, and the bytes the screen writes for it (120x40, words that wrap
// and paragraphs, as an answer streams).
void BM_StreamedPieceDrawn(benchmark::State& state) {
  Model m = Opened(static_cast<int>(state.range(0)));
  auto q = std::make_shared<EventQueue>(256);
  m.streamCh = q;
  m.isStreaming = true;
  m.cancel = [] {};
  m.updateViewport();
  term::Screen screen;
  screen.Resize(120, 40);
  (void)screen.Render(m.View(), m.Cursor());
  static const char* kPieces[] = {"the build fails ", "because the linker ", "runs out of memory, ",
                                  "so lower the jobs ", "or add swap space.\n\n"};
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    m.Update(StreamMsg{{.Type = "text", .Content = kPieces[i++ % std::size(kPieces)]}, q->ID()});
    bytes += screen.Render(m.View(), m.Cursor()).size();
  }
  state.counters["bytes/piece"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamedPieceDrawn)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Opening the conversation: every block rendered, then the first frame.
void BM_FirstFrameWith1000Messages(benchmark::State& state) {
  for (auto _ : state) {
    Model m = Opened(1000);
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_FirstFrameWith1000Messages)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the interface does for one turn besides streaming: the prompt
// shown at send time, the footers hidden, and at the end the conversation
// reloaded from the store (N stored messages, then the turn's two) and
// drawn. The messages laid out per turn are counted too.
void BM_TurnWith(benchmark::State& state) {
  std::vector<session::Message> stored = History(static_cast<int>(state.range(0)));
  for (size_t i = 0; i < stored.size(); ++i) stored[i].ID = "msg" + std::to_string(i);
  Model m = New(nullptr, Idle(), nullptr, "coder", "duo-chat", "gitlab");
  m.Update(term::WindowSizeMsg{120, 40});
  m.conversation.Reload(stored);
  m.updateViewport(true);
  benchmark::DoNotOptimize(m.View());
  const uint64_t before = m.conversation.LaidOut();
  int turn = 0;
  for (auto _ : state) {
    const std::string prompt = "question of turn " + std::to_string(turn);
    m.isStreaming = true;
    m.conversation.Append({.Role = nimbo::session::Role::kUser, .Content = prompt});
    m.updateViewport(true);
    benchmark::DoNotOptimize(m.View());
    stored.push_back(
        {.ID = "u" + std::to_string(turn), .Role = nimbo::session::Role::kUser, .Content = prompt});
    stored.push_back({.ID = "a" + std::to_string(turn),
                      .Role = nimbo::session::Role::kAssistant,
                      .Content = "## Answer\n\n- of turn " + std::to_string(turn),
                      .TokensOut = 9});
    m.isStreaming = false;
    m.conversation.Reload(stored);
    m.updateViewport();
    benchmark::DoNotOptimize(m.View());
    ++turn;
    // The next turn starts from the same history.
    state.PauseTiming();
    stored.resize(stored.size() - 2);
    m.conversation.Reload(stored);
    m.updateViewport();
    state.ResumeTiming();
  }
  state.counters["laid_out_per_turn"] = static_cast<double>(m.conversation.LaidOut() - before) /
                                        static_cast<double>(state.iterations());
  // (Going back after a turn lays nothing out: the history's rows stay.)
}
BENCHMARK(BM_TurnWith)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Ten seconds idle with the conversation open, the loop handling its own
// ticks (cursor blink, status expiry); CPU as a share of wall time, and the
// process's peak resident memory.
void BM_IdleTenSecondsWith1000Messages(benchmark::State& state) {
  for (auto _ : state) {
    Model m = New(nullptr, Idle(), nullptr, "coder", "duo-chat", "gitlab");
    term::Headless h(m, 120, 40);
    m.conversation.Reload(History(1000));
    m.updateViewport(true);
    h.Drain(100ms);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    h.WaitFor([] { return false; }, 10s);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["idle_cpu_percent"] = 100.0 * (CpuSeconds() - cpu0) / wall;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_IdleTenSecondsWith1000Messages)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace nimbo::tui

int main(int argc, char** argv) {
#ifdef NIMBO_HIGHLIGHT_MODULE
  // Code blocks highlighted as in the installed program.
  nimbo::highlight::SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
