/*
 * Tests DiffViewer with colours forced on. Layout is compared on ANSI-stripped text, and colours
 * are found by searching the raw output for escapes. kDiff is a small unified diff that contains
 * each kind of line. Several tests run at two widths to show that output which should not depend
 * on width does not.
 */
#include "internal/tui/components/diff.h"

#include <gtest/gtest.h>

#include "internal/tui/components/test_support.h"

namespace nimbo::components {
namespace {

using testing::Bg;
using testing::Fg;
using testing::PlainLines;
using testing::UseColours;

// Eight lines with no trailing newline, so RenderSimple returns kDiff plus one "\n".
const char* kDiff =
    "diff --git a/f.txt b/f.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n"
    "@@ -1,2 +1,2 @@\n"
    " same\n"
    "-old\n"
    "+new";

TEST(DiffViewer, SimpleColoursEachLineByTheFirstMatchingRule) {
  UseColours();
  DiffViewer dv = NewDiffViewer(80, "monokai");
  struct Case {
    const char* line;
    const char* colour;
    bool bold;
  };
  // "---" alone and "+++x" lack the trailing space of the header rules, so they fall through to
  // the removed and added colours.
  const Case cases[] = {
      {"+++ b/f.txt", "#89B4FA", false}, {"--- a/f.txt", "#89B4FA", false},
      {"---", "#F38BA8", false},         {"+++x", "#A6E3A1", false},
      {"@@ -1 +1 @@", "#CBA6F7", false}, {"+added", "#A6E3A1", false},
      {"-removed", "#F38BA8", false},    {"diff --git a/x b/x", "#89B4FA", true},
      {"index 0..1", "#6C7086", false},  {" context", "#CDD6F4", false},
  };
  for (const Case& c : cases) {
    std::string out = dv.RenderSimple(c.line);
    EXPECT_EQ(platform::StripAnsi(out), std::string(c.line) + "\n") << c.line;
    EXPECT_NE(out.find(Fg(c.colour)), std::string::npos) << c.line;
    // Bold counts as an SGR 1 at the start of an escape, at its end, or on its own.
    bool bold = out.find("\x1b[1;") != std::string::npos || out.find(";1m") != std::string::npos ||
                out.find("\x1b[1m") != std::string::npos;
    EXPECT_EQ(bold, c.bold) << c.line;
  }
  // Empty input still yields one empty line, which ends with "\n".
  EXPECT_EQ(dv.RenderSimple(""), "\n");
  EXPECT_EQ(platform::StripAnsi(dv.RenderSimple("a\n")), "a\n\n");
  for (int width : {40, 100}) {
    dv.SetWidth(width);
    EXPECT_EQ(platform::StripAnsi(dv.RenderSimple(kDiff)), std::string(kDiff) + "\n") << width;
  }
}

TEST(DiffViewer, RenderFramesTheDiffAtTheViewerWidth) {
  UseColours();
  for (int width : {40, 100}) {
    DiffViewer dv = NewDiffViewer(width, "nord");
    std::vector<std::string> lines = PlainLines(dv.Render(kDiff));
    // The 8 diff lines plus the top and bottom borders and one padding row above and below the
    // text.
    ASSERT_EQ(lines.size(), 8u + 4u) << width;
    EXPECT_EQ(lines.front().substr(0, 3), "╭");
    EXPECT_EQ(lines.back().substr(0, 3), "╰");
    // lines[2] is the first text line, after the border and the padding row. "diff --git a/f.txt
    // b/f.txt" is 26 columns, so at width 40 the fill is 40 - 4 - 2 - 26 = 8 spaces.
    EXPECT_EQ(lines[2],
              "│  diff --git a/f.txt b/f.txt" + std::string(width - 4 - 2 - 26, ' ') + "│");
    for (const std::string& l : lines) EXPECT_EQ(platform::AnsiWidth(l), width - 2) << l;
  }
}

TEST(DiffViewer, SideBySideColumns) {
  UseColours();
  struct Case {
    int width;
    int column;
  };
  // (100 - 6) / 2 = 47 and (61 - 6) / 2 = 27 by integer division.
  for (Case c : {Case{100, 47}, Case{61, 27}}) {
    DiffViewer dv = NewDiffViewer(c.width, "monokai");
    std::string out = dv.RenderSideBySide("a\nb\nc", "A\nB\nC\nD\nE");
    std::string header = out.substr(0, out.find('\n'));
    EXPECT_NE(header.find(Fg("#F38BA8")), std::string::npos);
    EXPECT_NE(header.find(Fg("#A6E3A1")), std::string::npos);

    std::vector<std::string> lines = PlainLines(out);
    // The right text has 5 lines, so there are 5 rows.
    ASSERT_EQ(lines.size(), 2u + 5u + 1u) << c.width;  // header, rule, rows, ""
    auto pad = [&](std::string s) { return s + std::string(c.column - s.size(), ' '); };
    // The titles are centred. "BEFORE" has 6 letters, so a 47-column cell puts 20 spaces before
    // it, and "AFTER" gets 21.
    int left = (c.column - 6) / 2;
    std::string before = std::string(left, ' ') + "BEFORE";
    std::string after = std::string((c.column - 5) / 2, ' ') + "AFTER";
    EXPECT_EQ(lines[0], pad(before) + " │ " + pad(after)) << c.width;
    std::string rule;
    for (int i = 0; i < c.width; ++i) rule += "─";
    EXPECT_EQ(lines[1], rule);
    EXPECT_EQ(lines[2], pad("a") + " │ " + pad("A"));
    EXPECT_EQ(lines[4], pad("c") + " │ " + pad("C"));
    // The left cell stays blank once the old text runs out.
    EXPECT_EQ(lines[5], pad("") + " │ " + pad("D"));
    EXPECT_EQ(lines[6], pad("") + " │ " + pad("E"));
    EXPECT_EQ(lines[7], "");
  }
}

TEST(DiffViewer, InlineKeepsOnlyChangedLines) {
  UseColours();
  for (int width : {40, 100}) {
    DiffViewer dv = NewDiffViewer(width, "monokai");
    std::string out = dv.RenderInline(kDiff);
    EXPECT_EQ(platform::StripAnsi(out), "--- a/f.txt\n+++ b/f.txt\n-old\n+new");
    EXPECT_NE(out.find(Bg("#2E3440")), std::string::npos);
    // Input with no line starting "+" or "-" gives an empty string, escapes included.
    EXPECT_EQ(dv.RenderInline("diff --git a b\n context\n@@ -1 +1 @@"), "");
  }
}

TEST(DiffViewer, StatsLine) {
  UseColours();
  for (int width : {40, 100}) {
    DiffViewer dv = NewDiffViewer(width, "monokai");
    std::string out = dv.RenderStats({.FilesChanged = 12, .Insertions = 340, .Deletions = 7});
    EXPECT_EQ(platform::StripAnsi(out), "Files changed: 12  +340  -7");
    size_t plus = out.find("+340");
    size_t minus = out.find("-7");
    ASSERT_NE(plus, std::string::npos);
    ASSERT_NE(minus, std::string::npos);
    // The green escape precedes "+340" and the red one comes after it.
    EXPECT_LT(out.rfind(Fg("#A6E3A1"), plus), plus);
    EXPECT_GT(out.rfind(Fg("#F38BA8"), minus), plus);
    // The bold label ends with a reset right before the count.
    EXPECT_EQ(out.substr(out.find("12") - 4, 4), "\x1b[0m") << "the count is unstyled";
  }
}

}  // namespace
}  // namespace nimbo::components
