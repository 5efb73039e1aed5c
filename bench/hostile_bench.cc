// Hostile text at the sizes a model reply or an edit can bring, each timed
// in one run (a slow case would take minutes to repeat):
//
//   Markdown/nested-emphasis-16KB  "**" x 4,000, "x", "**" x 4,000
//   Markdown/wide-table-128KB      header, rule and two rows of 8,192 cells
//   Markdown/ordinary-1MB          prose, lists, small tables and code blocks
//   Fuzzy/one-line-192KB           a 192 KB one-line file of like records and
//                                  an old string quoting all of it with one
//                                  byte changed
//
// The Markdown cases go through the interface's renderer at width 100. The
// aims: 50 ms, 100 ms, 0.3 s and 0.2 s. Markdown/hostile-1MB/<n> adds the
// forms the parser library is slow on, a megabyte each (see Hostile).
#include <string>

#include <benchmark/benchmark.h>

#include "internal/platform/highlight/highlight.h"
#include "internal/platform/style/style.h"
#include "internal/tool/fuzzymatch.h"
#include "internal/tui/components/markdown.h"

namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

void RenderOnce(benchmark::State& state, const std::string& text) {
  nimbo::style::SetProfile(nimbo::style::Profile::kTrueColor);
#ifdef NIMBO_HIGHLIGHT_MODULE
  nimbo::highlight::SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
#endif
  auto md = nimbo::components::NewMarkdownRenderer(100, "dark");
  md->Render("warm-up\n\n```go\nx := 1\n```\n");
  size_t out = 0;
  for (auto _ : state) {
    auto r = md->Render(text);
    out = r.text.size();
    benchmark::DoNotOptimize(r.text);
  }
  state.counters["in_KB"] = static_cast<double>(text.size()) / 1024;
  state.counters["out_KB"] = static_cast<double>(out) / 1024;
}

void NestedEmphasis(benchmark::State& s) {
  RenderOnce(s, Repeat("**", 4000) + "x" + Repeat("**", 4000));
}

void WideTable(benchmark::State& s) {
  const size_t cells = 8192;
  RenderOnce(s, Repeat("| a ", cells) + "|\n" + Repeat("|---", cells) + "|\n" +
                    Repeat("| b ", cells) + "|\n" + Repeat("| c ", cells) + "|\n");
}

std::string OrdinaryReply(size_t size) {
  const std::string code =
      "```go\n"
      "func (s *Store) Get(id string) (*Session, error) {\n"
      "\ts.mu.RLock()\n"
      "\tdefer s.mu.RUnlock() // readers share the lock\n"
      "\tif x, ok := s.byID[id]; ok && x.Count > 42 {\n"
      "\t\treturn x, nil\n"
      "\t}\n"
      "\treturn nil, fmt.Errorf(\"session %q not found\", id)\n"
      "}\n"
      "```\n\n";
  std::string md;
  for (int section = 1; md.size() < size; ++section) {
    md += "## Step " + std::to_string(section) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      md +=
          "The store keeps **one session per file** and rewrites it whole under its "
          "lock, so readers see the old or the new text; see `Store::save` and "
          "[the notes](https://example.test/notes) — déjà vu ✓ 更新しました.\n"
          "A second line of the same paragraph, *wrapped* like the first one.\n\n";
    }
    md += "- an item with `code`\n  - a nested item\n- [x] a finished item\n\n";
    md += "> A quoted remark that spans\n> two lines.\n\n";
    md += "| file | lines |\n|------|------:|\n| store.cc | 412 |\n| codec.cc | 678 |\n\n";
    md += code;
  }
  return md;
}

void Ordinary(benchmark::State& s) { RenderOnce(s, OrdinaryReply(size_t{1} << 20)); }

void OneLineEdit(benchmark::State& state) {
  // One-line JSON of like records: the words repeat, which is what made
  // a pattern of them costly to search.
  std::string content;
  while (content.size() < 192 * 1024) content += "{\"id\": 1, \"ok\": true}, ";
  std::string find = content;
  find[find.size() / 2 + 3] = '#';
  for (auto _ : state) {
    auto out = nimbo::tool::FuzzyReplace(content, find, "X", false);
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_KB"] = static_cast<double>(content.size()) / 1024;
}

// Forms the parser library is slow on, each about 1 MB; the aim is well
// under a second for every one.
std::string Hostile(int form) {
  const size_t n = size_t{1} << 20;
  switch (form) {
    case 0:
      return Repeat("![", n / 6) + Repeat("[]()", n / 6);
    case 1:
      return Repeat("a@", n / 2);
    case 2:
      return "www.a" + Repeat(")", n);
    case 3:
      return "www.a" + Repeat(";", n);
    case 4:
      return Repeat("|a", 128) + "|\n" + Repeat("|-", 128) + "|\n" + Repeat("a\n", n / 2);
    case 5:
      return Repeat("> ", n / 2) + "a";
    case 6:
      return Repeat("- ", n / 2) + "a";
    case 7:
      return Repeat("**", n / 4) + "x" + Repeat("**", n / 4);
    case 8:
      return Repeat("* an item\n", n / 10);
    case 9:
      return Repeat("|a", 64) + "|\n" + Repeat("|-", 64) + "|\n" +
             Repeat(Repeat("|b", 64) + "|\n", n / 130);
    case 10:
      return Repeat("[", n / 2) + "a" + Repeat("]", n / 2);
    case 11:
      return "| a | b |\n|---|---|\n" + Repeat("| x | y |\n", n / 10);
    case 12: {
      std::string s;
      for (size_t depth = 0; s.size() < n; ++depth) s += Repeat("  ", depth % 2000) + "- a\n";
      return s;
    }
    case 13:
      return Repeat("a.b@", n / 4);
    default:
      return Repeat("<!--", n / 4);
  }
}

void HostileForm(benchmark::State& s) { RenderOnce(s, Hostile(static_cast<int>(s.range(0)))); }

BENCHMARK(HostileForm)
    ->Name("Markdown/hostile-1MB")
    ->DenseRange(0, 14)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(NestedEmphasis)
    ->Name("Markdown/nested-emphasis-16KB")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(WideTable)
    ->Name("Markdown/wide-table-128KB")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Ordinary)->Name("Markdown/ordinary-1MB")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OneLineEdit)->Name("Fuzzy/one-line-192KB")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
