#include "internal/platform/term/list.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/strings.h"

namespace nimbo::term {
namespace {

using ::testing::ElementsAre;

void Keys(List& l, std::initializer_list<const char*> keys) {
  for (const char* k : keys) (void)l.Update(KeyMsg{.name = k});
}

// Ten rows in two groups, each group under a heading line, row 3 drawn on
// two lines, and a closing line after the last row: "> " marks the
// highlighted row's first line.
std::vector<ListLine> Drawn(const List& l) {
  std::vector<ListLine> out;
  for (int64_t r = 0; r < 10; ++r) {
    if (r == 0 || r == 5) out.push_back({"[group " + std::to_string(r / 5) + "]"});
    const std::string lead = r == l.Selected() ? "> " : "  ";
    out.push_back({lead + "row " + std::to_string(r), r});
    if (r == 3) out.push_back({"  row 3, second line", r});
  }
  out.push_back({"(the end)"});
  return out;
}

std::vector<std::string> Shown(const List& l) { return platform::Split(l.View(Drawn(l)), "\n"); }

TEST(List, HighlightStopsAtTheEndsAndTheLimit) {
  List l;
  l.SetRowCount(3);
  Keys(l, {"up", "k"});
  EXPECT_EQ(l.Selected(), 0);
  Keys(l, {"down", "j", "down", "j"});
  EXPECT_EQ(l.Selected(), 2);
  EXPECT_EQ(l.SelectedRow(), 2u);

  // A highlight past the rows rests on none; "up" walks back into them.
  l.Select(7);
  EXPECT_EQ(l.SelectedRow(), std::nullopt);
  Keys(l, {"down"});
  EXPECT_EQ(l.Selected(), 7);
  for (int i = 0; i < 5; ++i) Keys(l, {"up"});
  EXPECT_EQ(l.Selected(), 2);

  l.SetRowCount(30);
  l.SetLimit(20);
  l.Select(0);
  for (int i = 0; i < 25; ++i) Keys(l, {"down"});
  EXPECT_EQ(l.Selected(), 19);
  EXPECT_EQ(l.SelectedRow(), 19u);
}

TEST(List, FilterTakesEveryTypedByteAndMatchesAnyTextOfARow) {
  List l;
  l.SetFilterable(true);
  l.SetRows({{"claude-haiku-4-5", "Claude Haiku 4.5", "anthropic"},
             {"grok-4", "", "xai"},
             {"claude-sonnet-4", "", "anthropic"},
             {"kimi-k2", "Kimi K2", "groq"}});
  EXPECT_THAT(l.Matches(), ElementsAre(0, 1, 2, 3));
  Keys(l, {"down", "down"});
  for (const char* k : {"h", "a", "i", "k", "u"}) Keys(l, {k});
  EXPECT_EQ(l.Filter(), "haiku");
  EXPECT_THAT(l.Matches(), ElementsAre(0));
  EXPECT_EQ(l.Selected(), 0);  // a new filter starts at its first row

  struct Case {
    std::vector<const char*> keys;
    std::string filter;
    std::vector<size_t> matches;
  };
  const std::vector<Case> cases = {
      {{"g", "r", "o", "k", "-", "4"}, "grok-4", {1}},
      {{"K", "2"}, "K2", {3}},                      // capitals match either case
      {{"j"}, "j", {}},
      {{"x", "a", "i", "backspace", "backspace"}, "x", {1}},
      {{"backspace"}, "", {0, 1, 2, 3}},            // nothing to take back
      {{"a", "left", "ctrl+a", "alt+x", "\xc3\xa9"}, "a", {0, 1, 2}},  // only "a" is typed
  };
  for (const Case& c : cases) {
    while (!l.Filter().empty()) Keys(l, {"backspace"});
    for (const char* k : c.keys) Keys(l, {k});
    EXPECT_EQ(l.Filter(), c.filter) << c.filter;
    EXPECT_EQ(l.Matches(), c.matches) << c.filter;
  }
  // Backspace on an empty filter leaves the highlight where it was.
  while (!l.Filter().empty()) Keys(l, {"backspace"});
  Keys(l, {"down", "down", "backspace"});
  EXPECT_EQ(l.Selected(), 2);
}

TEST(List, WindowAlwaysHoldsTheHighlightedRow) {
  for (int height : {1, 2, 3, 5, 8, 20}) {
    List l;
    l.SetRowCount(10);
    l.SetHeight(height);
    auto check = [&] {
      l.Follow(Drawn(l));
      const std::vector<std::string> shown = Shown(l);
      const size_t total = Drawn(l).size();
      ASSERT_EQ(shown.size(), std::min<size_t>(height, total) + 2) << height;
      const std::string want = "> row " + std::to_string(l.Selected());
      EXPECT_EQ(std::count(shown.begin(), shown.end(), want), 1) << height << " " << want;
    };
    for (int i = 0; i < 12; ++i) {
      check();
      Keys(l, {"down"});
    }
    for (int i = 0; i < 12; ++i) {
      check();
      Keys(l, {"up"});
    }
  }
}

TEST(List, WindowMovesOnlyAsFarAsTheHighlightNeedsAndShowsHeadings) {
  List l;
  l.SetRowCount(10);
  l.SetHeight(5);
  l.SetMarks("UP", "DOWN");
  l.Follow(Drawn(l));
  EXPECT_THAT(Shown(l),
              ElementsAre("", "[group 0]", "> row 0", "  row 1", "  row 2", "  row 3", "DOWN"));
  Keys(l, {"down", "down", "down"});  // row 3 and its second line come into view
  l.Follow(Drawn(l));
  EXPECT_THAT(Shown(l), ElementsAre("UP", "  row 0", "  row 1", "  row 2", "> row 3",
                                    "  row 3, second line", "DOWN"));
  Keys(l, {"up", "up"});  // still in the window: nothing scrolls
  l.Follow(Drawn(l));
  EXPECT_THAT(Shown(l), ElementsAre("UP", "  row 0", "> row 1", "  row 2", "  row 3",
                                    "  row 3, second line", "DOWN"));
  Keys(l, {"up"});  // the first row brings its heading back
  l.Follow(Drawn(l));
  EXPECT_EQ(l.Offset(), 0);
  Keys(l, {"down", "down", "down", "down", "down"});  // a group's first row shows its heading
  l.Follow(Drawn(l));
  EXPECT_THAT(Shown(l), ElementsAre("UP", "  row 3", "  row 3, second line", "  row 4", "[group 1]",
                                    "> row 5", "DOWN"));
  for (int i = 0; i < 4; ++i) Keys(l, {"down"});  // the last row shows what follows it
  l.Follow(Drawn(l));
  EXPECT_THAT(Shown(l),
              ElementsAre("UP", "  row 6", "  row 7", "  row 8", "> row 9", "(the end)", ""));
}

TEST(List, ViewFindsTheHighlightWithoutFollow) {
  List l;
  l.SetRowCount(10);
  l.SetHeight(3);
  l.Select(9);
  const std::vector<std::string> shown = Shown(l);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "> row 9"), 1);
  EXPECT_EQ(l.Offset(), 0);  // drawing keeps nothing
}

TEST(List, WithoutRowsTheKeysScrollTheLines) {
  List l;
  l.SetHeight(2);
  l.SetMarks("UP", "DOWN");
  std::vector<ListLine> lines = {{"a"}, {"b"}, {"c"}, {"d"}};
  auto shown = [&] { return platform::Split(l.View(lines), "\n"); };
  EXPECT_THAT(shown(), ElementsAre("", "a", "b", "DOWN"));
  for (int i = 0; i < 5; ++i) {
    Keys(l, {"j"});
    l.Follow(lines);
  }
  EXPECT_THAT(shown(), ElementsAre("UP", "c", "d", ""));
  Keys(l, {"up"});
  l.Follow(lines);
  EXPECT_THAT(shown(), ElementsAre("UP", "b", "c", "DOWN"));
  l.SetHeight(0);  // no limit: every line, no marks
  EXPECT_THAT(shown(), ElementsAre("", "a", "b", "c", "d", ""));
}

}  // namespace
}  // namespace nimbo::term
