#include "internal/platform/term/screen.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/core.h>

#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/strings.h"
#include "internal/platform/term/input.h"
#include "internal/platform/testing/vterm.h"

namespace nimbo::term {
namespace {

using testing::VirtualTerminal;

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

// What the terminal shows once `bytes` reached it, against what a full
// redraw of `frame` shows.
std::string Mismatch(const VirtualTerminal& vt, std::string_view frame) {
  return vt.Differences(
      VirtualTerminal::Showing(ClipFrame(frame, vt.Width(), vt.Height()), vt.Width(), vt.Height()));
}

TEST(Screen, WritesOnlyChangedCellsInOneSynchronizedUpdate) {
  Screen s;
  s.Resize(10, 4);
  std::string first = s.Render("one\ntwo\nthree");
  EXPECT_TRUE(first.starts_with("\x1b[?2026h")) << first;
  EXPECT_TRUE(first.ends_with("\x1b[?2026l")) << first;
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("three"), std::string::npos);

  EXPECT_EQ(s.Render("one\ntwo\nthree"), "") << "an unchanged frame writes nothing";

  EXPECT_EQ(s.Render("one\ntWo\nthree"), "\x1b[?2026h\x1b[2;2HW\x1b[?2026l")
      << "one changed character is all that is written";

  EXPECT_EQ(s.Render("one"), "\x1b[?2026h\r\x1b[K\r\n\x1b[K\x1b[?2026l")
      << "rows that went away are erased";
}

TEST(Screen, LongLineNeverShiftsTheRowsBelow) {
  Screen s;
  s.Resize(5, 3);
  s.Render("x\ny\nz");
  std::string out = s.Render("0123456789\ny\nz");
  EXPECT_EQ(out, "\x1b[?2026h\x1b[H01234\x1b[?2026l");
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
  VirtualTerminal vt(20, 3);
  vt.Write("junk everywhere");
  vt.Write(out);
  EXPECT_EQ(Mismatch(vt, "a\nb"), "");
}

TEST(Screen, KeepsTheSgrStateAcrossCells) {
  const std::string red = "\x1b[38;2;255;0;0m";
  Screen s;
  s.Resize(20, 2);
  s.Render("x\ny");
  s.Render(red + "abc\x1b[0m\n" + red + "abc\x1b[0m");
  // Two rows changing in the same colour: the colour is set once.
  std::string out = s.Render(red + "abX\x1b[0m\n" + red + "abY\x1b[0m");
  EXPECT_EQ(out, "\x1b[?2026h\x1b[1;3HX\x1b[2;3HY\x1b[?2026l")
      << "the colour the last frame left set is not set again";
  // A blank in another foreground colour looks the same: nothing to write.
  EXPECT_EQ(s.Render(red + "abX\x1b[0m\x1b[32m   \n" + red + "abY\x1b[0m"), "");
}

// A conversation that grows by a line: the terminal moves the rows, and
// only the new line is written.
TEST(Screen, RowsThatMoveTogetherAreScrolledNotWritten) {
  auto frame = [](int first) {
    std::string f = "header\n";
    for (int i = first; i < first + 10; ++i) f += fmt::format("\x1b[1mline number {}\x1b[0m\n", i);
    return f + "footer";
  };
  struct Case {
    const char* what;
    int from, to;
    const char* moves;
  };
  const Case cases[] = {
      {"up by one", 0, 1, "\x1b[2;11r"},
      {"up by three", 0, 3, "\x1b[2;11r"},
      {"down by two", 5, 3, "\x1b[2;11r"},
  };
  for (const auto& c : cases) {
    Screen s;
    s.Resize(40, 12);
    VirtualTerminal vt(40, 12);
    vt.Write(s.Render(frame(c.from)));
    const std::string out = s.Render(frame(c.to));
    vt.Write(out);
    EXPECT_EQ(Mismatch(vt, frame(c.to)), "") << c.what;
    EXPECT_NE(out.find(c.moves), std::string::npos) << c.what;
    // Only the lines that came in are written.
    auto written = [&](int i) {
      const std::string text = fmt::format("number {}", i);
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
        const size_t end = at + text.size();
        if (end == out.size() || !std::isdigit(static_cast<unsigned char>(out[end]))) return true;
      }
      return false;
    };
    for (int i = c.to; i < c.to + 10; ++i) {
      const bool shown_before = i >= c.from && i < c.from + 10;
      EXPECT_NE(written(i), shown_before) << c.what << ": line " << i;
    }
  }
}

TEST(Screen, OnlyStylingReachesTheTerminal) {
  Screen s;
  s.Resize(30, 2);
  const std::string frame =
      "a\x1b[5Ab\x1b]0;title\x07"
      "c\x1b[2Jd\te\rf\x1b[31mg\xc2\x85h\xff";
  const std::string out = s.Render(frame);
  for (const char* bad : {"\x1b[5A", "\x1b]0", "\x1b[2Jd", "\t", "\rf", "\xc2\x85", "\xff"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << ::testing::PrintToString(std::string(bad));
  }
  VirtualTerminal vt(30, 2);
  vt.Write(out);
  EXPECT_EQ(vt.Row(0), "abcdefgh\xEF\xBF\xBD");
}

TEST(Screen, PutsTheTerminalsCursorWhereTheFrameWantsIt) {
  Screen s;
  s.Resize(20, 4);
  VirtualTerminal vt(20, 4);
  vt.Write("\x1b[?25l");
  vt.Write(s.Render("title\n> hi", CursorPos{1, 4}));
  EXPECT_TRUE(vt.CursorVisible());
  EXPECT_EQ(vt.CursorRow(), 1);
  EXPECT_EQ(vt.CursorCol(), 4);
  EXPECT_EQ(s.Render("title\n> hi", CursorPos{1, 4}), "") << "nothing moved: nothing written";
  // A change elsewhere leaves the cursor where it stood.
  vt.Write(s.Render("TITLE\n> hi", CursorPos{1, 4}));
  EXPECT_EQ(vt.Row(0), "TITLE");
  EXPECT_EQ(vt.CursorRow(), 1);
  EXPECT_EQ(vt.CursorCol(), 4);
  vt.Write(s.Render("TITLE\n> hi!", CursorPos{1, 5}));
  EXPECT_EQ(vt.CursorCol(), 5);
  vt.Write(s.Render("TITLE\n> hi!"));
  EXPECT_FALSE(vt.CursorVisible());
  vt.Write(s.Render("TITLE\n> hi!", CursorPos{3, 0}));
  EXPECT_FALSE(vt.CursorVisible()) << "a cursor below the frame's rows is not shown";
}

// Random frames, edits and scrolls, each diffed onto a terminal model and
// compared with a full redraw of the frame it meant.
TEST(Screen, MatchesAFullRedrawOverRandomFrames) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> styles = {
      "\x1b[0m",
      "\x1b[1m",
      "\x1b[2m",
      "\x1b[22m",
      "\x1b[3m",
      "\x1b[4m",
      "\x1b[24m",
      "\x1b[7m",
      "\x1b[27m",
      "\x1b[9m",
      "\x1b[31m",
      "\x1b[92m",
      "\x1b[44m",
      "\x1b[49m",
      "\x1b[39m",
      "\x1b[38;5;208m",
      "\x1b[48;5;17m",
      "\x1b[38;2;205;214;244m",
      "\x1b[48;2;30;30;46m",
      "\x1b[1;38;2;203;166;247m",
      "\x1b[m",
  };
  const std::vector<std::string> glyphs = {
      "a",  "b",  "c",  "x",         " ", " ", " ",    "─",        "┃",
      "中", "文", "😀", "e\xcc\x81", "⣾", "é", "\xff", "\xcc\x81",
  };
  auto row = [&](int width) {
    std::string r;
    const int len = pick(width + 4);
    for (int i = 0; i < len; ++i) {
      if (pick(5) == 0) r += styles[static_cast<size_t>(pick(static_cast<int>(styles.size())))];
      r += glyphs[static_cast<size_t>(pick(static_cast<int>(glyphs.size())))];
    }
    return r;
  };
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{24, 10}, Size{7, 5}, Size{1, 1}, Size{40, 3}}) {
    Screen s;
    s.Resize(size.w, size.h);
    VirtualTerminal vt(size.w, size.h);
    vt.Write("\x1b[?25l");  // as the loop leaves it at the start
    std::vector<std::string> rows;
    for (int i = 0; i < size.h; ++i) rows.push_back(row(size.w));
    for (int step = 0; step < 600; ++step) {
      switch (pick(6)) {
        case 0:  // a few rows change
          for (int n = pick(3); n >= 0; --n) rows[static_cast<size_t>(pick(size.h))] = row(size.w);
          break;
        case 1: {  // a band scrolls up or down, new rows come in
          const int top = pick(size.h), bottom = top + pick(size.h - top);
          const int k = 1 + pick(std::max(1, bottom - top + 1));
          std::vector<std::string> band(rows.begin() + top, rows.begin() + bottom + 1);
          for (int i = top; i <= bottom; ++i) {
            const int j = pick(2) == 0 ? i - top + k : i - top - k;
            rows[static_cast<size_t>(i)] = j >= 0 && j < static_cast<int>(band.size())
                                               ? band[static_cast<size_t>(j)]
                                               : row(size.w);
          }
          break;
        }
        case 2:  // one cell of a row changes
          rows[static_cast<size_t>(pick(size.h))] += glyphs[static_cast<size_t>(pick(4))];
          break;
        case 3:  // fewer rows than the height
          rows.resize(static_cast<size_t>(pick(size.h + 1)));
          rows.resize(static_cast<size_t>(size.h));
          break;
        case 4:  // nothing changes
          break;
        default:
          for (auto& r : rows) r = row(size.w);
      }
      std::string frame;
      for (size_t i = 0; i < rows.size(); ++i) frame += (i ? "\n" : "") + rows[i];
      std::optional<CursorPos> cursor;
      if (pick(2) == 0) cursor = CursorPos{pick(size.h), pick(size.w)};
      vt.Write(s.Render(frame, cursor));
      ASSERT_EQ(Mismatch(vt, frame), "") << size.w << "x" << size.h << " step " << step;
      const bool shown =
          cursor && cursor->row < static_cast<int>(ClipFrame(frame, size.w, size.h).size());
      ASSERT_EQ(vt.CursorVisible(), shown) << "step " << step;
      if (shown) {
        ASSERT_EQ(vt.CursorRow(), cursor->row) << "step " << step;
        ASSERT_EQ(vt.CursorCol(), cursor->col) << "step " << step;
      }
      if (pick(50) == 0) {
        s.Invalidate();
        vt.Write("\x1b[31mgarbage\x1b[5;2H");
      }
    }
  }
}

// The widths a terminal answers the probe with, as the program loop takes
// them from its input.
platform::TerminalWidths AskedOf(VirtualTerminal& vt) {
  vt.Write(platform::WidthProbe(2));
  InputDecoder d;
  int columns[platform::kWidthSamples] = {};
  int n = 0;
  for (const Msg& m : d.Feed(vt.TakeReplies())) {
    if (const auto* r = m.As<CursorReportMsg>(); r && n < platform::kWidthSamples) {
      columns[n++] = r->col;
    }
  }
  EXPECT_EQ(n, platform::kWidthSamples);
  auto w = platform::WidthsFromReports(columns);
  EXPECT_TRUE(w.has_value());
  return w.value_or(platform::kDefaultWidths);
}

struct WidthsInForce {
  explicit WidthsInForce(const platform::TerminalWidths& w) { platform::SetTerminalWidths(w); }
  ~WidthsInForce() { platform::SetTerminalWidths(platform::kDefaultWidths); }
};

// Emoji sequences that terminals draw differently (a family joined by
// U+200D as one glyph or as three, a skin tone as part of its thumb or
// beside it, U+FE0F widening or not): with the widths the terminal
// answered the probe with, every row ends where the measure says, and the
// diffed rows show what writing them whole shows: no old cells left past
// a sequence, nothing spilled onto the rows around it.
TEST(Screen, EmojiSequencesLandWhereTheTerminalAnsweredTheyWould) {
  const std::vector<std::string> glyphs = {
      "a",
      "b",
      " ",
      " ",
      "中",
      "e\xcc\x81",
      "\x1b[1m",
      "\x1b[0m",
      "\x1b[44m",
      "👨\u200D👩\u200D👧",  // a family
      "👍🏽",                 // a skin tone
      "❤\uFE0F",             // emoji presentation
      "🇩🇪",
      "1\uFE0F\u20E3",       // a keycap
  };
  using Row = std::vector<std::string>;  // glyphs, so a row is cut between two
  for (const bool joins : {true, false}) {
    VirtualTerminal probe(20, 4);
    probe.SetJoinSequences(joins);
    WidthsInForce force(AskedOf(probe));
    std::mt19937 rng(20250101);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto glyph = [&] { return glyphs[static_cast<size_t>(pick(static_cast<int>(glyphs.size())))]; };
    auto fits = [](const Row& r, int width) {
      return platform::AnsiWidth(platform::JoinStrings(r, "")) <= width;
    };
    auto row = [&](int width) {
      Row r;
      for (int i = pick(width + 4); i > 0; --i) {
        r.push_back(glyph());
        if (!fits(r, width)) r.pop_back();
      }
      return r;
    };
    // Each row written whole from its first column on a cleared terminal
    // that measures as this one does; each ends where the measure says.
    auto wholeWrite = [&](const std::vector<std::string>& rows, int w, int h) {
      VirtualTerminal ref(w, h);
      ref.SetJoinSequences(joins);
      ref.Write("\x1b[?7l");
      for (size_t i = 0; i < rows.size(); ++i) {
        ref.Write("\x1b[" + std::to_string(i + 1) + ";1H\x1b[0m" + rows[i]);
        const int end = platform::AnsiWidth(rows[i]);
        if (end < w) {
          EXPECT_EQ(ref.CursorCol(), end) << joins << ": " << rows[i];
        }
        ref.Write("\x1b[0m");
      }
      return ref;
    };
    for (const auto& [w, h] : {std::pair{24, 8}, std::pair{9, 4}, std::pair{200, 3}}) {
      Screen s;
      s.Resize(w, h);
      VirtualTerminal vt(w, h);
      vt.SetJoinSequences(joins);
      std::vector<Row> rows;
      for (int i = 0; i < h; ++i) rows.push_back(row(w));
      for (int step = 0; step < 400; ++step) {
        const size_t at = static_cast<size_t>(pick(h));
        switch (pick(4)) {
          case 0:  // a row grows, as a streamed line does
            rows[at].push_back(glyph());
            if (!fits(rows[at], w)) rows[at].pop_back();
            break;
          case 1:
            rows[at] = row(w);
            break;
          case 2:  // the rows move up by one
            rows.erase(rows.begin());
            rows.push_back(row(w));
            break;
          default:
            if (!rows[at].empty()) rows[at].pop_back();
        }
        std::string frame;
        for (size_t i = 0; i < rows.size(); ++i)
          frame += (i ? "\n" : "") + platform::JoinStrings(rows[i], "");
        const std::string bytes = s.Render(frame, CursorPos{pick(h), pick(w)});
        vt.Write(bytes);
        const VirtualTerminal want = wholeWrite(ClipFrame(frame, w, h), w, h);
        ASSERT_EQ(vt.Differences(want), "")
            << joins << " " << w << "x" << h << " step " << step << "\n"
            << ::testing::PrintToString(bytes);
      }
    }
  }
  // The family line of a streamed reply, changed at its end: the old tail
  // does not stay behind ("✅ done. ENDe. END").
  Screen s;
  s.Resize(200, 2);
  VirtualTerminal vt(200, 2);
  vt.SetJoinSequences(true);
  WidthsInForce force(AskedOf(vt));
  const std::string family = "👨\u200D👩\u200D👧";
  vt.Write(s.Render("┃ " + family + " ✅ done"));
  vt.Write(s.Render("┃ " + family + " ✅ done. END\nnext"));
  EXPECT_EQ(vt.Row(0), "┃ " + family + " ✅ done. END");
  EXPECT_EQ(vt.Row(1), "next");
}

// An emoji sequence typed or streamed a code point at a time stands for a
// frame with a joiner (U+200D) at its end. Written so, a terminal may keep
// the joiner and join whatever it is given next to the cell before it,
// after any cursor move (tmux then loses the row's first cell: the "x" of
// "x👩‍💻"). No joiner goes out without the character it joins.
TEST(Screen, AJoinerGoesOutOnlyWithWhatItJoins) {
  const std::string joiner = "\u200D";
  struct Case {
    std::string what;
    std::vector<std::string> frames;  // one row, as it grows
    std::string last;                 // the row the terminal shows at the end
  };
  const std::vector<Case> cases = {
      {"typed one code point at a time",
       {"x", "x👩", "x👩" + joiner, "x👩" + joiner + "💻"},
       "x👩" + joiner + "💻"},
      {"a family streamed",
       {"┃ 👨" + joiner, "┃ 👨" + joiner + "👩" + joiner,
        "┃ 👨" + joiner + "👩" + joiner + "👧 ok"},
       "┃ 👨" + joiner + "👩" + joiner + "👧 ok"},
      {"a colour after the joiner", {"👩" + joiner + "\x1b[31m💻"}, "👩💻"},
      {"joiners after a letter", {"a" + joiner + joiner, "a" + joiner + joiner + "b"}, "ab"},
  };
  for (const Case& c : cases) {
    Screen s;
    s.Resize(20, 2);
    VirtualTerminal vt(20, 2);
    vt.SetJoinSequences(true);
    WidthsInForce force(AskedOf(vt));
    for (const std::string& frame : c.frames) {
      const std::string bytes = s.Render(frame + "\nnext", CursorPos{0, 5});
      for (size_t at = bytes.find(joiner); at != std::string::npos;
           at = bytes.find(joiner, at + 1)) {
        const size_t after = at + joiner.size();
        ASSERT_TRUE(after < bytes.size() && static_cast<unsigned char>(bytes[after]) >= 0xC0)
            << c.what << ": " << ::testing::PrintToString(bytes);
      }
      vt.Write(bytes);
    }
    EXPECT_EQ(vt.Row(0), c.last) << c.what;
    EXPECT_EQ(vt.Row(1), "next") << c.what;
  }
}

}  // namespace
}  // namespace nimbo::term
