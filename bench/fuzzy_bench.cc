// The fuzzy replacement chain on repetitive files, where a window-by-window
// search does lines x search-lines work.
//
//   Braces/<search>: 120 KB of "    }" lines (20,480 of them) and a search
//                    text of 2,000 lines (unindented "}", exact, or with a
//                    last line that occurs nowhere).
//   ALines/<search>: "a\n" x 32,000 with half of it as the search text
//                    (with and without its final line break).
// Wall-clock time of one FuzzyReplace call; the aim is well under 50 ms
// each in a release build.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/tool/fuzzymatch.h"

namespace {

using nimbo::tool::FuzzyReplace;

std::string Repeat(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

const std::string& Braces() {
  static const std::string text = Repeat("    }\n", 20480);
  return text;
}

const std::string& ALines() {
  static const std::string text = Repeat("a\n", 32000);
  return text;
}

void Run(benchmark::State& state, const std::string& content, const std::string& find) {
  for (auto _ : state) {
    auto out = FuzzyReplace(content, find, "X", false);
    benchmark::DoNotOptimize(out);
  }
}

void BracesUnindented(benchmark::State& s) { Run(s, Braces(), Repeat("}\n", 2000)); }
void BracesExact(benchmark::State& s) { Run(s, Braces(), Repeat("    }\n", 2000)); }
void BracesLastLineDiffers(benchmark::State& s) { Run(s, Braces(), Repeat("    }\n", 1999) + "x"); }
void ALinesHalf(benchmark::State& s) { Run(s, ALines(), Repeat("a\n", 16000)); }
void ALinesHalfNoFinalBreak(benchmark::State& s) { Run(s, ALines(), Repeat("a\n", 15999) + "a"); }

BENCHMARK(BracesUnindented)->Name("Braces/unindented")->Unit(benchmark::kMillisecond);
BENCHMARK(BracesExact)->Name("Braces/exact")->Unit(benchmark::kMillisecond);
BENCHMARK(BracesLastLineDiffers)->Name("Braces/last-line-differs")->Unit(benchmark::kMillisecond);
BENCHMARK(ALinesHalf)->Name("ALines/half")->Unit(benchmark::kMillisecond);
BENCHMARK(ALinesHalfNoFinalBreak)
    ->Name("ALines/half-no-final-break")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
