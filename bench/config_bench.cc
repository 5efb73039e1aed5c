// Load() with every settings layer present: the YAML file, .nimbo/config.json,
// both files of three configuration directories, NIMBO_CONFIG, the managed
// directory and NIMBO_CONFIG_CONTENT (10 files in all).
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "internal/config/config.h"
#include "internal/platform/file.h"

namespace {

namespace platform = nimbo::platform;

// The text holds a line comment and a trailing comma, and the same text is written to both the
// .json and the .jsonc paths below.
const char* kSettings = R"({
  // a typical hand-written settings file
  "provider": "anthropic",
  "model": "claude-sonnet-4-5",
  "max_tokens": 8192,
  "theme": "dark",
  "agent": {"coder": {"steps": 40, "temperature": 0.2, "tools": ["bash", "read", "edit"]}},
  "provider_config": {"openai": {"base_url": "http://127.0.0.1:1", "options": {"timeout": 30}}},
  "permission": {"bash": "ask", "edit": {"*.md": "allow", "src/**/*.ts": "ask"}},
  "mcp": {"files": {"type": "local", "command": ["npx", "server"], "env": {"A": "{env:HOME}"}}},
  "server": {"port": 4096},
  "instructions": ["Be brief."],
})";

// Creates the parent directory, cut at the last '/', then writes the file only if that succeeded;
// any failure ends the process with status 1, so the timed loop never runs with a layer missing.
void Write(const std::string& path, const std::string& content) {
  auto st = platform::MkdirAll(path.substr(0, path.rfind('/')));
  if (st) st = platform::WriteFileAtomic(path, content);
  if (!st) {
    fprintf(stderr, "setup: %s\n", st.error().What().c_str());
    exit(1);
  }
}

void BM_LoadAllLayers(benchmark::State& state) {
  auto root = platform::MakeTempDir("nimbo-config-bench");
  if (!root) {
    state.SkipWithError("no temp dir");
    return;
  }
  // Three trees under one temporary root: a home for the user-level files, a project two levels
  // down whose parent work directory holds its own .nimbo, and a managed directory.
  const std::string home = *root + "/home";
  const std::string cwd = *root + "/work/project";
  const std::string managed = *root + "/managed";
  Write(home + "/.config/nimbo/nimbo.json", kSettings);  // also the YAML layer
  Write(home + "/.config/nimbo/nimbo.jsonc", kSettings);
  Write(cwd + "/.nimbo/config.json", R"({"theme": "light"})");
  Write(cwd + "/.nimbo/nimbo.jsonc", kSettings);
  Write(cwd + "/.nimbo/nimbo.json", kSettings);
  Write(*root + "/work/.nimbo/nimbo.json", kSettings);
  Write(home + "/.nimbo/nimbo.jsonc", kSettings);
  Write(*root + "/custom.jsonc", kSettings);
  Write(managed + "/nimbo.jsonc", kSettings);
  Write(managed + "/nimbo.json", R"({"log_level": "info"})");

  // The third argument 1 replaces any value already set, and the variables stay set for the rest
  // of the process.
  setenv("HOME", home.c_str(), 1);
  setenv("NIMBO_TEST_MANAGED_CONFIG_DIR", managed.c_str(), 1);
  setenv("NIMBO_CONFIG", (*root + "/custom.jsonc").c_str(), 1);
  setenv("NIMBO_CONFIG_CONTENT", R"({"layout": "wide"})", 1);
  if (chdir(cwd.c_str()) != 0) {
    state.SkipWithError("chdir failed");
    return;
  }

  // Each iteration runs a full Load over all ten files and the two variables; the temporary root
  // is removed only after the loop.
  for (auto _ : state) {
    auto cfg = nimbo::config::Load();
    if (!cfg) state.SkipWithError(cfg.error().What().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  (void)platform::RemoveAll(*root);
}
BENCHMARK(BM_LoadAllLayers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
