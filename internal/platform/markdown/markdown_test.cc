#include "internal/platform/markdown/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/ansi.h"
#include "internal/platform/highlight/highlight.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Render(std::string_view md, int width, const std::string& style = "notty") {
  auto r = Renderer::Create({.width = width, .style = style});
  EXPECT_TRUE(r.has_value()) << style;
  auto out = (*r)->Render(md);
  EXPECT_TRUE(out.has_value()) << md;
  return out.value_or("");
}

TEST(MarkdownTest, ConstructsInNotty) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"heading", "## Title", "## Title"},
      {"paragraphs wrapped", "one two three four five six seven\n\nnext",
       "one two three four\nfive six seven\n\nnext"},
      {"emphasis", "*a* **b** ~~c~~ `d`", "a b ~~c~~ d"},
      {"hard break", "a  \nb", "a\nb"},
      {"fenced block", "```go\nfunc f() {\n\tx()\n}\n```", "  func f() {\n      x()\n  }"},
      {"indented block", "    x := 1\n    y := 2", "  x := 1\n  y := 2"},
      {"bullets", "- a\n- b", "• a\n• b"},
      {"nested", "- a\n  - b\n- c", "• a\n  • b\n• c"},
      {"ordered", "3. x\n4. y", "3. x\n4. y"},
      {"ordered widths", "9. x\n10. y", " 9. x\n10. y"},
      {"tasks", "- [x] done\n- [ ] todo", "[x] done\n[ ] todo"},
      {"loose list", "- a\n\n- b", "• a\n\n• b"},
      {"quote", "> quoted\n> text", "│ quoted text"},
      {"link", "see [docs](https://x.test/d)", "see docs\n(https://x.test/d)"},
      {"autolink", "at https://x.test/a now", "at https://x.test/a\nnow"},
      {"angle autolink", "<https://x.test>", "https://x.test"},
      {"rule", "a\n\n---\n\nb", "a\n\n────────────────────\n\nb"},
      {"raw HTML dropped", "<div>\nhidden\n</div>\n\nkept <b>x</b>", "kept x"},
      {"table aligned", "| a | bb |\n|--:|:-:|\n| ccc | d |", "  a │ bb\n────┼───\nccc │ d"},
      {"long word broken", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst\nuvwxyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.in, 20), c.want) << c.name;
}

TEST(MarkdownTest, NoLineWiderThanTheWidthInAnyStyle) {
  const std::string doc =
      "# A heading that is much longer than the width\n\n"
      "Text with **bold words**, *italics*, `code spans` and a "
      "[link](https://example.test/a/very/long/path/that/goes/on) in it.\n\n"
      "- item one with a long text that wraps\n  - nested item with more words than fit\n"
      "    - deeper still, and deeper, and deeper\n\n"
      "> a quote that goes on and on and on for a while\n\n"
      "| column one | column two | column three |\n|---|---|---|\n"
      "| a long cell value | another long one | x |\n\n"
      "```python\ndef function_with_a_long_name(argument_one, argument_two):\n"
      "\treturn argument_one + argument_two\n```\n\n---\n";
  style::SetProfile(style::Profile::kTrueColor);
  SetBackgroundDark(true);
  for (const char* st : {"dark", "light", "dracula", "notty", "auto"}) {
    for (int width : {12, 30, 80}) {
      std::string out = Render(doc, width, st);
      for (const auto& line : style::Lines(out)) {
        EXPECT_LE(platform::AnsiWidth(line), width) << st << " " << width << ": " << line;
      }
    }
  }
  style::SetProfile(style::Profile::kNone);
}

// The words of `out` (separators and rules dropped), in reading order.
std::vector<std::string> Words(const std::string& out) {
  std::vector<std::string> words;
  for (std::string line : style::Lines(platform::StripAnsi(out))) {
    line = platform::ReplaceAll(line, "│", " ");
    for (const std::string& w : platform::Fields(line)) {
      if (w.find("─") == std::string::npos) words.push_back(w);
    }
  }
  return words;
}

// A table wider than the width keeps every word: cells wrap inside their
// columns, a row takes the rows its tallest cell needs, and only a word
// wider than its column is broken.
TEST(MarkdownTest, TableCellsWrapInsideTheirColumns) {
  std::string table = "| first column | second column | third column |\n|---|:---:|---:|\n";
  std::vector<std::string> cellWords;
  for (int r = 0; r < 3; ++r) {
    table += "|";
    for (int c = 0; c < 3; ++c) {
      std::string cell;
      for (int k = 0; k < 9 + 3 * c; ++k) {
        const std::string w = "w" + std::to_string(r) + std::to_string(c) + "x" + std::to_string(k);
        cell += (cell.empty() ? "" : " ") + w;
      }
      table += " " + cell + " |";
    }
    table += "\n";
  }
  for (int width : {80, 50}) {
    for (const char* st : {"notty", "dark"}) {
      style::SetProfile(style::Profile::kTrueColor);
      const std::string out = Render(table, width, st);
      style::SetProfile(style::Profile::kNone);
      for (const std::string& line : style::Lines(out)) {
        EXPECT_LE(platform::AnsiWidth(line), width) << width << ": " << line;
        EXPECT_THAT(line, Not(HasSubstr("…"))) << width;
      }
      // Read row by row, column by column, the words come back in order.
      const std::vector<std::string> lines = style::Lines(platform::StripAnsi(out));
      std::vector<std::vector<std::string>> columns(3);
      for (const std::string& line : lines) {
        const std::vector<std::string> parts = platform::Split(line, "│");
        if (parts.size() != 3) continue;  // the rule
        for (size_t c = 0; c < 3; ++c) {
          for (const std::string& w : platform::Fields(parts[c])) columns[c].push_back(w);
        }
      }
      for (size_t c = 0; c < 3; ++c) {
        std::string header = c == 0 ? "first" : c == 1 ? "second" : "third";
        ASSERT_FALSE(columns[c].empty());
        EXPECT_EQ(columns[c][0], header) << width << " " << st;
        std::vector<std::string> want = {header, "column"};
        for (int r = 0; r < 3; ++r) {
          for (int k = 0; k < 9 + 3 * static_cast<int>(c); ++k) {
            want.push_back("w" + std::to_string(r) + std::to_string(c) + "x" + std::to_string(k));
          }
        }
        std::vector<std::string> got = columns[c];
        // A column's cell words come back in order once the rows' words
        // are taken row by row: sort by the row digit, stable.
        std::stable_sort(got.begin() + 2, got.end(),
                         [](const std::string& a, const std::string& b) { return a[1] < b[1]; });
        EXPECT_EQ(got, want) << width << " " << st << "\n" << out;
      }
    }
  }
  // Only a word wider than its column is broken; its pieces stay in order.
  const std::string out =
      Render("| a | b |\n|---|---|\n| " + std::string(30, 'x') + " | y z |", 20);
  for (const std::string& line : style::Lines(out))
    EXPECT_LE(platform::AnsiWidth(line), 20) << line;
  std::string xs;
  for (const std::string& w : Words(out)) {
    if (w[0] == 'x') xs += w;
  }
  EXPECT_EQ(xs, std::string(30, 'x'));
  // Columns that cannot each get a cell's room: one "header: cell" line per cell.
  const std::string many =
      Render("| a | b | c | d | e |\n|-|-|-|-|-|\n| 1 | 2 | 3 | 4 | five six |", 12);
  EXPECT_EQ(many, "a: 1\nb: 2\nc: 3\nd: 4\ne: five six");
  EXPECT_EQ(Render("| a |\n|-|\n| one two three |", 8), "a\n────────\none two\nthree");
}

// Nesting the bounds of the text let through is drawn to a cap: lists
// nested 300 deep by indentation draw every item's text, the deeper ones
// without markers, and the work stays linear.
TEST(MarkdownTest, DeepNestingIsDrawnFlatPastTheCap) {
  std::string doc;
  for (int depth = 0; depth < 300; ++depth) {
    doc += std::string(2 * depth, ' ') + "- item" + std::to_string(depth) + "\n";
  }
  const uint64_t before = RenderWorkDone();
  const std::string out = Render(doc, 80, "dark");
  EXPECT_LT(RenderWorkDone() - before, 32 * doc.size());
  const std::string text = platform::StripAnsi(out);
  EXPECT_THAT(text, ::testing::StartsWith("• item0\n  • item1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("item299"));
  // Past the cap the markers stop: the indentation stays below the width.
  for (const std::string& line : platform::Split(text, "\n")) {
    EXPECT_LT(line.find_first_not_of(" •"), 60u) << line;
  }
}

// A block that holds more of a form than the parser takes in linear time is
// shown as its text; the blocks around it are still Markdown.
TEST(MarkdownTest, BlocksBeyondTheParsersBoundsAreShownAsText) {
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "| c" + std::to_string(i) + " ";
  wide += "|\n";
  for (int i = 0; i < 200; ++i) wide += "|---";
  wide += "|";
  const std::string doc = "# Title\n\n" + wide + "\n\nafter **bold**\n";
  const std::string out = Render(doc, 0);
  EXPECT_EQ(out, "# Title\n\n" + wide + "\n\nafter bold");
  // The same forms inside the bounds are parsed.
  EXPECT_EQ(Render("| a | b |\n|---|---|\n| 1 | 2 |", 0), "a │ b\n──┼──\n1 │ 2");

  // Tables are costly cell by cell, so the text as a whole has a budget of
  // cells: 30 tables of 10,000 cells, the first drawn, the last as text.
  std::string table = "|a|b|c|d|e|f|g|h|i|j|\n|-|-|-|-|-|-|-|-|-|-|\n";
  for (int row = 0; row < 1000; ++row) table += "|1|2|3|4|5|6|7|8|9|0|\n";
  std::string tables;
  for (int i = 0; i < 30; ++i) tables += table + "\n";
  const std::string drawn = Render(tables, 0);
  EXPECT_THAT(drawn, ::testing::StartsWith("a │ b │ c"));
  EXPECT_THAT(drawn, ::testing::EndsWith("|1|2|3|4|5|6|7|8|9|0|"));
}

TEST(MarkdownTest, NottyHasNoEscapes) {
  style::SetProfile(style::Profile::kTrueColor);
  std::string out = Render(
      "# H\n\n**b** [l](u)\n\n```js\nlet x = 1;\n```\n\n| a |\n|---|\n| b |\n"
      "\n\x1b[31mraw\x1b[0m",
      40, "notty");
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // The coloured styles do colour.
  EXPECT_NE(Render("# H", 40, "dark").find('\x1b'), std::string::npos);
  style::SetProfile(style::Profile::kNone);
}

TEST(MarkdownTest, ColouredStylesKeepTheText) {
  style::SetProfile(style::Profile::kAnsi256);
  const std::string doc = "# Title\n\nSome *em* and **strong** `code` [a](b).\n\n- one\n- two\n";
  std::string plain = Render(doc, 40, "notty");
  for (const char* st : {"dark", "light", "dracula"}) {
    EXPECT_EQ(platform::StripAnsi(Render(doc, 40, st)), plain) << st;
  }
  // Nested emphasis: the outer attribute comes back after the inner one ends.
  EXPECT_EQ(Render("**a *b* c**", 40, "dark"), "\x1b[1ma \x1b[1;3mb\x1b[0m\x1b[1m c\x1b[0m");
  style::SetProfile(style::Profile::kNone);
}

// Character references are decoded by the parser, after any sanitising of
// the input could have run: every form of every control, in every place the
// writer takes text from, comes out visible, and the only escapes left are
// the renderer's own SGR sequences.
TEST(MarkdownTest, DecodedControlsNeverReachTheOutput) {
  struct Entity {
    std::string_view ref;
    std::string_view shown;  // its visible stand-in
  } entities[] = {
      {"&#27;", "␛"}, {"&#x1b;", "␛"}, {"&#X1B;", "␛"}, {"&#155;", "␛["}, {"&#x9b;", "␛["},
      {"&#13;", "␍"}, {"&#8;", "␈"},   {"&#7;", "␇"},   {"&#127;", "␡"},
  };
  struct Place {
    std::string_view name;
    std::string_view doc;  // "X" stands for the payload
    bool shown;            // whether the payload is shown at all
  } places[] = {
      {"paragraph", "See X here", true},
      {"heading", "# Note X", true},
      {"list item", "- item X", true},
      {"block quote", "> quoted X", true},
      {"table cell", "| a | b |\n|---|---|\n| X | y |", true},
      {"link text", "[text X](https://x.test)", true},
      {"link address", "[text](https://x.test/X)", true},
      {"image address", "![alt](X)", true},
      {"autolink", "<https://x.test/X>", true},
      {"emphasis", "**bold X** and *it X*", true},
      {"code span", "`X`", false},  // references stay literal in code
      {"fenced block", "```\nX\n```", false},
      {"inline HTML", "a <span title=\"X\">X</span> b", true},
      {"HTML block", "<div>\nX\n</div>", false},
  };
  style::SetProfile(style::Profile::kTrueColor);
  for (const Entity& e : entities) {
    // A payload that would set the clipboard, retitle the window and move
    // the cursor if its controls were live.
    const std::string with_refs = platform::ReplaceAll(
        platform::ReplaceAll("@]52;c;RU5U~@]0;T~@1;1H", "@", std::string(e.ref)), "~", "&#7;");
    for (const Place& p : places) {
      const std::string doc = platform::ReplaceAll(p.doc, "X", with_refs);
      for (const char* st : {"dark", "notty"}) {
        const std::string out = Render(doc, 200, st);
        EXPECT_TRUE(platform::IsSanitizedStyled(out))
            << e.ref << " in " << p.name << " (" << st << "): " << ::testing::PrintToString(out);
        if (p.shown) {
          EXPECT_THAT(out, ::testing::HasSubstr(std::string(e.shown)))
              << e.ref << " in " << p.name << " (" << st << ")";
        }
      }
    }
  }
  style::SetProfile(style::Profile::kNone);
}

TEST(MarkdownTest, OptionsAndFailures) {
  auto bad = Renderer::Create({.width = 40, .style = "sepia"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "unknown markdown style: sepia");

  // Not a terminal under test: "auto" is "notty".
  EXPECT_EQ((*Renderer::Create({.width = 40, .style = "auto"}))->style(), "notty");
  auto def = Renderer::Default();
  EXPECT_EQ(def->width(), 0);
  EXPECT_EQ(*def->Render("a long line that is not wrapped at all, whatever its length"),
            "a long line that is not wrapped at all, whatever its length");

  // Malformed documents render without a crash.
  for (std::string_view doc :
       {std::string_view("```\nunclosed"), std::string_view("| a |\n|"), std::string_view("[x](<y"),
        std::string_view("\xff\xfe*\0*", 5), std::string_view("> > > > > > > > > > > > > > > deep"),
        std::string_view("- - - - - - - - - - - - - - - - - x")}) {
    auto out = (*Renderer::Create({.width = 10, .style = "dark"}))->Render(doc);
    EXPECT_TRUE(out.has_value());
  }
}

TEST(MarkdownTest, BackgroundReplies) {
  struct Case {
    std::string_view reply;
    std::optional<bool> dark;
  } cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?62;22c", true},
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", false},
      {"\x1b]11;rgb:fd/f6/e3\x1b\\", false},  // two digits per component
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\", true},
      {"\x1b[?62;22c", std::nullopt},  // only the device attributes: no answer
      {"\x1b]11;rgb:ff/ff\x1b\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DarkFromReply(c.reply), c.dark) << c.reply;
}

TEST(MarkdownTest, CodeBlocksAreHighlighted) {
#ifndef NIMBO_HIGHLIGHT_MODULE
  GTEST_SKIP() << "built without KSyntaxHighlighting";
#else
  highlight::SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
  style::SetProfile(style::Profile::kAnsi256);
  std::string out = Render("```python\ndef f():\n    return 1\n```", 40, "dark");
  EXPECT_THAT(out, ::testing::HasSubstr("\x1b[38;5;"));
  EXPECT_EQ(platform::StripAnsi(out), "  def f():\n      return 1");
  style::SetProfile(style::Profile::kNone);
#endif
}

}  // namespace
}  // namespace nimbo::markdown
