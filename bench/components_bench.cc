// The interface's text services at the sizes a long answer brings: Render of
// a 2,000-line assistant message holding ten fenced blocks, and the boxed
// highlighting of one 500-line block, each with the renderer already built.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/platform/highlight/highlight.h"
#include "internal/platform/markdown/markdown.h"
#include "internal/platform/style/style.h"
#include "internal/tui/components/markdown.h"
#include "internal/tui/components/syntax.h"

namespace {

namespace components = nimbo::components;

const char* kCodeLines[] = {
    "func (s *Store) Get(id string) (*Session, error) {",
    "\ts.mu.RLock()",
    "\tdefer s.mu.RUnlock()",
    "\tif sess, ok := s.sessions[id]; ok { return sess.Copy(), nil }",
    "\treturn nil, fmt.Errorf(\"session not found: %s\", id) // 42",
    "}",
};

std::string Code(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    if (i > 0) out += "\n";
    out += kCodeLines[i % 6];
  }
  return out;
}

// 2,000 lines: prose paragraphs, lists and headings around ten 40-line blocks.
std::string AssistantMessage() {
  std::string out;
  int lines = 0;
  for (int block = 0; block < 10; ++block) {
    out += "## Step " + std::to_string(block + 1) + "\n\n";
    lines += 2;
    for (int i = 0; i < 150; ++i, ++lines) {
      if (i % 10 == 9) {
        out += "\n";
      } else if (i % 25 < 3) {
        out += "- an item with `code`, **bold** text and a [link](https://example.test/x)\n";
      } else {
        out +=
            "The store keeps one session per file and rewrites it whole under its lock, "
            "so readers see the old or the new text.\n";
      }
    }
    out += "\n```go\n" + Code(40) + "\n```\n\n";
    lines += 45;
  }
  while (lines < 2000) {
    out += "Closing words of the answer, wrapped like any other paragraph.\n";
    ++lines;
  }
  return out;
}

void Setup() {
  nimbo::style::SetProfile(nimbo::style::Profile::kAnsi256);
#ifdef NIMBO_HIGHLIGHT_MODULE
  nimbo::highlight::SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
#endif
}

void BM_RenderAssistantMessage(benchmark::State& state) {
  Setup();
  const std::string text = AssistantMessage();
  auto md = components::NewMarkdownRenderer(76, "dark");
  md->Render("warm-up");
  for (auto _ : state) {
    auto r = md->Render(text);
    benchmark::DoNotOptimize(r.text);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_RenderAssistantMessage)->Unit(benchmark::kMillisecond);

// The platform renderer alone, to show what the component adds (sanitising).
void BM_RenderAssistantMessagePlatformOnly(benchmark::State& state) {
  Setup();
  const std::string text = AssistantMessage();
  auto md = nimbo::markdown::Renderer::Create({.width = 76, .style = "dark"});
  if (!md) {
    state.SkipWithError("no renderer");
    return;
  }
  for (auto _ : state) {
    auto r = (*md)->Render(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderAssistantMessagePlatformOnly)->Unit(benchmark::kMillisecond);

void BM_HighlightCodeBlock500(benchmark::State& state) {
  Setup();
  const std::string code = Code(500);
  auto hl = components::NewSyntaxHighlighter("monokai");
  hl->HighlightCodeBlock("x := 1", "go");  // loads the module
  for (auto _ : state) {
    std::string box = hl->HighlightCodeBlock(code, "go");
    benchmark::DoNotOptimize(box);
  }
  state.SetLabel(nimbo::highlight::Available() ? "highlighted" : "module absent: plain");
}
BENCHMARK(BM_HighlightCodeBlock500)->Unit(benchmark::kMillisecond);

// Highlighting without the box, to show what the box costs.
void BM_Highlight500(benchmark::State& state) {
  Setup();
  const std::string code = Code(500);
  auto hl = components::NewSyntaxHighlighter("monokai");
  for (auto _ : state) {
    std::string out = hl->Highlight(code, "go");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Highlight500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
