/*
 * Tests the glob tool's two ways of listing files against one temporary tree. matchGlob and
 * globNative are called directly, and the tool itself is run through its Execute, both with rg on
 * PATH and without it. The fixture's tree holds hidden entries, the heavy directory names at the
 * top and nested under pkg, and a symbolic link, so each case shows where rg's rules and the
 * walk's rules part. Answers are checked by their heading and by the paths below it, which Listed
 * splits out. Runs without rg use a ScopedEnv that points PATH at an empty directory.
 */
#include "internal/tool/glob.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Sets both the access and the modification time to `sec` whole seconds. AT_SYMLINK_NOFOLLOW makes
// a link's own times change, not its target's. A failing call stops the test and names the path.
void SetMtime(const std::string& path, time_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The paths listed below the answer's heading.
std::vector<std::string> Listed(const std::string& output) {
  // The heading ends in a blank line, so everything after the first "\n\n" is the list. An answer
  // with no blank line, such as "No files matching pattern: *.rs", lists nothing.
  auto at = output.find("\n\n");
  if (at == std::string::npos) return {};
  return platform::Split(output.substr(at + 2), "\n");
}

TEST(MatchGlobTest, Cases) {
  struct Case {
    std::string pattern, path;
    bool match;
  };
  // Each row goes through matchGlob alone, without the walk's base-name rule, so "*.md" against
  // "docs/README.md" fails here even though the walk lists that file.
  const Case cases[] = {
      {"**/*.go", "a/b/c.go", true},
      {"**/*.go", "c.go", true},
      {"**/*.go", "c.ts", false},
      // Only what follows the one "**" counts, against the base name.
      {"src/**/*.ts", "lib/x.ts", true},
      {"src/**", "anything/at/all", true},
      {"**", "x", true},
      {"docs/**/*.md", "docs/a/README.txt", false},
      // Not exactly one "**": the whole pattern against the whole path,
      // "*" never crossing "/".
      {"a/**/b/**/c.txt", "a/x/b/y/c.txt", true},
      {"a/**/b/**/c.txt", "a/x/y/b/y/c.txt", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/sub/a.ts", false},
      {"*.md", "docs/README.md", false},
      {"src/[ab].ts", "src/b.ts", true},
      {"src/[", "src/[", false},  // malformed: matches nothing
      {"**/[", "x/[", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchGlob(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

class GlobToolTest : public ::testing::Test {
 protected:
  // In this tree, .env and .hidden are hidden. build, node_modules, vendor, dist, .cache,
  // __pycache__, .next and .git are names the walk must never enter, whether at the top or below
  // pkg. srclink is a link to src.
  void SetUp() override {
    for (const char* f :
         {"README.md", "docs/guide.md", "docs/deep/notes.md", "src/a.ts", "src/sub/b.ts",
          "lib/c.ts", "lib/c.go", ".hidden/h.ts", ".env", "build/out.ts", "node_modules/m/index.ts",
          "vendor/v.go", "pkg/dist/d.ts", "pkg/.cache/c.ts", "pkg/__pycache__/p.ts",
          "pkg/.next/n.ts", ".git/HEAD"}) {
      dir_.Write(f, "x");
    }
    // The link target is relative, so the link stays valid wherever the temporary directory lives.
    ASSERT_EQ(symlink("src", dir_.Join("srclink").c_str()), 0);
  }
  // An empty work_dir means the fixture's tree. An error value from Execute fails the test and
  // yields an empty ToolResult, so later checks fail on its empty Output instead of crashing.
  ToolResult Glob(const Json& input, std::string work_dir = "") {
    if (work_dir.empty()) work_dir = dir_.path();
    auto r = def_.Execute(Context(), {.WorkDir = work_dir}, input);
    EXPECT_TRUE(r) << "glob returned an error value";
    return r ? *r : ToolResult{};
  }
  // globNative returns root joined with each relative path, so cutting the root and one separator
  // turns a result such as root + "/src/a.ts" into "src/a.ts".
  std::vector<std::string> Native(const std::string& pattern) {
    auto r = globNative(dir_.path(), pattern);
    EXPECT_TRUE(r);
    std::vector<std::string> rel;
    for (const auto& p : r.value_or(std::vector<std::string>{})) {
      rel.push_back(p.substr(dir_.path().size() + 1));
    }
    return rel;
  }

  testing::TempDir dir_;
  ToolDef def_ = GlobTool();
};

TEST_F(GlobToolTest, NativeWalk) {
  struct Case {
    std::string pattern;
    std::vector<std::string> found;  // in walk order
  };
  // Expected lists follow the walk's byte order: ".env" comes before "README.md", which comes
  // before "docs/...", since '.' < 'R' < 'd'.
  const Case cases[] = {
      {"*.md", {"README.md", "docs/deep/notes.md", "docs/guide.md"}},
      {"**/*.go", {"lib/c.go"}},
      // Only the part after "**" is matched, so .ts files outside src too;
      // the skipped directories are never entered, hidden ones are.
      {"src/**/*.ts", {".hidden/h.ts", "lib/c.ts", "src/a.ts", "src/sub/b.ts"}},
      {"src/*.ts", {"src/a.ts"}},
      {"docs/*/notes.md", {"docs/deep/notes.md"}},
      // A link is an entry of its own, never entered.
      {"srclink", {"srclink"}},
      {"src/**",
       {".env", ".hidden/h.ts", "README.md", "docs/deep/notes.md", "docs/guide.md", "lib/c.go",
        "lib/c.ts", "src/a.ts", "src/sub/b.ts", "srclink"}},
      {"[", {}},
      {"*.rs", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Native(c.pattern), ElementsAreArray(c.found)) << c.pattern;
  }

  // A root that is itself a skipped directory yields nothing.
  auto build = globNative(dir_.Join("build"), "*.ts");
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->empty());
  // A root that does not exist gives an empty list, not a failure.
  auto missing = globNative(dir_.Join("missing"), "*");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(GlobToolTest, WithRipgrep) {
  ToolResult md = Glob(Json{{"pattern", "*.md"}});
  EXPECT_FALSE(md.IsError);
  EXPECT_THAT(md.Output, StartsWith("Found 3 files matching '*.md':\n\n"));
  EXPECT_THAT(Listed(md.Output),
              UnorderedElementsAreArray({"README.md", "docs/guide.md", "docs/deep/notes.md"}));

  // rg's own rules: hidden entries and links left out, build, vendor and
  // the like entered (the walk does the opposite).
  ToolResult ts = Glob(Json{{"pattern", "*.ts"}});
  // Listed paths are relative to the search root, and their order is not checked here.
  EXPECT_THAT(Listed(ts.Output),
              UnorderedElementsAreArray({"src/a.ts", "src/sub/b.ts", "lib/c.ts", "build/out.ts",
                                         "node_modules/m/index.ts", "pkg/dist/d.ts",
                                         "pkg/__pycache__/p.ts"}));

  // A relative path is taken from the working directory.
  ToolResult sub = Glob(Json{{"pattern", "*.ts"}, {"path", "src"}});
  // With path "src" the root is the tree's src directory, and paths are given relative to it:
  // "a.ts", not "src/a.ts".
  EXPECT_THAT(Listed(sub.Output), UnorderedElementsAreArray({"a.ts", "sub/b.ts"}));
}

TEST_F(GlobToolTest, RipgrepAnchorsPatternsAtTheCurrentDirectory) {
  // rg runs in the process's directory, which is the project in use; its
  // globs with a "/" are anchored there.
  std::string old = platform::WorkingDir();
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  ToolResult ts = Glob(Json{{"pattern", "src/**/*.ts"}});
  // The old directory is restored before any check, so later tests run there whatever this one
  // finds.
  ASSERT_EQ(chdir(old.c_str()), 0);
  // The walk matched lib/c.ts and .hidden/h.ts for this same pattern; rg keeps only files under
  // src.
  EXPECT_THAT(Listed(ts.Output), UnorderedElementsAreArray({"src/a.ts", "src/sub/b.ts"}));
}

TEST_F(GlobToolTest, RipgrepListingNothingFallsBackToTheWalk) {
  // rg skips hidden files and exits 1; the walk finds it.
  ToolResult r = Glob(Json{{"pattern", ".env"}});
  EXPECT_FALSE(r.IsError);
  // The count and the list come from the walk, under the same heading that rg's answers use.
  EXPECT_EQ(r.Output, "Found 1 files matching '.env':\n\n.env");
}

TEST_F(GlobToolTest, WithoutRipgrep) {
  testing::TempDir empty_bin;
  // PATH names only an empty directory, so rg cannot start and every answer in this test comes
  // from the walk.
  testing::ScopedEnv path("PATH", empty_bin.path().c_str());

  ToolResult md = Glob(Json{{"pattern", "*.md"}});
  EXPECT_THAT(Listed(md.Output),
              UnorderedElementsAreArray({"README.md", "docs/guide.md", "docs/deep/notes.md"}));

  // "**" with nothing after it matches every file under src; srclink lies outside that root.
  ToolResult all = Glob(Json{{"pattern", "**"}, {"path", "src"}});
  EXPECT_THAT(Listed(all.Output), UnorderedElementsAreArray({"a.ts", "sub/b.ts"}));

  ToolResult build = Glob(Json{{"pattern", "*.ts"}, {"path", "build"}});
  // A skipped directory as the root gives the empty-list answer, not an error.
  EXPECT_FALSE(build.IsError);
  EXPECT_EQ(build.Output, "No files matching pattern: *.ts");
}

TEST_F(GlobToolTest, NewestFirstAndAtMostAHundred) {
  testing::TempDir many;
  // Times step by 10 seconds, so f249 is the newest file and the 100 kept are f249 down to f150,
  // newest first.
  for (int i = 0; i < 250; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    many.Write(name, "x");
    SetMtime(many.Join(name), 1'000'000 + i * 10);
  }
  for (bool with_rg : {true, false}) {
    testing::TempDir empty_bin;
    // The ScopedEnv is engaged only for the pass without rg and ends with that pass, so the first
    // pass sees the real PATH.
    std::optional<testing::ScopedEnv> path;
    if (!with_rg) path.emplace("PATH", empty_bin.path().c_str());
    ToolResult r = Glob(Json{{"pattern", "*.txt"}}, many.path());
    EXPECT_THAT(r.Output, StartsWith("Found 100 files matching '*.txt':\n\n"));
    std::vector<std::string> want;
    for (int i = 249; i >= 150; --i) want.push_back("f" + std::to_string(i) + ".txt");
    EXPECT_THAT(Listed(r.Output), ElementsAreArray(want)) << "rg: " << with_rg;
  }
}

TEST_F(GlobToolTest, Answers) {
  // A missing input, an empty pattern and a number as the pattern all give the same error answer.
  for (const Json& input : {Json(), Json{{"pattern", ""}}, Json{{"pattern", 3}}}) {
    ToolResult r = Glob(input);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: pattern is required");
  }
  ToolResult none = Glob(Json{{"pattern", "*.rs"}});
  EXPECT_FALSE(none.IsError);
  EXPECT_EQ(none.Output, "No files matching pattern: *.rs");

  // A dangling link is found by the walk but cannot be looked up: dropped.
  testing::TempDir d;
  ASSERT_EQ(symlink("nowhere", d.Join("dangling.md").c_str()), 0);
  d.Write("real.md", "x");
  ToolResult r = Glob(Json{{"pattern", "*.md"}}, d.path());
  // Only the regular file appears in the answer.
  EXPECT_THAT(Listed(r.Output), ElementsAre("real.md"));
}

TEST(SearchRootTest, Cases) {
  struct Case {
    std::string work_dir;
    Json input;
    std::string root;
  };
  // "a/../b" comes back cleaned. A non-string or empty path falls back to WorkDir, and with no
  // WorkDir a relative path stays relative.
  const Case cases[] = {
      {"/w", Json::object(), "/w"},
      {"", Json::object(), "."},
      {"/w", Json{{"path", "a/../b"}}, "/w/b"},
      {"/w", Json{{"path", "/abs"}}, "/abs"},
      {"/w", Json{{"path", ""}}, "/w"},
      {"/w", Json{{"path", 5}}, "/w"},
      {"", Json{{"path", "rel"}}, "rel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchRoot({.WorkDir = c.work_dir}, c.input), c.root) << c.input.dump();
  }
}

}  // namespace
}  // namespace nimbo::tool
