/*
 * Table-driven checks of the display arithmetic in ansi.h: widths that skip escape sequences and
 * count clusters, truncation that keeps sequences and never splits a wide character, and the scan
 * for characters terminals measure differently.
 */
#include "internal/platform/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbo::platform {
namespace {

TEST(AnsiTest, WidthSkipsEscapes) {
  struct Case {
    std::string_view in;
    int want;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"\x1b[1;38;2;203;166;247mbold\x1b[0m", 4},
      {"\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x07", 4},  // OSC 8 hyperlink
      {"\x1b]52;c;aGk=\x07", 0},                             // OSC 52, BEL-terminated
      {"\xc2\x9b"
       "31mred",
       3},                              // C1 CSI
      {"全角", 4},
      {"e\u0301", 1},  // combining acute
      {"😀", 2},
      {"a\tb", 2},     // tabs are expanded by the styling layer, not here
      {"\x1b[", 0},    // unterminated CSI runs to the end
  };
  // A tab counts 0 here, so "a\tb" is 2; an unterminated "\x1b[" is one sequence running to the
  // end, so 0.
  for (const auto& c : cases) EXPECT_EQ(AnsiWidth(c.in), c.want) << c.in;
  EXPECT_EQ(StripAnsi("\x1b[31mred\x1b[0m and \x1b]0;title\x07plain"), "red and plain");
}

// For "abc" at width 1 with "...", the room is 1 - 3, held at 0, so no character fits and only the
// tail is left.
TEST(AnsiTest, TruncateKeepsSequencesAndCharacters) {
  struct Case {
    std::string_view in;
    int width;
    std::string_view tail;
    std::string_view want;
  } cases[] = {
      {"hello", 10, "", "hello"},
      {"hello", 5, "...", "hello"},  // fits: no tail
      {"hello world", 8, "...", "hello..."},
      {"\x1b[31mred text\x1b[0m", 3, "", "\x1b[31mred\x1b[0m"},
      {"全角文字", 5, "", "全角"},   // a wide character never straddles the edge
      {"全角文字", 5, "…", "全角…"},
      {"ab", 0, "", ""},
      {"abc", 1, "...", "..."},      // the tail alone may be wider than the room
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiTruncate(c.in, c.width, c.tail), c.want) << c.in;
  // The 80 kept x's take 80 columns; the closing reset added after the cut takes none.
  EXPECT_LE(AnsiWidth(AnsiTruncate("\x1b[1m" + std::string(300, 'x'), 80)), 80);
}

TEST(AnsiTest, CharactersTerminalsMeasureOtherwiseAreFound) {
  struct Case {
    const char* what;
    std::string text;
    bool want;
  };
  // Each neighbour is one code point outside a matched range, and "ab\xe2\x80" is too short for a
  // three-byte match.
  const std::vector<Case> cases = {
      {"plain", "done. END", false},
      {"wide and combining", "中文 e\u0301 😀 ✅", false},
      {"styled", "\x1b[1mbold\x1b[0m", false},
      {"family (joiner)", "a 👨\u200D👩\u200D👧 b", true},
      {"presentation selector", "❤\uFE0F", true},
      {"text presentation", "☺\uFE0E", true},
      {"keycap", "1\uFE0F\u20E3", true},
      {"skin tone", "👍🏽", true},
      {"flag", "🇩🇪", true},
      {"subdivision flag tags", "🏴\U000E0067\U000E0062\U000E007F", true},
      {"a cut character at the end", "ab\xe2\x80", false},
      {"neighbours of the ranges", "\u200C \u20E2 \uFE0D \U0001F3FA \U0001F1E5 \U000E001F", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayMeasureDifferently(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace nimbo::platform
