/*
 * Tests the grep tool end to end through its Execute, first with the rg found on PATH. Later runs
 * replace PATH with a private bin directory that holds shell scripts or a link to the system grep
 * in place of the searchers. Each test writes files into a temporary directory that serves as the
 * tool's WorkDir, so the file names in answers come out absolute. Checks look at the heading, the
 * listed lines and the truncation note. They cover rg's per-file and size limits, the 200-line
 * cut, the line and answer caps, and how the failure of one or both searchers turns into an
 * answer.
 */
#include "internal/tool/grep.h"

#include "internal/tool/capped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Makes n newline-ended lines, prefix0 up to prefix{n-1}; for example, Lines("hit", 2) is
// "hit0\nhit1\n".
std::string Lines(const std::string& prefix, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// The result lines below the answer's heading (up to a truncation note).
std::vector<std::string> Listed(const std::string& output) {
  // rg's note follows a blank line and grep's a single line break. For "a\n\n... (50 more", the
  // cut at "\n..." leaves "a\n" and the trailing break is then dropped; for "a\n... (50 more" the
  // cut leaves "a" directly.
  auto at = output.find("\n\n");
  if (at == std::string::npos) return {};
  std::string body = output.substr(at + 2);
  if (auto note = body.find("\n..."); note != std::string::npos) body.resize(note);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return platform::Split(body, "\n");
}

class GrepToolTest : public ::testing::Test {
 protected:
  // WorkDir is the temporary tree, so the default root and every relative path resolve inside it.
  ToolResult Grep(const Json& input) {
    auto r = def_.Execute(Context(), {.WorkDir = dir_.path()}, input);
    EXPECT_TRUE(r) << "grep returned an error value";
    return r ? *r : ToolResult{};
  }
  // A directory for PATH holding the real grep and, when given, a script
  // standing in for rg.
  void UseBin(const std::string& rg_script, const std::string& grep_script = "") {
    // An empty rg_script leaves rg out of the directory, so it cannot be found; an empty
    // grep_script links the system grep in. PATH then names this directory alone until the fixture
    // ends.
    auto put = [&](const std::string& name, const std::string& script) {
      bin_.Write(name, "#!/bin/sh\n" + script);
      // The scripts need their executable bits to run through the shebang line.
      ASSERT_EQ(chmod(bin_.Join(name).c_str(), 0755), 0);
    };
    if (!rg_script.empty()) put("rg", rg_script);
    if (!grep_script.empty()) {
      put("grep", grep_script);
    } else {
      ASSERT_EQ(symlink("/usr/bin/grep", bin_.Join("grep").c_str()), 0);
    }
    path_.emplace("PATH", bin_.path().c_str());
  }

  testing::TempDir dir_;
  testing::TempDir bin_;
  std::optional<testing::ScopedEnv> path_;
  ToolDef def_ = GrepTool();
};

TEST_F(GrepToolTest, FindsWithRipgrep) {
  dir_.Write("a.go", "package a\nfunc Hello() {}\n");
  dir_.Write("b.ts", "// Hello from ts\n");
  // The file is just over rg's --max-filesize=1M, so its one "Hello" line is never reported.
  dir_.Write("big.txt", "Hello\n" + std::string(1100 * 1024, 'x'));  // over 1M: skipped

  ToolResult r = Grep(Json{{"pattern", "Hel+o"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Found 2 matches for 'Hel+o':\n\n"));
  // The root is the absolute WorkDir, so rg prints absolute file names.
  EXPECT_THAT(Listed(r.Output), UnorderedElementsAre(dir_.path() + "/a.go:2:func Hello() {}",
                                                     dir_.path() + "/b.ts:1:// Hello from ts"));

  ToolResult ts = Grep(Json{{"pattern", "Hello"}, {"include", "*.ts"}});
  EXPECT_EQ(ts.Output,
            "Found 1 matches for 'Hello':\n\n" + dir_.path() + "/b.ts:1:// Hello from ts");

  // A single file as the path: rg prints no file name.
  ToolResult one = Grep(Json{{"pattern", "func"}, {"path", "a.go"}});
  EXPECT_EQ(one.Output, "Found 1 matches for 'func':\n\n2:func Hello() {}");

  ToolResult none = Grep(Json{{"pattern", "Goodbye"}});
  EXPECT_FALSE(none.IsError);
  EXPECT_EQ(none.Output, "No matches found for pattern: Goodbye");
}

TEST_F(GrepToolTest, PatternBeginningWithDash) {
  dir_.Write("flags.txt", "use --verbose here\n");
  for (bool with_rg : {true, false}) {
    // The second pass hides rg, so both searchers are shown to take a pattern placed after "--" as
    // a pattern and not as an option.
    if (!with_rg) UseBin("");
    ToolResult r = Grep(Json{{"pattern", "--verbose"}, {"path", "flags.txt"}});
    EXPECT_FALSE(r.IsError);
    EXPECT_THAT(r.Output, StartsWith("Found 1 matches for '--verbose':\n\n")) << with_rg;
    EXPECT_THAT(r.Output, EndsWith("use --verbose here"));
  }
}

TEST_F(GrepToolTest, TruncatesAtTwoHundredLines) {
  // rg lists at most 100 lines of one file, so three files make 250.
  dir_.Write("a.txt", Lines("hit a", 100));
  dir_.Write("b.txt", Lines("hit b", 150));
  dir_.Write("c.txt", Lines("hit c", 50) + Lines("miss", 10));
  // rg's --max-count=100 keeps 100 of b.txt's 150 lines, giving 100 + 100 + 50 = 250 lines: 200
  // are shown and 50 only counted.
  ToolResult r = Grep(Json{{"pattern", "hit"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Found 250 matches for 'hit':\n\n"));
  EXPECT_THAT(r.Output, EndsWith("\n\n... (50 more matches truncated)"));
  EXPECT_EQ(Listed(r.Output).size(), 200u);

  // grep has no per-file limit, and its note follows a single line break.
  UseBin("");
  // With a single file as the path, grep prints only line numbers, not file names.
  ToolResult g = Grep(Json{{"pattern", "hit"}, {"path", "b.txt"}});
  EXPECT_THAT(g.Output, StartsWith("Found 150 matches for 'hit':\n\n1:hit b0\n"));
  dir_.Write("d.txt", Lines("hit d", 250));
  g = Grep(Json{{"pattern", "hit"}, {"path", "d.txt"}});
  EXPECT_THAT(g.Output, StartsWith("Found 250 matches for 'hit':\n\n1:hit d0\n"));
  EXPECT_THAT(g.Output, EndsWith("200:hit d199\n... (50 more matches truncated)"));
}

// Minified files: each match is one line of hundreds of kilobytes.
TEST_F(GrepToolTest, LongLinesAndLongAnswersAreCut) {
  // Each file is about 900 KiB, under rg's 1M limit, so it is searched and its whole content is
  // one matching line.
  const std::string line = "var x=1;" + std::string(900 * 1024, 'y') + "needle;\n";
  for (int i = 0; i < 5; ++i) dir_.Write("min" + std::to_string(i) + ".js", line);
  ToolResult r = Grep(Json{{"pattern", "needle"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Found 5 matches for 'needle':\n\n"));
  // The bound allows five lines cut to about 2000 bytes each, plus the heading.
  EXPECT_LT(r.Output.size(), 5 * 2100 + 200u);
  EXPECT_THAT(r.Output, HasSubstr("yyy ... (line truncated)"));

  // Many lines of just under the line cap still keep to the answer's cap.
  std::string wide;
  // Each line is 1994 bytes, under the line cut, yet 150 of them go past the answer's cap, so the
  // answer-wide cut is the one that applies.
  for (int i = 0; i < 150; ++i) wide += "hit " + std::string(1990, 'w') + "\n";
  dir_.Write("wide.txt", wide);
  r = Grep(Json{{"pattern", "hit"}, {"path", "wide.txt"}});
  EXPECT_LE(r.Output.size(), kOutputCap + kTruncationMarker.size());
  EXPECT_THAT(r.Output, HasSubstr(kTruncationMarker));
}

TEST_F(GrepToolTest, FallsBackToGrepWithoutRipgrep) {
  dir_.Write("src/a.ts", "const needle = 1;\n");
  dir_.Write("src/a.go", "var needle = 1\n");
  UseBin("");
  // The include value reaches grep as --include=*.ts, so src/a.go is passed over.
  ToolResult r = Grep(Json{{"pattern", "needle"}, {"include", "*.ts"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output,
            "Found 1 matches for 'needle':\n\n" + dir_.path() + "/src/a.ts:1:const needle = 1;");
  // grep exits 1 when it finds nothing, which gives the no-match answer rather than an error.
  EXPECT_EQ(Grep(Json{{"pattern", "haystack"}}).Output, "No matches found for pattern: haystack");
}

TEST_F(GrepToolTest, InvalidRegex) {
  dir_.Write("f.txt", "call f(x)\n");
  // rg rejects "(", grep reads it as a plain character and answers.
  ToolResult paren = Grep(Json{{"pattern", "f("}});
  EXPECT_FALSE(paren.IsError);
  // grep's answer stands alone; rg's failure is not mentioned when grep succeeds.
  EXPECT_EQ(paren.Output, "Found 1 matches for 'f(':\n\n" + dir_.path() + "/f.txt:1:call f(x)");

  // Both reject "[": a failure, not "no matches".
  ToolResult bracket = Grep(Json{{"pattern", "["}});
  EXPECT_TRUE(bracket.IsError);
  EXPECT_THAT(bracket.Output, StartsWith("Error: search failed for pattern: [\n"));
  // The error holds rg's complaint and then grep's, one per line.
  EXPECT_THAT(bracket.Output, HasSubstr("unclosed character class"));
  EXPECT_THAT(bracket.Output, HasSubstr("grep: "));

  ToolResult missing = Grep(Json{{"pattern", "x"}, {"path", "missing"}});
  EXPECT_TRUE(missing.IsError);
  // A root that does not exist gives an error answer, not an empty result.
  EXPECT_THAT(missing.Output, HasSubstr("No such file or directory"));
}

TEST_F(GrepToolTest, ErrorStatusWithMatchesKeepsThem) {
  // As rg and grep both do when one file of the tree cannot be read.
  UseBin("echo 'a.txt:1:found'; echo 'rg: b.txt: Permission denied (os error 13)' >&2; exit 2");
  ToolResult r = Grep(Json{{"pattern", "found"}});
  EXPECT_FALSE(r.IsError);
  // The stderr line is appended after the matches and counted with them, hence "2 matches".
  EXPECT_EQ(r.Output,
            "Found 2 matches for 'found':\n\na.txt:1:found\n"
            "rg: b.txt: Permission denied (os error 13)");
}

TEST_F(GrepToolTest, BothSearchersFailing) {
  UseBin("echo 'rg: broken' >&2; exit 2", "echo 'grep: broken too' >&2; exit 2");
  ToolResult r = Grep(Json{{"pattern", "x"}});
  EXPECT_TRUE(r.IsError);
  // rg's reason comes first, then grep's, under the one heading.
  EXPECT_EQ(r.Output, "Error: search failed for pattern: x\nrg: broken\ngrep: broken too");

  // No searcher at all.
  testing::TempDir empty;
  // This ScopedEnv overrides the PATH set by UseBin for the rest of the test, so neither program
  // can start.
  testing::ScopedEnv path("PATH", empty.path().c_str());
  ToolResult none = Grep(Json{{"pattern", "x"}});
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Output,
            "Error: search failed for pattern: x\n"
            "exec: \"rg\": executable file not found in $PATH\n"
            "exec: \"grep\": executable file not found in $PATH");
}

TEST_F(GrepToolTest, GrepExitingOneIsNoMatch) {
  // rg exits 2 with no output, which counts as a failure. grep's exit 1 then makes the answer a
  // plain no-match, with rg's failure left out.
  UseBin("exit 2", "exit 1");
  EXPECT_EQ(Grep(Json{{"pattern", "x"}}).Output, "No matches found for pattern: x");
}

TEST_F(GrepToolTest, PatternIsRequired) {
  // true is not a string, so it counts as no pattern.
  for (const Json& input : {Json(), Json{{"pattern", ""}}, Json{{"pattern", true}}}) {
    ToolResult r = Grep(input);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: pattern is required");
  }
}

TEST_F(GrepToolTest, CancelledCallFails) {
  dir_.Write("f.txt", "x\n");
  // The context is canceled before Execute runs. Only the heading is checked, because the reason
  // text depends on where the cancel is seen.
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto r = def_.Execute(ctx, {.WorkDir = dir_.path()}, Json{{"pattern", "x"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  EXPECT_THAT(r->Output, StartsWith("Error: search failed for pattern: x\n"));
}

}  // namespace
}  // namespace nimbo::tool
