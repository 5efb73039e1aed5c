/*
 * Checks the styling layer through table-driven cases on exact rendered strings, escape sequences
 * included: borders, padding, margins, alignment, colour reduction under each profile, attributes,
 * wrapping, widths, joins and placement. Two tests compare a streaming form with the whole-text
 * one: LineWrapper fed in random pieces against Wrap, and RowPainter rows against Render's rows.
 * The expected strings depend on the colour profile, which is process-wide, so the fixture fixes
 * it around every test.
 */
#include "internal/platform/style/style.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/platform/ansi.h"
#include "internal/platform/strings.h"

namespace nimbo::style {
namespace {

// Every test fixes the profile: detection depends on the test's terminal.
class StyleTest : public ::testing::Test {
 protected:
  // SetProfile changes state shared by the whole process, so resetting it in TearDown keeps a test
  // that switches to a colour profile from changing what the next test renders.
  void SetUp() override { SetProfile(Profile::kNone); }
  void TearDown() override { SetProfile(Profile::kNone); }
};

TEST_F(StyleTest, BordersAndPadding) {
  struct Case {
    const char* name;
    Style style;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"rounded with padding", Style().BorderStyle(RoundedBorder()).Padding(1, 2), "ab\ncde",
       "╭───────╮\n"
       "│       │\n"
       "│  ab   │\n"
       "│  cde  │\n"
       "│       │\n"
       "╰───────╯"},
      // A border whose only character is the left edge: the other edges
      // and the corners are blanks of one column.
      {"bar", Style().BorderStyle(Border{.left = "┃"}).PaddingLeft(2).Width(6), "hi",
       "        \n"
       "┃  hi   \n"
       "        "},
      {"left and bottom only", Style().BorderStyle(NormalBorder(), false, false, true, true), "x",
       "│x\n└─"},
      {"margins", Style().Margin(1, 2), "x", "     \n  x  \n     "},
      {"centred in width", Style().Width(5).AlignHorizontal(Align::kCenter), "ab", " ab  "},
      {"right in width", Style().Width(4).AlignHorizontal(Align::kRight), "ab\nc", "  ab\n   c"},
      {"height fills rows", Style().Height(3), "a", "a\n \n "},
      {"tabs expanded", Style(), "a\tb", "a   b"},
  };
  // In the first case the widest line "cde" is 3 columns, padding adds 2 on each side (7) and the
  // border 1 on each side (9). HorizontalFrame counts only padding and border: 2+2+1+1 = 6. In the
  // bar case, Width(6) includes the 2 padding columns, so "hi" is filled to 4 columns. The empty
  // right edge still takes one blank column, so each row is 8 columns wide.
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.in), c.want) << c.name;
  EXPECT_EQ(Style().BorderStyle(RoundedBorder()).Padding(1, 2).HorizontalFrame(), 6);
}

TEST_F(StyleTest, ColoursByProfile) {
  struct Case {
    Profile profile;
    Color color;
    std::string_view want;
  } cases[] = {
      {Profile::kTrueColor, "#FF0000", "\x1b[38;2;255;0;0mx\x1b[0m"},
      {Profile::kTrueColor, "#abc", "\x1b[38;2;170;187;204mx\x1b[0m"},
      {Profile::kAnsi256, "#FF0000", "\x1b[38;5;196mx\x1b[0m"},
      {Profile::kAnsi256, "#808080", "\x1b[38;5;244mx\x1b[0m"},
      {Profile::kAnsi16, "#FF0000", "\x1b[91mx\x1b[0m"},
      {Profile::kAnsi16, "196", "\x1b[91mx\x1b[0m"},
      {Profile::kTrueColor, "5", "\x1b[35mx\x1b[0m"},
      {Profile::kTrueColor, "13", "\x1b[95mx\x1b[0m"},
      {Profile::kTrueColor, "236", "\x1b[38;5;236mx\x1b[0m"},
      {Profile::kNone, "#FF0000", "x"},
      {Profile::kTrueColor, "#GG0000", "x"},  // not a colour: unset
      {Profile::kTrueColor, "256", "x"},
  };
  for (const auto& c : cases) {
    SetProfile(c.profile);
    // "#abc" doubles each digit (aa, bb, cc = 170, 187, 204). Under kAnsi16, pure red and palette
    // entry 196 both become SGR 91. Numbers below 16 stay basic codes even under kTrueColor. A bad
    // hex string or a number past 255 is an unset colour, so no escape is written.
    EXPECT_EQ(Style().Foreground(c.color).Render("x"), c.want) << static_cast<int>(c.profile);
  }
}

TEST_F(StyleTest, AttributesAndBackgroundOnPadding) {
  // Under this profile the colour numbers "1" and "4" below still come out as basic codes: 41 for
  // the background and 34 for the foreground.
  SetProfile(Profile::kAnsi256);
  // The parameters come out in a fixed ascending order, whatever order the setters ran in.
  EXPECT_EQ(Style().Bold().Italic().Underline().Faint().Render("x"), "\x1b[1;2;3;4mx\x1b[0m");
  // Padding blanks carry the background but not the underline.
  EXPECT_EQ(Style().Underline().Background("1").Padding(0, 1).Render("a"),
            "\x1b[41m \x1b[0m\x1b[4;41ma\x1b[0m\x1b[41m \x1b[0m");
  // A reset inside the text (nested styled text) does not end this style.
  EXPECT_EQ(Style().Bold().Render("a\x1b[0mb"), "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m");
  // The border takes its own colour.
  EXPECT_EQ(Style()
                .BorderStyle(Border{.left = "┃"}, false, false, false, true)
                .BorderForeground("4")
                .Render("x"),
            "\x1b[34m┃\x1b[0mx");
}

TEST_F(StyleTest, WrapAndFill) {
  struct Case {
    std::string_view in;
    int width;
    std::string_view want;
  } cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},                 // long word broken
      {"ab abcdefgh", 4, "ab\nabcd\nefgh"},
      {"one\n\ntwo three", 5, "one\n\ntwo\nthree"},        // breaks kept
      {"日本語テキスト", 5, "日本\n語テ\nキス\nト"},      // wide characters
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301\ne\u0301"},  // marks stay on
      {"\x1b[31mred red red\x1b[0m", 7, "\x1b[31mred red\x1b[0m\n\x1b[31mred\x1b[0m"},
      {"\x1b[1mab \x1b[32mcd\x1b[0m", 2,
       "\x1b[1mab\x1b[0m\n\x1b[1m\x1b[32mcd\x1b[0m"},  // the whole state is reopened
      {"\x1b[31mab\ncd\x1b[0m", 10, "\x1b[31mab\x1b[0m\n\x1b[31mcd\x1b[0m"},
  };
  // A blank at a break is dropped. A wide character counts two columns, so width 5 holds only two
  // of them. A combining mark adds no column. When styled text is broken, each row ends with a
  // reset and the next row reopens every SGR sequence then active, in order.
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.in, c.width), c.want) << c.in;

  // Rows are filled with blanks to TextWidth: "ab cd" is 5 columns, so one blank follows it, and
  // "語" is 2 columns, so three follow it.
  EXPECT_EQ(Style().Width(6).Render("ab cd efgh"), "ab cd \nefgh  ");
  EXPECT_EQ(Style().Width(5).Render("日本語"), "日本 \n語   ");
  SetProfile(Profile::kAnsi256);
  // The reset comes before the filling blanks, so the fill carries no colour.
  EXPECT_EQ(Style().Foreground("1").Width(4).Render("aa bb"),
            "\x1b[31maa\x1b[0m  \n\x1b[31mbb\x1b[0m  ");
}

TEST_F(StyleTest, WidthsAndTruncation) {
  struct Case {
    std::string_view in;
    int want;
  } cases[] = {
      {"日本", 4}, {"👍", 2}, {"e\u0301", 1}, {"\x1b[1mab\x1b[0m", 2}, {"ab\n\x1b[31mcdef", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.in), c.want) << c.in;
  // The trailing newline leaves an empty third line.
  EXPECT_EQ(Height("a\nb\n"), 3);
  // The tail takes one of the 3 columns, which leaves "he"; the reset stays before the tail.
  EXPECT_EQ(Truncate("\x1b[1mhello\x1b[0m", 3, "…"), "\x1b[1mhe\x1b[0m…");
  // The escape takes no column, so the second tab starts at column 0 and expands to 4 blanks,
  // while after "ab" only 2 are needed.
  EXPECT_EQ(ExpandTabs("ab\tc\n\x1b[1m\tx", 4), "ab  c\n\x1b[1m    x");
  // 日 is 2 columns wide, so 2 blanks reach the stop at 4.
  EXPECT_EQ(ExpandTabs("日\tx", 4), "日  x");
}

TEST_F(StyleTest, JoinsAndPlacement) {
  // The shorter block gets blank lines, and every line is filled to its block's width of 2.
  EXPECT_EQ(JoinHorizontal({"a\nb\nc", "xx"}), "axx\nb  \nc  ");
  EXPECT_EQ(JoinHorizontal({"ab\nc", "x\ny"}), "abx\nc y");
  EXPECT_EQ(JoinVertical({"abc", "d"}, Align::kCenter), "abc\n d ");
  EXPECT_EQ(JoinVertical({"abc", "d"}), "abc\nd  ");
  EXPECT_EQ(Place(5, 3, Align::kCenter, VAlign::kMiddle, "x"), "     \n  x  \n     ");
  // An area smaller than the block leaves the block as it is.
  EXPECT_EQ(Place(2, 1, Align::kCenter, VAlign::kTop, "abc"), "abc");

  struct Case {
    std::string_view bg, block;
    int x, y;
    std::string_view want;
  } cases[] = {
      {"aaaaa\nbbbbb\nccccc", "XY", 1, 1, "aaaaa\nbXYbb\nccccc"},
      {"aaaaa\nbbbbb", "XY\nZ", 3, 1, "aaaaa\nbbbXY"},  // rows past the end dropped
      {"ab", "X", 4, 0, "ab  X"},                       // short lines are filled
      {"日本語", "X", 1, 0, " X本語"},                  // a cut wide character
      {"\x1b[31mrrrr\x1b[0m", "X", 1, 0, "\x1b[31mr\x1b[0mX\x1b[0m\x1b[31mrr\x1b[0m"},
  };
  // In the wide-character case, column 1 falls inside 日 (columns 0–1), whose remaining half
  // becomes a blank. In the styled case, the left part is closed with a reset and the colour is
  // reopened after the block.
  for (const auto& c : cases) EXPECT_EQ(PlaceOver(c.bg, c.block, c.x, c.y), c.want) << c.bg;
}

// A line fed in pieces wraps as the whole line does, wherever it is cut
// (between characters and escape sequences).
TEST_F(StyleTest, LineFedInPiecesWrapsAsTheWholeLine) {
  const std::string lines[] = {
      "The build fails because the linker runs out of memory when eight jobs share it",
      "double  blanks  at  the  edge  of  every  row  and  then  some  more",
      std::string(45, 'w') + " a " + std::string(12, 'x'),
      "   leading blanks and trailing ones   ",
      "中文字中文字 mixed with 😀 wide ones and e\xcc\x81 combining",
      "\x1b[1mbold words that run \x1b[0mover the edge\x1b[38;2;108;112;134m▊\x1b[0m",
      "",
  };
  // The fixed seed makes the random cuts the same on every run.
  std::mt19937 rng(7);
  for (const std::string& line : lines) {
    for (int width : {1, 7, 16, 30}) {
      const std::string want = Wrap(line, width);
      for (int trial = 0; trial < 20; ++trial) {
        LineWrapper w(width);
        std::vector<std::string> rows;
        size_t at = 0;
        while (at < line.size()) {
          // Up to a few units at a time.
          size_t end = at;
          // Each unit is one escape sequence or one decoded character, so no piece ends inside
          // either, which Feed requires. Taking at least one byte keeps the loop moving when no
          // length is found.
          for (int n = 1 + static_cast<int>(rng() % 4); n > 0 && end < line.size(); --n) {
            size_t len = platform::EscapeLength(std::string_view(line).substr(end));
            if (len == 0) platform::DecodeRune(std::string_view(line).substr(end), &len);
            end += std::max<size_t>(len, 1);
          }
          w.Feed(std::string_view(line).substr(at, end - at));
          for (std::string& r : w.TakeRows()) rows.push_back(std::move(r));
          at = end;
        }
        // What the rows would be now, from a copy, leaves the wrapper as it was.
        (void)LineWrapper(w).Finish();
        for (std::string& r : std::move(w).Finish()) rows.push_back(std::move(r));
        std::string got;
        // The rows are joined by "\n" with no trailing newline, the form Wrap returns.
        for (size_t i = 0; i < rows.size(); ++i) got += (i ? "\n" : "") + rows[i];
        ASSERT_EQ(got, want) << width << ": " << line;
      }
    }
  }
}

// Rows painted one by one are the rows Render draws for the wrapped text.
TEST_F(StyleTest, PaintedRowsAreRendersRows) {
  SetProfile(Profile::kTrueColor);
  const Border bar{.left = "┃"};
  const Style styles[] = {
      Style().BorderStyle(bar).BorderForeground("#CBA6F7").PaddingLeft(2).Width(30),
      Style().BorderStyle(RoundedBorder()).Padding(1, 2).Margin(1, 3).Width(24),
      Style().Foreground("#CDD6F4").Bold().Background("#1E1E2E").Width(20).AlignHorizontal(
          Align::kCenter),
      Style().Underline().Reverse().Width(12).AlignHorizontal(Align::kRight).PaddingRight(1),
  };
  const std::string texts[] = {
      "The build fails because the linker runs out of memory when eight jobs share it",
      "tabs\tand\nbreaks\n\n中文字 wide",
      "\x1b[1mbold\x1b[0m then plain text that wraps around",
  };
  for (size_t i = 0; i < std::size(styles); ++i) {
    const Style& st = styles[i];
    const RowPainter paint(st);
    // Rendering one character shows where text rows sit: rows before the one holding "x" are the
    // top rows, and rows after it are the bottom rows. Every style here sets a width, so these
    // rows do not change with the text.
    const std::vector<std::string> probe = Lines(st.Render("x"));
    size_t top = 0;
    while (top < probe.size() && platform::StripAnsi(probe[top]).find('x') == std::string::npos)
      ++top;
    // If no row holds "x", top would point past the end, so the test stops here.
    ASSERT_LT(top, probe.size());
    for (const std::string& text : texts) {
      std::string want;
      std::vector<std::string> rows(probe.begin(), probe.begin() + static_cast<long>(top));
      // Lines are wrapped exactly as Render wraps them (tabs expanded, at TextWidth), so each one
      // can be painted alone.
      for (const std::string& l : Lines(Wrap(ExpandTabs(text), st.TextWidth())))
        rows.push_back(paint(l));
      // The + 1 skips the probe's own text row.
      rows.insert(rows.end(), probe.begin() + static_cast<long>(top) + 1, probe.end());
      for (size_t r = 0; r < rows.size(); ++r) want += (r ? "\n" : "") + rows[r];
      EXPECT_EQ(st.Render(text), want) << "style " << i << ": " << text;
    }
  }
}

TEST_F(StyleTest, NearestPaletteEntries) {
  EXPECT_EQ(NearestAnsi256(0, 0, 0), 16);
  EXPECT_EQ(NearestAnsi256(255, 255, 255), 231);
  // The 6×6×6 cube starts at 16 with levels 0, 95, 135, 175, 215, 255. 0x87, 0xAF and 0xFF are
  // levels 2, 3 and 5, so the index is 16 + 36·2 + 6·3 + 5 = 111.
  EXPECT_EQ(NearestAnsi256(0x87, 0xAF, 0xFF), 111);  // exact cube entry
  // The grey ramp starts at 232 with values 8, 18, …; 8 + 10·12 = 128 matches exactly, at index
  // 232 + 12 = 244.
  EXPECT_EQ(NearestAnsi256(0x80, 0x80, 0x80), 244);  // grey ramp beats the cube
  EXPECT_EQ(NearestAnsi16(0, 0, 0), 0);
  EXPECT_EQ(NearestAnsi16(250, 250, 250), 15);
}

}  // namespace
}  // namespace nimbo::style
