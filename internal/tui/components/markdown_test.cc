/*
 * Tests MarkdownRenderer. They check how style names map to the renderer's and the highlighter's
 * styles, and that SetWidth rebuilds at the new width without losing the style or the highlighter.
 * They check that control sequences never reach the output and that a code box survives any
 * Markdown after it. They also check the plain text and colours of the fixed-colour helpers.
 */
#include "internal/tui/components/markdown.h"

#include <gtest/gtest.h>

#include "internal/platform/sanitize.h"
#include "internal/tui/components/test_support.h"

namespace nimbo::components {
namespace {

using testing::Fg;
using testing::PlainLines;
using testing::UseColours;

TEST(NewMarkdownRenderer, StyleNamesAreExact) {
  struct Case {
    const char* name;
    const char* renderer;
    const char* highlighter;
  };
  // The columns are the name given, the renderer style expected and the highlighter style
  // expected. The two mappings differ: "github" is "light" for the renderer but keeps its name for
  // highlighting, "nord" becomes "auto" but stays "nord", and case matters to both.
  const Case cases[] = {
      {"dark", "dark", "monokai"},       {"monokai", "dark", "monokai"},
      {"catppuccin", "dark", "monokai"}, {"light", "light", "monokai"},
      {"github", "light", "github"},     {"notty", "notty", "monokai"},
      {"dracula", "dracula", "dracula"}, {"Dracula", "auto", "monokai"},
      {"Light", "auto", "monokai"},      {"nord", "auto", "nord"},
      {"", "auto", "monokai"},
  };
  for (const Case& c : cases) {
    auto md = NewMarkdownRenderer(80, c.name);
    EXPECT_EQ(md->Style(), c.renderer) << c.name;
    EXPECT_EQ(md->Highlighter()->Style(), c.highlighter) << c.name;
    EXPECT_EQ(md->Width(), 80);
  }
}

TEST(MarkdownRenderer, SetWidthKeepsTheStyle) {
  UseColours();
  const std::string text =
      "# Title\n\nA paragraph that is long enough to be wrapped at forty columns, "
      "and then some more words.\n";
  auto md = NewMarkdownRenderer(80, "dracula");
  SyntaxHighlighterPtr hl = md->Highlighter();
  // The text is rendered at 80 first, so the later inequality shows that the rebuild changed the
  // wrapping.
  std::string before = md->Render(text).text;

  md->SetWidth(40);
  EXPECT_EQ(md->Width(), 40);
  EXPECT_EQ(md->Style(), "dracula");
  // The pointer is the same, because SetWidth rebuilds only the Markdown renderer and keeps the
  // highlighter.
  EXPECT_EQ(md->Highlighter(), hl);
  Rendered after = md->Render(text);
  ASSERT_FALSE(after.error);
  // The output matches a fresh dracula renderer at 40 and differs from the "auto" fallback, so the
  // rebuild kept the style.
  EXPECT_EQ(after.text, NewMarkdownRenderer(40, "dracula")->Render(text).text);
  EXPECT_NE(after.text, NewMarkdownRenderer(40, "")->Render(text).text);
  EXPECT_NE(after.text, before);
  // Each line from PlainLines must fit within the new width of 40 columns.
  for (const std::string& line : PlainLines(after.text)) {
    EXPECT_LE(platform::AnsiWidth(line), 40) << line;
  }
}

TEST(MarkdownRenderer, RenderDefusesControlSequences) {
  auto md = NewMarkdownRenderer(80, "dark");
  // One case has an escape ending in BEL inside prose, the other a clear-screen inside a fenced
  // block; neither Render nor RenderWithHighlighting may pass them through.
  for (std::string text :
       {std::string("hi \x1b]52;c;aGk=\x07 there"), std::string("```\n\x1b[2J\n```")}) {
    Rendered r = md->Render(text);
    EXPECT_EQ(r.text.find("\x1b]"), std::string::npos);
    EXPECT_EQ(r.text.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(md->RenderWithHighlighting(text).find("\x1b[2J"), std::string::npos);
  }
  // CR and CRLF are line ends to Markdown, not controls to show.
  EXPECT_EQ(md->Render("one\r\ntwo\rthree").text, md->Render("one\ntwo\nthree").text);
}

// A box is never parsed as Markdown: what follows it cannot take its
// escapes apart (a "]()" after a box once made its reset part of a link).
TEST(MarkdownRenderer, BoxesKeepTheirEscapesWhole) {
  UseColours();
  auto md = NewMarkdownRenderer(80, "dark");
  // The cases are a box followed directly by "]()", a box followed by a link target and emphasis,
  // and a box followed by a link reference and a list item holding an entity-encoded escape.
  for (std::string text : {std::string("```\n\n```]()"), std::string("```go\nx\n```](u) *a*"),
                           std::string("# T\n\n```go\nx\n```\n[x]: y\n\n- &#27;]0;t&#7;")}) {
    const std::string out = md->RenderWithHighlighting(text);
    EXPECT_TRUE(platform::IsSanitizedStyled(out)) << ::testing::PrintToString(out);
    const std::string plain = platform::StripAnsi(out);
    // Once the escapes are stripped, no stray reset text ("0m") may be left, the box's bottom
    // corner must be present, and no fence may remain as text.
    EXPECT_EQ(plain.find("0m"), std::string::npos) << plain;
    EXPECT_NE(plain.find("╰"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("```"), std::string::npos) << plain;
  }
}

TEST(MarkdownRenderer, HeadingLevelsAndColours) {
  UseColours();
  auto md = NewMarkdownRenderer(80, "dark");
  struct Case {
    int level;
    const char* plain;
    const char* colour;
  };
  // Levels 0 and 9 show the clamp: 0 renders as level 1 and 9 as level 6, with the matching
  // colour.
  const Case cases[] = {
      {0, "# T", "#CBA6F7"},      {1, "# T", "#CBA6F7"},      {2, "## T", "#89B4FA"},
      {3, "### T", "#A6E3A1"},    {4, "#### T", "#F9E2AF"},   {5, "##### T", "#F38BA8"},
      {6, "###### T", "#CDD6F4"}, {9, "###### T", "#CDD6F4"},
  };
  for (const Case& c : cases) {
    std::string out = md->RenderHeading("T", c.level);
    EXPECT_EQ(platform::StripAnsi(out), c.plain) << c.level;
    EXPECT_NE(out.find(Fg(c.colour)), std::string::npos) << c.level;
  }
}

TEST(MarkdownRenderer, ListMarkers) {
  UseColours();
  auto md = NewMarkdownRenderer(80, "dark");
  std::vector<std::string> items;
  // There are eleven items because the circled digits stop at ten, so item 11 gets the bullet.
  for (int i = 1; i <= 11; ++i) items.push_back("item " + std::to_string(i));
  std::string out = md->RenderList(items);
  EXPECT_EQ(platform::StripAnsi(out),
            "① item 1\n② item 2\n③ item 3\n④ item 4\n⑤ item 5\n⑥ item 6\n⑦ item 7\n"
            "⑧ item 8\n⑨ item 9\n⑩ item 10\n• item 11\n");
  EXPECT_NE(out.find(Fg("#A6E3A1")), std::string::npos);
}

TEST(MarkdownRenderer, RulesFollowTheWidth) {
  UseColours();
  struct Case {
    int width;
    const char* rule;
  };
  // A width of 0 or below gives an empty rule, both alone and inside the table. The short row
  // {"3"} prints only its one cell.
  for (const Case& c : {Case{5, "─────"}, Case{0, ""}, Case{-3, ""}}) {
    auto md = NewMarkdownRenderer(c.width, "dark");
    EXPECT_EQ(platform::StripAnsi(md->RenderHorizontalRule()), c.rule) << c.width;
    EXPECT_EQ(platform::StripAnsi(md->RenderTable({"A", "B"}, {{"1", "2"}, {"3"}})),
              std::string("A  B  \n") + c.rule + "\n1  2  \n3  \n")
        << c.width;
  }
}

TEST(MarkdownRenderer, SmallFormatters) {
  UseColours();
  auto md = NewMarkdownRenderer(80, "dark");
  // RenderInline removes the marks but not the spaces around them. "# head" leaves two spaces
  // before "head", and the trim touches only the two ends.
  const std::pair<const char*, const char*> inline_cases[] = {
      {"  **bold** and *it* `code` # head  ", "bold and it code  head"},
      {"***x***", "x"},
      {"plain", "plain"},
  };
  for (auto [in, want] : inline_cases) EXPECT_EQ(md->RenderInline(in), want) << in;

  std::string link = md->RenderLink("docs", "https://x.test/a");
  EXPECT_EQ(platform::StripAnsi(link), "docs (https://x.test/a)");
  EXPECT_NE(link.find(Fg("#89B4FA")), std::string::npos);
  EXPECT_NE(link.find(Fg("#6C7086")), std::string::npos);

  EXPECT_EQ(platform::StripAnsi(md->RenderEmphasis("e", true)), "e");
  EXPECT_NE(md->RenderEmphasis("e", true), md->RenderEmphasis("e", false));

  // The quote takes three lines, and only the middle one holds the border, the two-column padding
  // and the text.
  std::vector<std::string> quote = PlainLines(md->RenderQuote("said"));
  ASSERT_EQ(quote.size(), 3u);
  EXPECT_EQ(quote[1], "┃  said ");
  EXPECT_EQ(platform::TrimSpace(quote[0]), "");
  EXPECT_EQ(platform::TrimSpace(quote[2]), "");
}

}  // namespace
}  // namespace nimbo::components
