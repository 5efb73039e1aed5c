// Drawing of the dialogs, the session list and the help screen.
#include <type_traits>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/ansi.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits a drawing into rows with the ANSI escapes removed, so the tests compare only the visible
// text.
std::vector<std::string> PlainLines(const std::string& s) {
  return platform::Split(platform::StripAnsi(s), "\n");
}

// The box's inner lines: border, blank padding row, ..., blank row, border
// dropped, and the two padding columns and border cut off each side.
std::vector<std::string> Inner(const std::string& box) {
  std::vector<std::string> lines = PlainLines(box);
  std::vector<std::string> out;
  // Keeping index 2 while i + 2 < size drops two rows at each end; a box of nine lines keeps rows
  // 2 to 6, and one of four lines or fewer keeps nothing.
  for (size_t i = 2; i + 2 < lines.size(); ++i) {
    std::string l = lines[i];
    // "│  " ... "  │": the border is 3 bytes, the padding 2.
    out.push_back(l.substr(5, l.size() - 10));
  }
  return out;
}

// The open dialog's own drawing.
std::string Box(Model& m) {
  m.followDialog();  // a dialog draws the lines its last Follow built
  // Visits whichever alternative the dialog variant holds.
  return std::visit(
      [&](const auto& d) -> std::string {
        // The monostate alternative means no dialog is open, and it draws as an empty string;
        // every other alternative draws itself through its View with the model.
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return "";
        } else {
          return d.View(m);
        }
      },
      m.dialog);
}

// Room enough for every row: these tests look at the rows, not the window.
constexpr int kTall = 100;

class DialogViewTest : public ::testing::Test {
 protected:
  // Builds a model with no store and no engine, a config with the dark theme, 4096 tokens and auto
  // titles, agent "coder", model "m1" and provider "openai". A single window-size message then
  // sets width and height before anything is drawn; the command it returns is discarded.
  Model Make(int width = 80, int height = kTall) {
    config::Config cfg = config::EmptyConfig();
    cfg.theme = "dark";
    cfg.max_tokens = 4096;
    cfg.auto_title = true;
    Model m = New(nullptr, nullptr, std::make_shared<engine::SharedConfig>(std::move(cfg)), "coder",
                  "m1", "openai");
    (void)m.Update(term::WindowSizeMsg{width, height});
    return m;
  }
};

// For each window width, every line of each of the five dialogs must be exactly min(w + 2, window)
// columns wide, where w is that dialog's inner width; at 80 columns the model dialog has w = 66,
// so its lines are 68 wide, and at one column w = 0 gives lines one column wide.
TEST_F(DialogViewTest, DialogWidthsFollowTheWindow) {
  struct Case {
    int window;
    std::vector<int> widths;  // providers, models, agents, settings, palette
  };
  // Below 22 columns the box (w + 2) keeps within the window, down to its
  // border alone; on one column that is cut.
  for (const Case& c : std::vector<Case>{{80, {56, 66, 50, 55, 60}},
                                         {40, {30, 30, 30, 30, 30}},
                                         {31, {21, 21, 21, 21, 21}},
                                         {30, {20, 20, 20, 20, 20}},
                                         {22, {20, 20, 20, 20, 20}},
                                         {21, {19, 19, 19, 19, 19}},
                                         {10, {8, 8, 8, 8, 8}},
                                         {7, {5, 5, 5, 5, 5}},
                                         {6, {4, 4, 4, 4, 4}},
                                         {3, {1, 1, 1, 1, 1}},
                                         {2, {0, 0, 0, 0, 0}},
                                         {1, {0, 0, 0, 0, 0}}}) {
    // A fresh model for each width, because the window size is set only in Make.
    Model m = Make(c.window);
    std::vector<std::string> boxes;
    for (Dialog d :
         {Dialog(ProviderDialog(providerTable())), Dialog(ModelDialog({})), Dialog(AgentDialog(0)),
          Dialog(SettingsDialog()), Dialog(CommandPalette(allCommands()))}) {
      m.dialog = std::move(d);
      m.followDialog();
      boxes.push_back(Box(m));
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      const int w = c.widths[i];
      for (const std::string& line : platform::Split(boxes[i], "\n")) {
        ASSERT_EQ(platform::AnsiWidth(line), std::min(w + 2, c.window))
            << c.window << " box " << i << ": " << line;
      }
      if (w < 5) continue;  // the side padding gives way
      // The rule fills the inner area on one line of its own.
      const std::vector<std::string> inner = Inner(boxes[i]);
      // The rule is w - 4 characters long: the inner width minus the two padding columns on each
      // side. At 80 columns the palette's w of 60 gives the 56-long rule that
      // EmptyPaletteDrawsOnlyItsFrame expects.
      EXPECT_TRUE(std::find(inner.begin(), inner.end(), platform::Repeat("─", w - 4)) !=
                  inner.end())
          << c.window << " box " << i;
    }
  }
}

// A title wider than the box is cut, never wrapped: a wrapped one left a
// blank row between its first row and the next line of the frame.
TEST_F(DialogViewTest, TitlesAreCutToTheBox) {
  // The Case holds its dialog by value, and the loop below takes it by non-const reference so the
  // dialog can be moved into the model.
  struct Case {
    Dialog dialog;
    std::string title;
  };
  // Both widths are narrower than most titles, so each title is either shown whole or cut.
  for (int window : {15, 12}) {
    Model m = Make(window);
    for (Case& c : std::vector<Case>{{ProviderDialog(providerTable()), "Select Provider"},
                                     {ModelDialog({}), "Select Model"},
                                     {AgentDialog(0), "Select Agent"},
                                     {SettingsDialog(), "Settings"},
                                     {CommandPalette(allCommands()), "Command Palette"}}) {
      m.dialog = std::move(c.dialog);
      m.followDialog();
      const std::vector<std::string> inner = Inner(Box(m));
      ASSERT_GE(inner.size(), 2u);
      // Trimming removes the padding and any centring blanks around the title.
      const std::string shown(platform::TrimSpace(inner[0]));
      if (shown != c.title) {
        ASSERT_THAT(shown, ::testing::EndsWith("…")) << window << ": " << inner[0];
        // "…" is three bytes in UTF-8, so dropping the last three bytes leaves the part of the
        // title that was kept, which must begin the full title.
        EXPECT_THAT(c.title, ::testing::StartsWith(shown.substr(0, shown.size() - 3)))
            << window << ": " << inner[0];
      }
      // The filter line or the rule follows at once.
      EXPECT_NE(platform::TrimSpace(inner[1]), "") << window << " " << c.title;
    }
  }
}

TEST_F(DialogViewTest, ModelDialogShowsTwentyRowsAndCountsTheRest) {
  Model m = Make();
  // Row i gets the ID model-(100 + i), with provider "a" for even i and "b" for odd i. Of the 20
  // rows shown, 10 are a-rows, and each follows a change of provider, so each has its own "A"
  // heading.
  auto fill = [&](int n) {
    std::vector<ModelItem> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back({.ID = "model-" + std::to_string(100 + i), .Provider = i % 2 ? "b" : "a"});
    }
    m.dialog = ModelDialog(std::move(rows));
    m.followDialog();
  };
  // With 25 rows, model-100 to model-119 are shown and the remaining 25 - 20 = 5 are counted.
  fill(25);
  std::string box = platform::StripAnsi(Box(m));
  EXPECT_THAT(box, HasSubstr("model-119"));
  EXPECT_THAT(box, Not(HasSubstr("model-120")));
  const std::vector<std::string> inner = Inner(Box(m));
  auto more = std::find_if(inner.begin(), inner.end(),
                           [](const std::string& l) { return l.starts_with("  ... and "); });
  ASSERT_NE(more, inner.end());
  EXPECT_EQ(platform::TrimSpace(*more), "... and 5 more");
  EXPECT_TRUE(platform::TrimSpace(*(more - 1)).empty());
  // Interleaved providers repeat their heading at every change.
  EXPECT_EQ(std::count_if(inner.begin(), inner.end(),
                          [](const std::string& l) { return platform::TrimSpace(l) == "A"; }),
            10);

  // Exactly twenty rows need no count line, and zero rows show a placeholder text in place of the
  // list.
  fill(20);
  EXPECT_THAT(platform::StripAnsi(Box(m)), Not(HasSubstr("more")));
  fill(0);
  EXPECT_THAT(platform::StripAnsi(Box(m)), HasSubstr("No models found."));
}

// The context size is divided by 1000 and the remainder dropped: 1048576 shows as 1048k, 999 as
// 0k, and a context of zero shows no size at all.
TEST_F(DialogViewTest, ModelRowsShowTheContextInThousands) {
  struct Case {
    int64_t context;
    std::string shown;  // "" : no size
  };
  for (const Case& c :
       std::vector<Case>{{200000, " 200k"}, {1048576, " 1048k"}, {999, " 0k"}, {0, ""}}) {
    Model m = Make();
    // The single row is marked selected, so it carries the ✓; as the only row it is also the one
    // highlighted with ▸.
    m.dialog =
        ModelDialog({{.ID = "the-model", .Provider = "p", .Context = c.context, .Selected = true}});
    m.followDialog();
    std::vector<std::string> inner = Inner(Box(m));
    auto row = std::find_if(inner.begin(), inner.end(), [](const std::string& l) {
      return platform::Contains(l, "the-model");
    });
    ASSERT_NE(row, inner.end());
    // Lead-in, the highlighted name (padded by one blank each side), the mark.
    EXPECT_EQ(std::string(platform::TrimSpace(*row)), "▸  the-model  ✓" + c.shown) << c.context;
  }
}

// In the default table no provider is connected, so the Connected group has neither rows nor a
// heading, and the Available heading comes straight after the blank row.
TEST_F(DialogViewTest, ProviderGroupsHaveHeadingsOnlyWhenTheyHaveRows) {
  Model m = Make();
  m.dialog = ProviderDialog(providerTable());
  m.followDialog();
  std::vector<std::string> inner = Inner(Box(m));
  ASSERT_GE(inner.size(), 6u);
  EXPECT_TRUE(platform::TrimSpace(inner[2]).empty());  // the blank after the rule only
  EXPECT_EQ(platform::TrimSpace(inner[3]), "Available (run `nimbo login`)");
  EXPECT_THAT(platform::StripAnsi(Box(m)), Not(HasSubstr("Connected")));
  // ○ marks a provider that is not connected and ● one that is; OpenAI also carries the ✓, and
  // Make set the provider to openai.
  EXPECT_THAT(inner[5], HasSubstr("▸  Anthropic  ○"));
  EXPECT_THAT(platform::StripAnsi(Box(m)), HasSubstr("OpenAI  ○ ✓"));

  // Once every row is connected, all of them move to the Connected group and the Available heading
  // disappears.
  std::vector<ProviderInfo> rows = providerTable();
  for (ProviderInfo& p : rows) p.Connected = true;
  m.dialog = ProviderDialog(rows);
  m.followDialog();
  const std::string all = platform::StripAnsi(Box(m));
  EXPECT_THAT(all, HasSubstr("Connected"));
  EXPECT_THAT(all, Not(HasSubstr("Available")));
  EXPECT_THAT(all, HasSubstr("Anthropic  ●"));
}

TEST_F(DialogViewTest, AgentAndSettingsRows) {
  Model m = Make();
  m.Agent = "planner";
  m.dialog = AgentDialog(9);  // beyond the list: no row highlighted
  const std::string agents = platform::StripAnsi(Box(m));
  EXPECT_THAT(agents, Not(HasSubstr("▸")));
  // The ✓ follows the model's Agent field, which was set to planner just above.
  EXPECT_THAT(agents, HasSubstr("planner  ✓"));
  std::vector<std::string> inner = Inner(Box(m));
  auto researcher = std::find_if(inner.begin(), inner.end(), [](const std::string& l) {
    return platform::Contains(l, "researcher");
  });
  ASSERT_NE(researcher, inner.end());
  EXPECT_TRUE(platform::TrimSpace(*(researcher + 1)).empty());  // no description line
  EXPECT_THAT(agents, HasSubstr("Tip: Ctrl+J to cycle agents quickly"));

  m.dialog = SettingsDialog();
  m.followDialog();
  inner = Inner(Box(m));
  // For each row: its label, the value it should show, and whether the row carries an arrow.
  struct Row {
    std::string label, value;
    bool arrow;
  };
  // The theme in use: the settings' "dark" names no theme.
  for (const Row& r : std::vector<Row>{{"Provider", "openai", true},
                                       {"Model", "m1", true},
                                       {"Agent", "planner", true},
                                       {"Theme", "catppuccin-mocha", true},
                                       {"Streaming", "false", true},
                                       {"Max Tokens", "4096", false},
                                       {"Auto Title", "true", false},
                                       {"Snapshot", "false", false}}) {
    auto row = std::find_if(inner.begin(), inner.end(), [&](const std::string& l) {
      // Blanks on both sides make the search match the label as a whole word.
      return platform::Contains(l, " " + r.label + " ");
    });
    ASSERT_NE(row, inner.end()) << r.label;
    // The lead-in (2), the label field (20) and one blank: values at 23.
    const size_t at = row->find(" " + r.value, row->find(r.label) + r.label.size());
    ASSERT_NE(at, std::string::npos) << *row;
    // at points at the blank before the value, and the prefix includes that blank, so its display
    // width is the column where the value starts.
    EXPECT_EQ(platform::DisplayWidth(row->substr(0, at + 1)), 23) << *row;
    EXPECT_EQ(platform::Contains(*row, "→"), r.arrow) << *row;
  }
}

// Typing "zz" filters out every command. The palette then draws its title, the filter line, the
// 56-wide rule, two blank rows and the key hint, with no command rows at all.
TEST_F(DialogViewTest, EmptyPaletteDrawsOnlyItsFrame) {
  Model m = Make();
  m.openCommandPalette();
  for (const char* k : {"z", "z"}) (void)m.Update(term::KeyMsg{.name = k, .text = true});
  const std::vector<std::string> inner = Inner(Box(m));
  std::vector<std::string> trimmed;
  for (const std::string& l : inner) trimmed.emplace_back(platform::TrimSpace(l));
  EXPECT_THAT(trimmed, ElementsAre("Command Palette", "> zz", platform::Repeat("─", 56), "", "",
                                   "Enter: run  Type: filter  Esc: cancel"));
  // After the palette is reopened the full list is shown again, each command with its bracketed
  // key, where it has one, and its slash form.
  m.openCommandPalette();
  const std::string full = platform::StripAnsi(Box(m));
  EXPECT_THAT(full, HasSubstr("Select Model  [Ctrl+K] /model"));
  EXPECT_THAT(full, HasSubstr("Change Theme  /theme"));
}

// Ages fall into buckets, each rounded down: under 60 s (negative ages included) reads "just now",
// then whole minutes, whole hours and whole days, so 47 h reads "1d ago". The fake clock fixes
// "now", so the ages are exact.
TEST(TimeAgoTest, Boundaries) {
  const platform::Time now = platform::Time::FromUnix(1'800'000'000, 0);
  const nimbo::testing::FakeClock clock(now);
  struct Case {
    std::chrono::seconds age;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{-30s, "just now"},
                                         {59s, "just now"},
                                         {60s, "1m ago"},
                                         {59min + 59s, "59m ago"},
                                         {1h, "1h ago"},
                                         {23h + 59min, "23h ago"},
                                         {24h, "1d ago"},
                                         {47h, "1d ago"},
                                         {48h, "2d ago"}}) {
    EXPECT_EQ(timeAgo(now.Add(-c.age), clock), c.text) << c.age.count();
  }
}

class ScreenTest : public DialogViewTest {
 protected:
  // Makes a session with the next ID ("id0", "id1", ...), agent coder, the given number of empty
  // messages and an update time two hours before the fixed now, so every row reads "2h ago".
  session::SessionPtr Session(std::string title, int messages) {
    auto s = std::make_shared<session::Session>();
    s->ID = "id" + std::to_string(n_++);
    s->Title = std::move(title);
    s->Agent = "coder";
    s->Messages.resize(static_cast<size_t>(messages));
    s->UpdatedAt = now_.Add(-2h);
    return s;
  }
  platform::Time now_ = platform::Time::FromUnix(1'800'000'000, 0);
  nimbo::testing::FakeClock clock_{now_};
  int n_ = 0;
};

TEST_F(ScreenTest, SessionRowsCutLongTitles) {
  Model m = Make();
  m.SetClock(clock_);
  // 46 bytes and a two-byte character across the cut at 47: left out whole.
  m.dialog = SessionList({Session(std::string(50, 'a'), 1), Session(std::string(51, 'b'), 3),
                          Session(std::string(46, 'c') + "\xc3\xa9" + "xyz", 0)});
  // The session list fills the screen: its title, then a rule as wide as the 80-column window, and
  // its rows from the fourth line on, the first of them highlighted.
  const std::vector<std::string> lines = PlainLines(Box(m));
  EXPECT_EQ(platform::TrimSpace(lines[0]), "Sessions");
  EXPECT_EQ(lines[1], platform::Repeat("─", 80));
  EXPECT_EQ(lines[3], "▸ " + std::string(50, 'a') + "  coder  1 msgs  2h ago");
  EXPECT_EQ(lines[4], "  " + std::string(47, 'b') + "...  coder  3 msgs  2h ago");
  EXPECT_EQ(lines[5], "  " + std::string(46, 'c') + "...  coder  0 msgs  2h ago");
  EXPECT_EQ(lines.back(), "Enter: select | D: delete | Esc: back");
}

TEST_F(ScreenTest, SessionListScrollsToTheHighlightedRow) {
  Model m = Make(80, 10);  // room for 5 rows
  m.SetClock(clock_);
  std::vector<session::SessionPtr> sessions;
  for (int i = 0; i < 12; ++i) sessions.push_back(Session("s" + std::to_string(i), 0));
  m.dialog = SessionList(sessions);
  m.followDialog();
  // Each Down key moves the highlight one row. At every position the whole view must fit in 10
  // lines, show the highlighted session and keep the key hint on its last line.
  for (int sel = 0; sel < 12; ++sel) {
    const std::vector<std::string> lines = PlainLines(m.View());
    EXPECT_LE(lines.size(), 10u) << sel;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("▸ s" + std::to_string(sel) + " ");
    })) << sel;
    EXPECT_EQ(lines.back(), "Enter: select | D: delete | Esc: back");
    (void)m.Update(term::KeyMsg{.name = "down"});
  }
}

// Agent rows come only from built-in agents, so researcher, which the agent dialog lists, is
// missing here. Each line is matched whole, which also checks the padding: keys padded to 15
// columns, commands to 20, agent names to 12, each followed by two blanks.
TEST_F(ScreenTest, HelpListsKeysCommandsAndBuiltInAgents) {
  Model m = Make();
  m.Agent = "planner";
  m.dialog = HelpScreen();
  m.followDialog();
  const std::vector<std::string> lines = PlainLines(Box(m));
  EXPECT_EQ(platform::TrimSpace(lines[0]), "Nimbo Help");
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("  Ctrl+Shift+P     Command palette"));
  EXPECT_TRUE(has("  Enter            Send message"));
  EXPECT_TRUE(has("  /provider [name]      Select/switch provider (dialog if no arg)"));
  int agents = 0;
  for (const std::string& l : lines) {
    // "planner" is 7 characters, padded to 12 and followed by two blanks, which leaves 7 blanks
    // before its description.
    if (l.starts_with("▸ planner       ")) ++agents;
    if (l.starts_with("  coder         ") || l.starts_with("  explorer      ")) ++agents;
    EXPECT_FALSE(platform::Contains(l, "researcher")) << l;
  }
  EXPECT_EQ(agents, 3);
  EXPECT_EQ(lines.back(), "Press Esc or Q to go back");
  // An agent that is not in the list marks no row with ▸.
  m.Agent = "other";
  EXPECT_THAT(platform::StripAnsi(Box(m)), Not(HasSubstr("▸")));
}

}  // namespace
}  // namespace nimbo::tui

namespace nimbo::tui {
namespace {

// The failure is set on the model directly, with no check running; the view must still show the
// hint for the provider, copilot's own login command or the generic one.
TEST_F(DialogViewTest, AMissingLoginNamesTheCommandThatFixesIt) {
  struct Case {
    std::string provider, hint;
  };
  for (const Case& c :
       std::vector<Case>{{"copilot", "Run `nimbo auth copilot` to sign in to GitHub Copilot."},
                         {"openai", "Run `nimbo auth login` to set up authentication."}}) {
    Model m = Make();
    m.Provider = c.provider;
    m.providerInitError = Error("no key");
    EXPECT_THAT(platform::StripAnsi(m.View()), HasSubstr(c.hint)) << c.provider;
  }
}

}  // namespace
}  // namespace nimbo::tui
