/*
 * Tests FindCodeBlocks' line scanning, the style-name mapping of NewSyntaxHighlighter, and that
 * Highlight keeps the text for any language while defusing control bytes. They also test the
 * code-block box layout and which blocks HighlightMarkdown replaces with boxes.
 */
#include "internal/tui/components/syntax.h"

#include <gtest/gtest.h>

#include "internal/platform/sanitize.h"

#include "internal/tui/components/test_support.h"

namespace nimbo::components {
namespace {

using testing::PlainLines;
using testing::UseColours;

TEST(FindCodeBlocks, WalksLinesAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CodeBlock> want;
  };
  // Each expected block is {Language, Code, Start, End}, where Start and End are 0-based line
  // indexes of its fences. "closing fence never opens": "```b" closes block a, and the later "```"
  // opens a block that is never closed, so it is dropped.
  const Case cases[] = {
      {"plain", "```json\n{\"a\": 1}\n```", {{"json", "{\"a\": 1}", 0, 2}}},
      {"carriage returns stay in the lines",
       "```go\r\nx := 1\r\n```\r\n",
       {{"go", "x := 1\r", 0, 2}}},
      {"indented fence is text", "  ```js\nx\n  ```", {}},
      {"tildes are not fences", "~~~\nx\n~~~", {}},
      {"unclosed block dropped, earlier kept", "```a\n1\n```\ntext\n```b\n2\n", {{"a", "1", 0, 2}}},
      {"empty block", "```\n```", {{"", "", 0, 1}}},
      {"language trimmed, whole rest kept",
       "``` python  linenums \nprint()\n```",
       {{"python  linenums", "print()", 0, 2}}},
      {"closing fence never opens", "```a\n1\n```b\n2\n```", {{"a", "1", 0, 2}}},
      {"empty lines inside", "intro\n```\na\n\n```\n", {{"", "a\n", 1, 4}}},
      {"fourth backtick is language", "````\nx\n```", {{"`", "x", 0, 2}}},
      {"two blocks", "```a\n1\n```\n\n```b\n2\n3\n```", {{"a", "1", 0, 2}, {"b", "2\n3", 4, 7}}},
      {"no text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindCodeBlocks(c.text), c.want) << c.name;
  }
}

TEST(NewSyntaxHighlighter, StyleNamesAreExact) {
  // Only the six kept names and "monokai" itself come back unchanged. A change of case, or a
  // renderer-style name such as "dark", gives "monokai".
  const std::pair<const char*, const char*> cases[] = {
      {"vim", "vim"},
      {"nord", "nord"},
      {"github", "github"},
      {"dracula", "dracula"},
      {"solarized-dark", "solarized-dark"},
      {"solarized-light", "solarized-light"},
      {"monokai", "monokai"},
      {"Dracula", "monokai"},
      {"NORD", "monokai"},
      {"dark", "monokai"},
      {"light", "monokai"},
      {"catppuccin", "monokai"},
      {"", "monokai"},
  };
  for (auto [name, want] : cases) {
    EXPECT_EQ(NewSyntaxHighlighter(name)->Style(), want) << name;
  }
}

TEST(SyntaxHighlighter, HighlightKeepsTheTextForAnyLanguage) {
  UseColours();
  auto hl = NewSyntaxHighlighter("dracula");
  const std::string code = "def f(x):\n    return x + 1\n";
  // A language name, an alias, an empty name and an unknown name must all give back the same text
  // once the colours are stripped.
  for (const char* lang : {"python", "py", "", "no-such-language"}) {
    EXPECT_EQ(platform::StripAnsi(hl->Highlight(code, lang)), code) << lang;
  }
  // Whether highlighting actually colours the code is checked only when highlight::Available() is
  // true.
  if (highlight::Available()) {
    EXPECT_NE(hl->Highlight(code, "python"), code);
  }
  // A CRLF line end is a line end; a lone CR stays visible.
  EXPECT_EQ(platform::StripAnsi(hl->Highlight("a = 1\r\nb = 2\r\n", "python")), "a = 1\nb = 2\n");
  // A lone CR is not a line end here; it comes back as the visible picture U+240D.
  EXPECT_EQ(platform::StripAnsi(hl->Highlight("a\rb", "")), "a\u240Db");
  EXPECT_EQ(platform::StripAnsi(hl->HighlightJSON("{\"a\": [1, 2]}")), "{\"a\": [1, 2]}");
  EXPECT_EQ(platform::StripAnsi(hl->HighlightDiff("+a\n-b")), "+a\n-b");
}

TEST(SyntaxHighlighter, ControlSequencesInCodeAreDefused) {
  UseColours();
  auto hl = NewSyntaxHighlighter("monokai");
  for (const char* lang : {"", "python"}) {
    // The input has an escape ending in BEL and a clear-screen sequence. For both languages, no
    // escape introducer, clear sequence or BEL byte may survive.
    std::string out = hl->Highlight("x = 1\x1b]52;c;aGk=\x07\x1b[2J", lang);
    EXPECT_EQ(out.find("\x1b]"), std::string::npos) << lang;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << lang;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << lang;
  }
}

TEST(SyntaxHighlighter, CodeBlockIsARoundedBoxWithPadding) {
  UseColours();
  auto hl = NewSyntaxHighlighter("monokai");
  std::string box = hl->HighlightCodeBlock("x = 1\nlonger = 22", "python");
  // Width 15 is the longest line, "longer = 22" at 11 columns, plus two padding columns on each
  // side. One blank row sits above and below the code.
  EXPECT_EQ(PlainLines(box), (std::vector<std::string>{
                                 "╭───────────────╮",
                                 "│               │",
                                 "│  x = 1        │",
                                 "│  longer = 22  │",
                                 "│               │",
                                 "╰───────────────╯",
                             }));
  EXPECT_NE(box.find(testing::Fg("#6C7086")), std::string::npos);
}

TEST(SyntaxHighlighter, HighlightMarkdownBoxesOnlyExactBlocks) {
  UseColours();
  auto hl = NewSyntaxHighlighter("monokai");
  auto count = [](const std::string& s, std::string_view sub) {
    int n = 0;
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
    return n;
  };

  // Two equal blocks: each replacement takes the earliest one still unboxed.
  std::string twice = "a\n```go\nx := 1\n```\nb\n```go\nx := 1\n```\nc";
  std::string out = platform::StripAnsi(hl->HighlightMarkdown(twice));
  EXPECT_EQ(count(out, "╭"), 2);
  EXPECT_EQ(count(out, "```"), 0);
  EXPECT_EQ(out.substr(0, 2), "a\n");
  EXPECT_NE(out.find("╯\nb\n╭"), std::string::npos);

  // Blocks that do not read back as "```lang\ncode\n```" stay as written.
  for (std::string kept :
       {std::string("```\n```"), std::string("``` go\nx\n```"), std::string("text only")}) {
    // An empty block, a language after a space, and text with no fences all come back exactly as
    // given.
    EXPECT_EQ(hl->HighlightMarkdown(kept), kept) << kept;
  }
  // A "\r" before the fence's line end is shown as its control picture.
  EXPECT_EQ(hl->HighlightMarkdown("```go\r\nx\n```"), "```go\u240D\nx\n```");

  // The text around the boxes is sanitised; the boxes keep their colours.
  std::string hostile = "\x1b]0;title\x07\n```py\nx = 1\n```";
  std::string safe = hl->HighlightMarkdown(hostile);
  EXPECT_EQ(safe.find("\x1b]"), std::string::npos);
  // The box's own colour escapes remain, while the escape in the surrounding prose is removed.
  EXPECT_NE(safe.find("\x1b["), std::string::npos);
  EXPECT_EQ(count(platform::StripAnsi(safe), "╭"), 1);

  // Text that looks like anything a box could be marked with stays text, and
  // the box goes where its block stood.
  for (std::string_view forged : {"\uE0000\uE001",
                                  "\uE000"
                                  "0\uE001\uE0001\uE001",
                                  "\x01"
                                  "0\x02"}) {
    const std::string text = std::string(forged) + "\n```go\nx\n```\nend";
    const std::string got = platform::StripAnsi(hl->HighlightMarkdown(text));
    EXPECT_EQ(got.substr(0, got.find('\n')), platform::Sanitize(forged)) << forged;
    EXPECT_EQ(count(got, "╭"), 1) << forged;
    EXPECT_NE(got.find("╯\nend"), std::string::npos) << forged;
  }
}

}  // namespace
}  // namespace nimbo::components
