/*
 * Checks the highlight API end to end through the loaded module: Highlight, DetectLanguage,
 * ThemeName, Styles and Available. The fixture points the loader at the module the build names and
 * turns on the 256-colour profile. TearDown turns colour off again so it never leaks into later
 * tests. Most cases compare the input with the escape-stripped output, which shows that
 * highlighting adds escapes and leaves the text itself alone. The last test runs in a child
 * process and reads the memory map to show that Qt appears only once the module is opened.
 */
#include "internal/platform/highlight/highlight.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/ansi.h"
#include "internal/platform/style/style.h"

namespace nimbo::highlight {
namespace {

class HighlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef NIMBO_HIGHLIGHT_MODULE
    // Without the build macro there is no module path, so every fixture test is skipped rather
    // than failed; HighlightModuleTest below uses no fixture and still runs.
    GTEST_SKIP() << "built without KSyntaxHighlighting";
#else
    SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
    style::SetProfile(style::Profile::kAnsi256);
#endif
  }
  void TearDown() override { style::SetProfile(style::Profile::kNone); }
};

struct Sample {
  const char* language;
  const char* code;
};
// The samples span constructs across lines, such as doc strings, raw strings and comments, and
// several carry multi-byte or four-byte UTF-8 characters. Any slip in turning highlighter offsets
// into bytes would therefore show up as changed text.
const Sample kSamples[] = {
    {"python", "def f(x):\n    \"\"\"Doc.\"\"\"\n    return x + 1  # one\n"},
    {"rust", "fn main() {\n    let s = \"héllo\"; // 😀\n    println!(\"{}\", s);\n}"},
    {"go", "package main\n\nfunc main() {\n\tfmt.Println(`raw\nstring`)\n}\n"},
    {"cpp", "#include <vector>\nint main() { return 0; } /* 日本語 */"},
    {"javascript", "const a = [1, 2].map((x) => x * 2);\n// done"},
    {"json", "{\"a\": [1, 2.5, true, null], \"b\": \"ü\"}"},
    {"bash", "for f in *.txt; do\n  echo \"$f\" | wc -l\ndone\n"},
    {"yaml", "key: value\nlist:\n  - one\n  - 'two'\n"},
    {"markdown", "# Title\n\nSome *emphasis* and `code`.\n"},
    {"diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n"},
};

// For every style and sample, removing the escapes must give back the exact input, and the output
// must differ from it, so a style that colours nothing also fails.
TEST_F(HighlightTest, StrippingEscapesGivesTheInputBack) {
  for (const auto& st : Styles()) {
    for (const auto& s : kSamples) {
      std::string out = Highlight(s.code, s.language, st);
      EXPECT_EQ(platform::StripAnsi(out), s.code) << st << " " << s.language;
      EXPECT_NE(out, s.code) << st << " " << s.language << ": nothing coloured";
    }
  }
  EXPECT_EQ(Styles().size(), 7u);
}

// An empty want means plain text. Rows run from exact names through aliases, extensions and file
// names to guesses from content, and "nosuchlang" shows that an unknown name still falls through
// to the content.
TEST_F(HighlightTest, LexerLookup) {
  struct Case {
    std::string_view language, code, want;
  } cases[] = {
      {"Python", "", "Python"},          // exact name
      {"PYTHON", "", "Python"},          // name ignoring case
      {"py", "", "Python"},              // aliases
      {"rs", "", "Rust"},
      {"sh", "", "Bash"},
      {"golang", "", "Go"},
      {"kt", "", "Kotlin"},
      {"rb", "", "Ruby"},
      {"md", "", "Markdown"},
      {"go", "", "Go"},                  // extensions and file names
      {".rs", "", "Rust"},
      {"main.go", "", "Go"},
      {"hpp", "", "C++"},
      {"text", "{\"a\": 1}", ""},        // plain text on purpose
      {"", "{\"a\": [1, 2]}", "JSON"},   // guessed from the content
      {"", "#!/usr/bin/env python3\nprint(1)\n", "Python"},
      {"", "#!/bin/bash\necho hi\n", "Bash"},
      {"nosuchlang", "<?xml version=\"1.0\"?>\n<a/>\n", "XML"},
      {"", "{\"a\": 1,", ""},             // not JSON, nothing else either
      {"", "just a few words of prose", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectLanguage(c.language, c.code), c.want) << c.language << " / " << c.code;
  }
}

TEST_F(HighlightTest, PlainWhenNothingApplies) {
  const std::string prose = "just a few words of prose";
  EXPECT_EQ(Highlight(prose, "", "monokai"), prose);
  EXPECT_EQ(Highlight("x = 1", "text", "monokai"), "x = 1");
  const std::string bad = "x = \"\xff\xfe\"\n";  // invalid UTF-8 comes back as it was
  EXPECT_EQ(Highlight(bad, "python", "monokai"), bad);
  style::SetProfile(style::Profile::kNone);
  EXPECT_EQ(Highlight("def f(): pass", "python", "monokai"), "def f(): pass");
}

TEST_F(HighlightTest, UnknownStyleFallsBack) {
  // ThemeName maps a short name to the library's theme name, keeps a full one and gives Monokai
  // for anything unknown, so an unknown style highlights exactly like monokai.
  EXPECT_EQ(ThemeName("vim"), "Vim Dark");
  EXPECT_EQ(ThemeName("Solarized Light"), "Solarized Light");
  EXPECT_EQ(ThemeName("catppuccin"), "Monokai");
  EXPECT_EQ(Highlight("def f(): pass", "python", "no such style"),
            Highlight("def f(): pass", "python", "monokai"));
}

TEST_F(HighlightTest, RunsAreMergedAndLinesReset) {
  std::string out = Highlight("# one\n# two", "python", "monokai");
  // One comment run per line, each line closed on its own.
  auto lines = ::testing::Matcher<std::string>(::testing::HasSubstr("\x1b[0m\n"));
  EXPECT_THAT(out, lines);
  EXPECT_THAT(out, ::testing::EndsWith("\x1b[0m"));
  // Two lines, each with one colour sequence and one reset, make exactly four escapes; a second
  // sequence inside a line, or colour carried over the newline, would change the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 4) << out;
}

// This is a plain TEST, so it runs even when no module is built. A path that cannot be opened must
// make every entry point fall back to plain behaviour.
TEST(HighlightModuleTest, AbsentModuleGivesPlainText) {
  SetModuleFile("/nonexistent/nimbo-highlight.so");
  style::SetProfile(style::Profile::kAnsi256);
  EXPECT_FALSE(Available());
  EXPECT_EQ(Highlight("def f(): pass", "python", "monokai"), "def f(): pass");
  EXPECT_EQ(DetectLanguage("py", ""), "");
  style::SetProfile(style::Profile::kNone);
}

}  // namespace
}  // namespace nimbo::highlight

namespace nimbo::highlight {
namespace {

bool QtMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libQt5Core") != std::string::npos) return true;
  }
  return false;
}

TEST_F(HighlightTest, QtArrivesOnlyWithTheModule) {
  // A fresh process: earlier tests in this one may have opened the module.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only when Qt was absent before Available() and present after it; any other
  // combination exits 1.
  EXPECT_EXIT(
      {
        bool before = QtMapped();  // the loader side links no Qt
        bool loaded = Available();
        std::exit(!before && loaded && QtMapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbo::highlight
