#include "internal/platform/term/screen.h"

#include <gtest/gtest.h>

#include "internal/platform/ansi.h"

namespace nimbo::term {
namespace {

TEST(ClipFrame, ClipsRowsToWidthAndFrameToHeight) {
  struct Case {
    std::string frame;
    int width, height;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"abc\ndef", 2, 5, {"ab", "de"}},
      {"a\nb\nc\nd", 10, 2, {"a", "b"}},
      {"a\n", 10, 5, {"a"}},
      {"", 10, 5, {}},
      {"\n\nx", 10, 5, {"", "", "x"}},
      {"中文字", 5, 1, {"中文"}},
      {"\x1b[31mred\x1b[0m", 3, 1, {"\x1b[31mred\x1b[0m"}},
      {"\x1b[31mredder", 3, 1, {"\x1b[31mred\x1b[0m"}},
      {"a\r\nb", 10, 5, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipFrame(c.frame, c.width, c.height), c.want) << c.frame;
  }
}

TEST(Screen, WritesOnlyChangedRowsInOneSynchronizedUpdate) {
  Screen s;
  s.Resize(10, 4);
  std::string first = s.Render("one\ntwo\nthree");
  EXPECT_TRUE(first.starts_with("\x1b[?2026h")) << first;
  EXPECT_TRUE(first.ends_with("\x1b[?2026l")) << first;
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("three"), std::string::npos);

  EXPECT_EQ(s.Render("one\ntwo\nthree"), "") << "an unchanged frame writes nothing";

  std::string second = s.Render("one\nTWO\nthree");
  EXPECT_EQ(second, "\x1b[?2026h\x1b[2;1H\x1b[2KTWO\x1b[0m\x1b[?2026l");

  std::string shorter = s.Render("one");
  EXPECT_EQ(shorter, "\x1b[?2026h\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K\x1b[?2026l")
      << "rows that went away are erased";
}

TEST(Screen, LongLineNeverShiftsTheRowsBelow) {
  Screen s;
  s.Resize(5, 3);
  s.Render("x\ny\nz");
  std::string out = s.Render("0123456789\ny\nz");
  EXPECT_EQ(out, "\x1b[?2026h\x1b[1;1H\x1b[2K01234\x1b[0m\x1b[?2026l");
  // Nothing below the height is written at all.
  out = s.Render("0123456789\ny\nz\nbeyond");
  EXPECT_EQ(out, "");
}

TEST(Screen, ResizeRedrawsEverything) {
  Screen s;
  s.Resize(10, 3);
  s.Render("a\nb");
  s.Resize(10, 3);
  EXPECT_EQ(s.Render("a\nb"), "") << "the same size is no resize";
  s.Resize(20, 3);
  std::string out = s.Render("a\nb");
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1;1H\x1b[2Ka"), std::string::npos);
  EXPECT_NE(out.find("\x1b[2;1H\x1b[2Kb"), std::string::npos);
}

}  // namespace
}  // namespace nimbo::term
