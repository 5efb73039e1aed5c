#include <gtest/gtest.h>

#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/strings.h"
#include "internal/platform/term/keybinding.h"
#include "internal/platform/term/spinner.h"
#include "internal/platform/term/textarea.h"
#include "internal/platform/term/viewport.h"

namespace nimbo::term {
namespace {

using namespace std::chrono_literals;

int Rows(const std::string& view) {
  return static_cast<int>(std::count(view.begin(), view.end(), '\n')) + 1;
}

std::vector<std::string> PlainRows(const std::string& view) {
  std::vector<std::string> out;
  std::string plain = platform::StripAnsi(view);
  size_t start = 0;
  for (;;) {
    size_t nl = plain.find('\n', start);
    out.push_back(plain.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

void Type(TextArea& t, const std::vector<std::string>& keys) {
  for (const auto& k : keys) t.Update(KeyMsg{k});
}

TEST(TextArea, ViewIsExactlyHeightRows) {
  struct Case {
    std::string value;
    int width, height;
  };
  const Case cases[] = {
      {"", 20, 3}, {"one", 20, 3}, {"a\nb\nc\nd\ne", 20, 3}, {std::string(100, 'x'), 10, 3},
      {"x", 5, 1},
  };
  for (const auto& c : cases) {
    TextArea t;
    t.SetWidth(c.width);
    t.SetHeight(c.height);
    t.Focus();
    t.SetValue(c.value);
    EXPECT_EQ(Rows(t.View()), c.height) << c.value;
    for (const auto& row : PlainRows(t.View())) {
      EXPECT_LE(platform::AnsiWidth(row), c.width) << c.value;
    }
  }
}

TEST(TextArea, SoftWrapsAndKeepsTheCursorInView) {
  TextArea t;
  t.SetWidth(4);
  t.SetHeight(2);
  t.Focus();
  t.SetValue("abcdefghij");
  // Rows "abcd", "efgh", "ij"; the last two are shown, the cursor after "j".
  EXPECT_EQ(PlainRows(t.View()), (std::vector<std::string>{"efgh", "ij"}));
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 2}));
  t.CursorUp();
  t.CursorUp();
  EXPECT_EQ(PlainRows(t.View())[0], "abcd");
  EXPECT_EQ(t.Column(), 2);
  EXPECT_EQ(t.Cursor(), (CursorPos{0, 2}));
  // A line that fills its last row puts the cursor on a row of its own.
  t.SetValue("abcd");
  EXPECT_EQ(PlainRows(t.View()), (std::vector<std::string>{"abcd", ""}));
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 0}));
  // Wide characters wrap by columns, and the cursor counts columns.
  t.SetValue("中文字");
  EXPECT_EQ(PlainRows(t.View()), (std::vector<std::string>{"中文", "字"}));
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 2}));
}

TEST(TextArea, EditingKeys) {
  struct Case {
    const char* what;
    std::string start;
    std::vector<std::string> keys;
    std::string want;
  };
  const Case cases[] = {
      {"typing at the end", "ab", {"c", " ", "é"}, "abc é"},
      {"backspace joins lines", "ab\ncd", {"home", "backspace"}, "abcd"},
      {"delete at the end joins the next line", "ab\ncd", {"up", "end", "delete"}, "abcd"},
      {"left then insert", "ac", {"left", "b"}, "abc"},
      {"enter breaks the line", "ab", {"left", "enter"}, "a\nb"},
      {"ctrl+w deletes a word", "one two", {"ctrl+w"}, "one "},
      {"ctrl+u deletes to the line start", "one two", {"left", "ctrl+u"}, "o"},
      {"ctrl+k deletes to the line end", "one two", {"home", "right", "ctrl+k"}, "o"},
      {"alt+left moves a word", "one two", {"alt+left", "X"}, "one Xtwo"},
      {"keys with alt insert nothing", "a", {"alt+x"}, "a"},
  };
  for (const auto& c : cases) {
    TextArea t;
    t.Focus();
    t.SetValue(c.start);
    for (const auto& k : c.keys) t.Update(KeyMsg{k, false, k.starts_with("alt+")});
    EXPECT_EQ(t.Value(), c.want) << c.what;
  }
}

TEST(TextArea, LimitsFocusAndReset) {
  TextArea t;
  t.SetCharLimit(5);
  t.InsertString("abc");
  EXPECT_EQ(t.Value(), "abc") << "Insert works while unfocused";
  t.Update(KeyMsg{"d"});
  EXPECT_EQ(t.Value(), "abc") << "keys do not edit while unfocused";
  t.Focus();
  Type(t, {"d", "e"});
  EXPECT_FALSE(t.TakeRefusal());
  Type(t, {"f"});
  EXPECT_EQ(t.Value(), "abcde");
  auto typed = t.TakeRefusal();
  ASSERT_TRUE(typed) << "a key past the limit is refused, and says so";
  EXPECT_FALSE(typed->paste);
  EXPECT_EQ(typed->room, 0);
  EXPECT_FALSE(t.TakeRefusal()) << "taken once";
  t.Reset();
  EXPECT_FALSE(t.InsertString("x\ny\nzz")) << "a line break counts as a character";
  EXPECT_EQ(t.Value(), "") << "text that does not fit is not cut: it is refused whole";
  EXPECT_TRUE(t.InsertString("x\ny\nz"));
  EXPECT_EQ(t.Value(), "x\ny\nz");
  t.Reset();
  (void)t.TakeRefusal();
  t.Update(PasteMsg{"line1\r\nline2\rline3"});
  EXPECT_EQ(t.Value(), "");
  auto pasted = t.TakeRefusal();
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(pasted->paste);
  EXPECT_EQ(pasted->length, 17) << "counted as it would be inserted";
  EXPECT_EQ(pasted->limit, 5);
  t.Update(PasteMsg{"ok"});
  EXPECT_EQ(t.Value(), "ok");
  t.Update(PasteMsg{"!", true});
  EXPECT_EQ(t.Value(), "ok") << "a paste that came cut is not inserted";
  auto cut = t.TakeRefusal();
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  t.SetCharLimit(0);
  t.Reset();
  t.Update(PasteMsg{"p\r\nq\tr"});
  EXPECT_EQ(t.Value(), "p\nq\tr");
  EXPECT_EQ(t.Length(), 5);
  t.Reset();
  EXPECT_EQ(t.Value(), "");
  EXPECT_EQ(t.LineCount(), 1);
}

// A pasted Makefile or table keeps its tabs: the value holds them as they
// came and the limit counts each as one character; only the drawing turns
// a tab into blanks up to the next stop (every fourth column of a row), and
// the cursor, the wrap and Up and Down go by the columns drawn.
TEST(TextArea, TabsAreKeptAndDrawnToTheirStops) {
  TextArea t;
  t.SetWidth(20);
  t.SetHeight(3);
  t.Focus();
  t.Update(PasteMsg{"a\tbc\td\r\nx\ty"});
  EXPECT_EQ(t.Value(), "a\tbc\td\nx\ty");
  EXPECT_EQ(t.Length(), 10);
  EXPECT_EQ(PlainRows(t.View()), (std::vector<std::string>{"a   bc  d", "x   y", ""}));
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 5}));
  Type(t, {"left"});
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 4}));
  Type(t, {"left"});
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 1})) << "a tab is one step";
  Type(t, {"up"});
  EXPECT_EQ(t.Cursor(), (CursorPos{0, 1})) << "not past the tab under the column";
  Type(t, {"right", "right"});
  EXPECT_EQ(t.Cursor(), (CursorPos{0, 5}));
  Type(t, {"down"});
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 5}));
  Type(t, {"left", "backspace"});
  EXPECT_EQ(t.Value(), "a\tbc\td\nxy") << "one backspace takes a tab";

  // A tab that would pass the row's end starts the next row, at its stop.
  t.SetWidth(6);
  t.SetValue("a\tbc\td");
  EXPECT_EQ(PlainRows(t.View()), (std::vector<std::string>{"a   bc", "    d", ""}));
  EXPECT_EQ(t.Cursor(), (CursorPos{1, 5}));

  // The limit counts what is kept: a paste of 10 tabs fits in 10.
  t.SetCharLimit(10);
  t.Reset();
  t.Update(PasteMsg{std::string(10, '\t')});
  EXPECT_EQ(t.Value(), std::string(10, '\t'));
  EXPECT_FALSE(t.TakeRefusal());
  t.Update(PasteMsg{"\t"});
  auto r = t.TakeRefusal();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 1);
}

TEST(TextArea, PlaceholderShowsOnlyWhenEmpty) {
  TextArea t;
  t.SetWidth(10);
  t.SetHeight(2);
  t.SetPlaceholder("Message Nimbo...");
  EXPECT_EQ(PlainRows(t.View()), (std::vector<std::string>{"Message Ni", ""}));
  t.InsertString("hi");
  EXPECT_EQ(PlainRows(t.View())[0], "hi");
}

// The cursor is the terminal's: the area draws none and needs no timer,
// so a focused input costs nothing while nobody types.
TEST(TextArea, CursorIsReportedNotDrawn) {
  struct Case {
    const char* what;
    std::string value;
    std::vector<std::string> keys;
    std::optional<CursorPos> want;
  };
  const Case cases[] = {
      {"empty, over the placeholder", "", {}, CursorPos{0, 0}},
      {"after the text", "hello", {}, CursorPos{0, 5}},
      {"moved left", "hello", {"left", "left"}, CursorPos{0, 3}},
      {"on the second line", "one\ntwo", {"home"}, CursorPos{1, 0}},
      {"after a wide character", "é中", {}, CursorPos{0, 3}},
  };
  for (const auto& c : cases) {
    TextArea t;
    t.SetWidth(20);
    t.SetHeight(3);
    t.SetPlaceholder("type here");
    t.Focus();
    t.SetValue(c.value);
    for (const auto& k : c.keys) EXPECT_FALSE(t.Update(KeyMsg{k})) << c.what;
    EXPECT_EQ(t.Cursor(), c.want) << c.what;
    EXPECT_EQ(t.View().find('\x1b'), std::string::npos) << c.what << ": no drawn cursor";
    t.Blur();
    EXPECT_EQ(t.Cursor(), std::nullopt) << c.what << ": no cursor while unfocused";
  }
}

// Typed one code point at a time, as keys arrive: each kind of cluster is
// one step for the cursor and for deletion, the cursor stands on the cell
// after it as the terminal draws it, and a row wraps before the cluster
// that would pass the width. With the defaults and with tmux's widths.
TEST(TextArea, EachClusterIsOneStepAndTakesTheTerminalsCells) {
  struct Case {
    const char* what;
    std::string cluster;
    int byDefault, inTmux;  // columns
  };
  const Case cases[] = {
      {"a letter with an accent", "e\u0301", 1, 1},
      {"CJK", "中", 2, 2},
      {"joined by U+200D", "👩\u200D💻", 2, 2},
      {"a family", "👨\u200D👩\u200D👧", 2, 2},
      {"a flag", "🇯🇵", 2, 2},
      {"a keycap", "1\uFE0F\u20E3", 2, 1},
      {"a skin tone", "👍🏽", 2, 4},
      {"emoji presentation", "\u2764\uFE0F", 1, 1},
      {"Hangul jamo", "\u1100\u1161\u11A8", 2, 2},
  };
  const platform::TerminalWidths tmux{.joinsZwj = true,
                                      .joinsModifiers = false,
                                      .widensPresentation = false,
                                      .keycap = 1,
                                      .flag = 2};
  for (const auto& [widths, inTmux] : {std::pair{platform::kDefaultWidths, false}, {tmux, true}}) {
    platform::SetTerminalWidths(widths);
    for (const Case& c : cases) {
      const int w = inTmux ? c.inTmux : c.byDefault;
      const std::string what = std::string(c.what) + (inTmux ? " (tmux)" : "");
      auto type = [](TextArea& t, std::string_view text) {
        for (size_t i = 0; i < text.size();) {
          size_t n = 0;
          platform::DecodeRune(text.substr(i), &n);
          t.Update(KeyMsg{std::string(text.substr(i, n)), true});
          i += n;
        }
      };
      TextArea t;
      t.SetWidth(20);
      t.SetHeight(3);
      t.Focus();
      type(t, "a" + c.cluster + "b");
      EXPECT_EQ(t.Cursor(), (CursorPos{0, 2 + w})) << what;
      Type(t, {"left", "left"});
      EXPECT_EQ(t.Cursor(), (CursorPos{0, 1})) << what << ": left takes the whole cluster";
      EXPECT_EQ(t.Column(), 1) << what;
      type(t, "Y");
      EXPECT_EQ(t.Value(), "aY" + c.cluster + "b") << what;
      Type(t, {"right"});
      EXPECT_EQ(t.Cursor(), (CursorPos{0, 2 + w})) << what;
      Type(t, {"backspace"});
      EXPECT_EQ(t.Value(), "aYb") << what << ": one backspace takes it";
      t.SetValue(c.cluster + c.cluster);
      Type(t, {"home", "delete"});
      EXPECT_EQ(t.Value(), c.cluster) << what << ": one delete takes it";
      // A row of them wraps where the next would pass the width.
      t.SetWidth(9);
      std::string row;
      for (int i = 0; i < 9; ++i) row += c.cluster;
      t.SetValue(row);
      const int fit = 9 / w;
      std::string first;
      for (int i = 0; i < fit; ++i) first += c.cluster;
      EXPECT_EQ(PlainRows(t.View())[0], first) << what;
    }
  }
  platform::SetTerminalWidths(platform::kDefaultWidths);
}

TEST(Viewport, ScrollArithmetic) {
  Viewport v(10, 3);
  v.SetContent("0\n1\n2\n3\n4\n5\n6\n7\n8\n9");
  EXPECT_TRUE(v.AtTop());
  EXPECT_EQ(PlainRows(v.View()), (std::vector<std::string>{"0", "1", "2"}));
  struct Step {
    std::function<void()> act;
    int want_offset;
  };
  const Step steps[] = {
      {[&] { v.ScrollDown(2); }, 2},
      {[&] { v.ScrollDown(100); }, 7},
      {[&] { v.ScrollUp(3); }, 4},
      {[&] { v.ScrollUp(100); }, 0},
      {[&] { v.GotoBottom(); }, 7},
      {[&] { v.Update(KeyMsg{"up"}); }, 6},
      {[&] { v.Update(KeyMsg{"pgup"}); }, 3},
      {[&] { v.Update(KeyMsg{"ctrl+d"}); }, 4},
      {[&] { v.Update(KeyMsg{"pgdown"}); }, 7},
      {[&] { v.Update(KeyMsg{"home"}); }, 0},
      {[&] { v.Update(KeyMsg{"j"}); }, 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(v.YOffset(), steps[i].want_offset) << "step " << i;
  }
  v.GotoBottom();
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(PlainRows(v.View()), (std::vector<std::string>{"7", "8", "9"}));
  // Shorter content pulls the window back within it.
  v.SetContent("a\nb\nc\nd");
  EXPECT_EQ(v.YOffset(), 1);
  EXPECT_TRUE(v.AtBottom());
}

// Lines shown from a source are the lines of the joined text.
TEST(Viewport, ASourceShowsWhatItsJoinedTextWould) {
  struct Lines : LineSource {
    std::vector<std::string> lines;
    int Count() const override { return static_cast<int>(lines.size()); }
    std::string_view Line(int i) const override { return lines[static_cast<size_t>(i)]; }
  };
  struct Case {
    std::vector<std::string> source;
    std::string more;
  };
  const std::vector<Case> cases = {
      {{"one", "two", "\x1b[1m" + std::string(30, 'w') + "\x1b[0m"}, "live\nrows\n"},
      {{"one", ""}, ""},
      {{}, ""},
      {{}, "only\n"},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<Lines>();
    src->lines = c.source;
    std::string joined;
    for (const std::string& l : c.source) joined += l + "\n";
    joined += c.more;
    if (joined.ends_with('\n')) joined.pop_back();
    Viewport a(10, 3), b(10, 3);
    a.SetContent(src, c.more);
    b.SetContent(joined);
    EXPECT_EQ(a.Lines(), b.Lines()) << joined;
    a.GotoBottom();
    b.GotoBottom();
    EXPECT_EQ(a.View(), b.View()) << joined;
    a.ReplaceFrom(1, "x\ny");  // into the source's lines
    b.ReplaceFrom(1, "x\ny");
    EXPECT_EQ(a.Lines(), b.Lines()) << joined;
  }
}

TEST(Viewport, ViewIsExactlyHeightRowsClippedToWidth) {
  Viewport v(4, 5);
  v.SetContent("short\nx");
  EXPECT_EQ(PlainRows(v.View()), (std::vector<std::string>{"shor", "x", "", "", ""}));
  EXPECT_TRUE(v.AtBottom());
  v.SetHeight(1);
  EXPECT_EQ(Rows(v.View()), 1);
  Viewport empty(80, 20);
  EXPECT_EQ(Rows(empty.View()), 20);
}

// A reader who scrolled up finds what they read where it was after the
// content changed around it.
TEST(Viewport, TheRowsAReaderSeesAreFoundAgainInNewContent) {
  auto lines = [](int from, int to, std::string_view tag = "") {
    std::string out;
    for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + std::string(tag) + "\n";
    return out;
  };
  struct Case {
    const char* what;
    std::string now;
    int offset;  // where the window goes
    int same;    // rows shown as they were
  };
  // The reader sees lines 10..13 at offset 10 of "line 0".."line 39".
  const Case cases[] = {
      {"nothing changed", lines(0, 40), 10, 4},
      {"rows below changed", lines(0, 20) + lines(20, 60, " (new)"), 10, 4},
      {"a footer came back above", lines(0, 3) + "   footer\n" + lines(3, 40), 11, 4},
      {"styled otherwise, the same text", "\x1b[1m" + lines(0, 40), 10, 4},
      {"the first row shown went", lines(0, 10) + lines(11, 40), 9, 3},
      {"none of them is left", lines(0, 40, " (new)"), 10, 0},
  };
  for (const Case& c : cases) {
    Viewport v(20, 4);
    v.SetContent(lines(0, 40));
    v.SetYOffset(10);
    const Viewport::Place place = v.Mark();
    v.SetContent(c.now);
    EXPECT_EQ(v.Return(place), c.same) << c.what;
    EXPECT_EQ(v.YOffset(), c.offset) << c.what;
  }
  // Rows that stand more than once: the place where all of them stand, the
  // nearest to the old offset among those.
  Viewport v(20, 2);
  v.SetContent("a\nb\nc\na\nb\nd\na\nb\nc");
  v.SetYOffset(6);  // "a", "b" with "c" below
  const Viewport::Place place = v.Mark();
  v.SetContent("x\na\nb\nc\na\nb\nd\na\nb\nc");
  EXPECT_EQ(v.Return(place), 2);
  EXPECT_EQ(v.YOffset(), 7);
}

TEST(Spinner, AdvancesOnItsOwnTickOnly) {
  Spinner s({"a", "b", "c"}, 1ms);
  EXPECT_EQ(s.View(), "a");
  Msg t1 = s.Tick()();
  Cmd next = s.Update(t1);
  ASSERT_TRUE(next);
  EXPECT_EQ(s.View(), "b");
  EXPECT_FALSE(s.Update(t1)) << "a stale tick";
  EXPECT_EQ(s.View(), "b");
  Msg t2 = next();
  Cmd restarted = s.Tick();  // a newer chain makes t2 stale
  EXPECT_FALSE(s.Update(t2));
  s.Update(restarted());
  EXPECT_EQ(s.View(), "c");
  Spinner other({"x"}, 1ms);
  EXPECT_FALSE(s.Update(other.Tick()())) << "another spinner's tick";
  Spinner dots;
  EXPECT_EQ(dots.Frames().size(), 8u);
  EXPECT_EQ(dots.Interval(), 100ms);
}

TEST(KeyMsg, TextIsOnePrintableCharacter) {
  struct Case {
    KeyMsg key;
    bool text;
  };
  const Case cases[] = {
      {{"a"}, true},
      {{" "}, true},
      {{"J"}, true},
      {{"é"}, true},
      {{"中"}, true},
      {{"enter"}, false},
      {{"ctrl+c"}, false},
      {{"up"}, false},
      {{"ab"}, false},
      {{"\x01"}, false},
      {{"alt+a", true, true}, false},
      {{"x", true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.IsText(), c.text) << c.key.name;
}

TEST(KeyBinding, MatchesAnyOfItsKeysWhileEnabled) {
  KeyBinding b{.keys = {"up", "k"}, .help_key = "↑/k", .help_desc = "up"};
  EXPECT_TRUE(Matches(KeyMsg{"up"}, b));
  EXPECT_TRUE(Matches(Msg(KeyMsg{"k"}), b));
  EXPECT_FALSE(Matches(KeyMsg{"K"}, b));
  EXPECT_FALSE(Matches(Msg(PasteMsg{"k"}), b));
  b.enabled = false;
  EXPECT_FALSE(Matches(KeyMsg{"up"}, b));
}

}  // namespace
}  // namespace nimbo::term
