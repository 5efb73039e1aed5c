// Drawing an answer: Markdown of a 2,000-line assistant message with ten
// code blocks, and highlighting of a 5,000-line source file.
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/platform/highlight/highlight.h"
#include "internal/platform/markdown/markdown.h"
#include "internal/platform/style/style.h"

namespace {

// Eight lines of Go holding a comment, a quoted string with escapes, a number and keywords, so the
// highlighter meets several token kinds. Both the code blocks and the highlighted file repeat it.
const char* kCode =
    "func (s *Store) Get(id string) (*Session, error) {\n"
    "\ts.mu.RLock()\n"
    "\tdefer s.mu.RUnlock() // readers share the lock\n"
    "\tif x, ok := s.byID[id]; ok && x.Count > 42 {\n"
    "\t\treturn x, nil\n"
    "\t}\n"
    "\treturn nil, fmt.Errorf(\"session %q not found\", id)\n"
    "}\n";

std::string Message() {
  std::string md = "# Plan\n\n";
  // Counts newlines to bound the message; "# Plan\n\n" accounts for the first two.
  int lines = 2;
  for (int block = 0; lines < 2000; ++block) {
    for (int p = 0; p < 20 && lines < 2000; ++p) {
      md += "Step " + std::to_string(p) +
            ": read **the file**, check that `a < b` holds and see "
            "[the docs](https://example.test/docs) — déjà vu ✓ 更新しました.\n";
      ++lines;
      if (p % 5 == 4) md += "\n", ++lines;
    }
    md += "- an item\n  - a nested item\n- [x] done\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n";
    lines += 8;
    if (block < 10) {
      md += "```go\n";
      for (int k = 0; k < 4; ++k) md += kCode;
      md += "```\n\n";
      // Each code block is the fence, 4 × 8 lines of kCode, the closing fence and a blank line,
      // which makes 35 lines. Only blocks 0 to 9 get one.
      lines += 35;
    }
  }
  return md;
}

void BM_MarkdownMessage(benchmark::State& state) {
  // The colour profile is process-wide and the highlight benchmark sets another, so each benchmark
  // sets its own first.
  nimbo::style::SetProfile(nimbo::style::Profile::kTrueColor);
  auto r = nimbo::markdown::Renderer::Create({.width = 100, .style = "dark"});
  std::string md = Message();
  for (auto _ : state) benchmark::DoNotOptimize((*r)->Render(md));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_MarkdownMessage)->Unit(benchmark::kMillisecond);

void BM_HighlightFile(benchmark::State& state) {
  nimbo::style::SetProfile(nimbo::style::Profile::kAnsi256);
  // Two header lines plus eight per copy of kCode means the loop below stops after 625 copies, at
  // 5,002 lines.
  std::string src = "package store\n\n";
  while (std::count(src.begin(), src.end(), '\n') < 5000) src += kCode;
  if (!nimbo::highlight::Available()) {
    state.SkipWithError("the highlighting module is not beside the benchmark");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(nimbo::highlight::Highlight(src, "go", "monokai"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_HighlightFile)->Unit(benchmark::kMillisecond);

}  // namespace

// A hand-written main, so that when the build defines the module path, it is set before any
// benchmark runs.
int main(int argc, char** argv) {
#ifdef NIMBO_HIGHLIGHT_MODULE
  nimbo::highlight::SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
