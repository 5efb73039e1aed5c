// The grep tool against bare rg over one large tree.
//
//   Tree: 20,000 generated source files (200 directories of 100, ~1.3 KB
//         each); one file in ten holds a rare marker line, every file holds
//         a few common lines.
//   GrepTool/<case>: the tool end to end (rg run, output read, counted,
//                    cut to 200 lines and formatted).
//   BareRipgrep/<case>: rg with the same arguments through the same process
//                       runner, output captured and dropped.
// Both are wall-clock times; the tool should stay within 1.2x of bare rg.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/tool/grep.h"

namespace {

using namespace nimbo;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;

const std::string& Tree() {
  static const std::string dir = [] {
    auto made = platform::MakeTempDir("nimbo-grep-bench-");
    if (!made) std::abort();
    for (int d = 0; d < kDirs; ++d) {
      std::string sub = platform::path::Join({*made, fmt::format("pkg{:03}", d)});
      if (!platform::MkdirAll(sub)) std::abort();
      for (int f = 0; f < kFilesPerDir; ++f) {
        int n = d * kFilesPerDir + f;
        std::string body = fmt::format("package pkg{:03}\n\nimport \"fmt\"\n\n", d);
        for (int i = 0; i < 12; ++i) {
          body += fmt::format("func helper{}_{}(x int) int {{ return x * {} }}\n", n, i, i + 1);
          if (i % 4 == 0) body += "\t// TODO: revisit this branch\n";
        }
        if (n % 10 == 0) body += fmt::format("var needle_{} = \"rare marker\"\n", n);
        // Plain writes: the tree is scratch, and 20,000 fsyncs would dwarf
        // the searches being measured.
        std::ofstream(platform::path::Join({sub, fmt::format("f{:03}.go", f)})) << body;
      }
    }
    std::atexit([] { (void)platform::RemoveAll(Tree()); });
    return *made;
  }();
  return dir;
}

const char* PatternOf(int which) { return which == 0 ? "needle_[0-9]+" : "TODO: revisit"; }

void GrepTool(benchmark::State& state) {
  const std::string& root = Tree();
  tool::ToolDef def = tool::GrepTool();
  tool::Json input{{"pattern", PatternOf(static_cast<int>(state.range(0)))}};
  for (auto _ : state) {
    auto r = def.Execute(Context(), {.WorkDir = root}, input);
    if (!r || r->IsError) state.SkipWithError("grep tool failed");
    benchmark::DoNotOptimize(r);
  }
}

void BareRipgrep(benchmark::State& state) {
  const std::string& root = Tree();
  platform::Command cmd;
  cmd.argv = {"rg",
              "--line-number",
              "--no-heading",
              "--color=never",
              "--max-count=100",
              "--max-filesize=1M",
              "--",
              PatternOf(static_cast<int>(state.range(0))),
              root};
  for (auto _ : state) {
    auto r = platform::RunProcess(Context(), cmd);
    if (!r || r->exit_code != 0) state.SkipWithError("rg failed");
    benchmark::DoNotOptimize(r);
  }
}

// 0: 2,000 matches of a rare line; 1: 60,000 matches, cut to 200.
BENCHMARK(GrepTool)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareRipgrep)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
