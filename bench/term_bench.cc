// The terminal screen's cost per frame: a full 200x60 frame in which one row
// changed, diffed against the previous one, next to the same frame drawn in
// full (what a renderer without a diff would write every time).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/core.h>

#include "internal/platform/term/screen.h"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 60;

// Rows of styled text the width of the screen, as a conversation view has.
std::string Frame(int changed_row, int tick) {
  std::string f;
  for (int r = 0; r < kHeight; ++r) {
    if (r > 0) f += '\n';
    std::string text = r == changed_row ? fmt::format("streaming word {} ", tick)
                                        : fmt::format("row {} of the conversation ", r);
    std::string row;
    while (row.size() < kWidth) row += text;
    row.resize(kWidth);
    f += "\x1b[38;2;205;214;244m" + row + "\x1b[0m";
  }
  return f;
}

void BM_RedrawOneRowChanged(benchmark::State& state) {
  nimbo::term::Screen s;
  s.Resize(kWidth, kHeight);
  std::string a = Frame(30, 0), b = Frame(30, 1);
  s.Render(a);
  size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    std::string out = s.Render(flip ? a : b);
    bytes += out.size();
    flip = !flip;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes/frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RedrawOneRowChanged);

void BM_RedrawFull(benchmark::State& state) {
  nimbo::term::Screen s;
  s.Resize(kWidth, kHeight);
  std::string a = Frame(30, 0), b = Frame(30, 1);
  size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    s.Invalidate();
    std::string out = s.Render(flip ? a : b);
    bytes += out.size();
    flip = !flip;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes/frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RedrawFull);

void BM_UnchangedFrame(benchmark::State& state) {
  nimbo::term::Screen s;
  s.Resize(kWidth, kHeight);
  std::string a = Frame(30, 0);
  s.Render(a);
  for (auto _ : state) benchmark::DoNotOptimize(s.Render(a));
}
BENCHMARK(BM_UnchangedFrame);

}  // namespace

BENCHMARK_MAIN();
