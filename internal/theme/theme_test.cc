/*
 * Checks the registry built by NewRegistry: which built-ins it holds and which is current, how
 * SetCurrent and Get treat unknown names, exact type filtering, replacement by Register, and each
 * built-in's fields and colour format.
 */
#include "internal/theme/theme.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

namespace nimbo::theme {
namespace {

// List and ListByType give no order callers may rely on, so both sides of a comparison are sorted
// first.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Ten dark and five light themes, together the fifteen built-ins.
const std::vector<std::string> kDark = {
    "catppuccin-mocha", "dracula", "tokyo-night",    "nord",          "gruvbox",
    "one-dark",         "monokai", "solarized-dark", "material-dark", "night-owl"};
const std::vector<std::string> kLight = {"catppuccin-latte", "solarized-light", "github-light",
                                         "material-light", "one-light"};

TEST(Registry, NewHoldsBuiltinsWithMochaCurrent) {
  Registry r = NewRegistry();
  std::vector<std::string> all = kDark;
  all.insert(all.end(), kLight.begin(), kLight.end());
  EXPECT_EQ(Sorted(r.List()), Sorted(all));
  ThemePtr cur = r.Current();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->Name, "catppuccin-mocha");
  EXPECT_EQ(cur->SyntaxTheme, "monokai");
  EXPECT_EQ(cur->MarkdownTheme, "dark");
}

TEST(Registry, SetCurrentAndUnknownNames) {
  Registry r = NewRegistry();
  ASSERT_TRUE(r.SetCurrent("dracula"));
  EXPECT_EQ(r.Current()->SyntaxTheme, "dracula");
  EXPECT_EQ(r.Current()->MarkdownTheme, "dracula");

  // A case variant of a registered name, a type word and the empty name all miss; each failure
  // must quote the name and keep dracula current.
  for (std::string name : {"Dracula", "dark", ""}) {
    auto st = r.SetCurrent(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().What(), "theme not found: " + name);
    auto got = r.Get(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().What(), "theme not found: " + name);
    EXPECT_EQ(r.CurrentName(), "dracula");
  }
}

TEST(Registry, ListByTypeIsExact) {
  Registry r = NewRegistry();
  EXPECT_EQ(Sorted(r.ListByType("dark")), Sorted(kDark));
  EXPECT_EQ(Sorted(r.ListByType("light")), Sorted(kLight));
  EXPECT_TRUE(r.ListByType("Dark").empty());
}

TEST(Registry, RegisterReplacesByNameAndSharesTheValue) {
  Registry r = NewRegistry();
  // Taken before the replacement so the old shared value can be checked after it.
  ThemePtr before = *r.Get("nord");
  Theme mine = Nord();
  mine.Description = "mine";
  r.Register(mine);
  EXPECT_EQ(r.List().size(), 15u);
  EXPECT_EQ((*r.Get("nord"))->Description, "mine");
  // A holder of the old theme keeps it unchanged.
  EXPECT_EQ(before->Description, "Arctic, north-bluish color palette");
  // Comparing ThemePtr values compares pointers: two lookups hand out the same stored theme, not
  // copies.
  EXPECT_EQ(*r.Get("nord"), *r.Get("nord"));

  // Keys are case-sensitive, so "Nord" becomes a sixteenth entry beside "nord" rather than a
  // replacement.
  Theme extra = Nord();
  extra.Name = "Nord";
  r.Register(extra);
  EXPECT_EQ(r.List().size(), 16u);
}

TEST(Themes, EveryBuiltinIsComplete) {
  // First and last colour of each table row, to catch a shifted column.
  struct Case {
    const char* name;
    const char* type;
    const char* primary;
    const char* tool;
    const char* syntax;
    const char* markdown;
  };
  // Each row also fixes the theme's type and both renderer style names.
  const Case cases[] = {
      {"catppuccin-mocha", "dark", "#CBA6F7", "#F9E2AF", "monokai", "dark"},
      {"dracula", "dark", "#BD93F9", "#F1FA8C", "dracula", "dracula"},
      {"tokyo-night", "dark", "#BB9AF7", "#E0AF68", "monokai", "dark"},
      {"nord", "dark", "#88C0D0", "#EBCB8B", "nord", "dark"},
      {"gruvbox", "dark", "#D3869B", "#FABD2F", "monokai", "dark"},
      {"one-dark", "dark", "#C678DD", "#E5C07B", "monokai", "dark"},
      {"monokai", "dark", "#AE81FF", "#E6DB74", "monokai", "dark"},
      {"solarized-dark", "dark", "#268BD2", "#B58900", "solarized-dark", "dark"},
      {"material-dark", "dark", "#C792EA", "#FFCB6B", "monokai", "dark"},
      {"night-owl", "dark", "#C792EA", "#ECC48D", "monokai", "dark"},
      {"catppuccin-latte", "light", "#8839EF", "#DF8E1D", "github", "light"},
      {"solarized-light", "light", "#268BD2", "#B58900", "solarized-light", "light"},
      {"github-light", "light", "#6F42C1", "#B08800", "github", "light"},
      {"material-light", "light", "#7C4DFF", "#F6A434", "github", "light"},
      {"one-light", "light", "#A626A4", "#C18401", "github", "light"},
  };
  // Upper-case digits only; regex_match must cover the whole string, so a longer or shorter value
  // fails.
  const std::regex hex("#[0-9A-F]{6}");
  Registry r = NewRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.Get(c.name);
    ASSERT_TRUE(got);
    // The Result holds a ThemePtr, hence the double dereference.
    const Theme& t = **got;
    EXPECT_EQ(t.Type, c.type);
    EXPECT_EQ(t.Primary, c.primary);
    EXPECT_EQ(t.Tool, c.tool);
    EXPECT_EQ(t.SyntaxTheme, c.syntax);
    EXPECT_EQ(t.MarkdownTheme, c.markdown);
    EXPECT_FALSE(t.Description.empty());
    EXPECT_FALSE(t.Author.empty());
    // Every colour field of Theme, nineteen in all, is held to the hex form.
    for (const std::string* colour :
         {&t.Primary, &t.Secondary, &t.Accent, &t.Success, &t.Warning, &t.Error, &t.Info, &t.Text,
          &t.TextMuted, &t.TextDim, &t.TextBright, &t.Background, &t.Surface, &t.Border,
          &t.BorderHighlight, &t.User, &t.Assistant, &t.System, &t.Tool}) {
      EXPECT_TRUE(std::regex_match(*colour, hex)) << *colour;
    }
  }
}

}  // namespace
}  // namespace nimbo::theme
