/*
 * Checks every binding of the seven key tables against its expected keys, help key and help
 * description, and checks that each binding is enabled. Each table must list as many expectations
 * as its record has bindings. Tables() builds the expectations, and Fields<T> counts a record's
 * bindings from its size. A second test checks which key names match a binding.
 */
#include <gtest/gtest.h>

#include "internal/tui/components/commandpalette.h"
#include "internal/tui/components/dialog.h"
#include "internal/tui/components/list.h"
#include "internal/tui/components/pane.h"
#include "internal/tui/components/table.h"
#include "internal/tui/components/tabs.h"
#include "internal/tui/components/tree.h"

namespace nimbo::components {
namespace {

struct Want {
  // Points at the global binding itself, so the test reads the values that are actually in use.
  const term::KeyBinding* binding;
  std::vector<std::string> keys;
  std::string help_key;
  std::string help_desc;
};

struct Table {
  const char* name;
  size_t fields;  // bindings the record holds
  std::vector<Want> want;
};

// The records hold nothing but bindings, so their size counts them.
template <typename T>
constexpr size_t Fields() {
  static_assert(sizeof(T) % sizeof(term::KeyBinding) == 0);
  // A record of four bindings, such as CommandPaletteKeyMap, gives 4. The static_assert only
  // catches a size that is not a multiple of one binding.
  return sizeof(T) / sizeof(term::KeyBinding);
}

std::vector<Table> Tables() {
  const auto& cp = CommandPaletteKeys;
  const auto& d = DialogKeys;
  const auto& l = ListKeys;
  const auto& p = PaneKeys;
  const auto& t = TableKeys;
  const auto& tb = TabsKeys;
  const auto& tr = TreeKeys;
  // The order matters: counts[] in the test follows it, and tables[5] below must be TabsKeys.
  std::vector<Table> tables = {
      {"CommandPaletteKeys",
       Fields<CommandPaletteKeyMap>(),
       {{&cp.Up, {"up", "ctrl+k"}, "↑/ctrl+k", "up"},
        {&cp.Down, {"down", "ctrl+j"}, "↓/ctrl+j", "down"},
        {&cp.Select, {"enter"}, "enter", "select"},
        {&cp.Cancel, {"esc"}, "esc", "cancel"}}},
      {"DialogKeys",
       Fields<DialogKeyMap>(),
       {{&d.PrevButton, {"left", "h"}, "←/h", "previous button"},
        {&d.NextButton, {"right", "l"}, "→/l", "next button"},
        {&d.Select, {"enter"}, "enter", "select"},
        {&d.Cancel, {"esc"}, "esc", "cancel"}}},
      {"ListKeys",
       Fields<ListKeyMap>(),
       {{&l.Up, {"up", "k"}, "↑/k", "up"},
        {&l.Down, {"down", "j"}, "↓/j", "down"},
        {&l.Select, {"enter"}, "enter", "select"},
        {&l.Toggle, {" "}, "space", "toggle"},
        {&l.Cancel, {"esc"}, "esc", "cancel"}}},
      {"PaneKeys",
       Fields<PaneKeyMap>(),
       {{&p.NextPane, {"ctrl+]", "ctrl+l"}, "ctrl+]", "next pane"},
        {&p.PrevPane, {"ctrl+[", "ctrl+h"}, "ctrl+[", "prev pane"},
        {&p.ResizeLeft, {"ctrl+left"}, "ctrl+←", "resize left"},
        {&p.ResizeRight, {"ctrl+right"}, "ctrl+→", "resize right"},
        {&p.ResizeUp, {"ctrl+up"}, "ctrl+↑", "resize up"},
        {&p.ResizeDown, {"ctrl+down"}, "ctrl+↓", "resize down"}}},
      {"TableKeys",
       Fields<TableKeyMap>(),
       {{&t.Up, {"up", "k"}, "↑/k", "up"},
        {&t.Down, {"down", "j"}, "↓/j", "down"},
        {&t.ScrollLeft, {"left", "h"}, "←/h", "scroll left"},
        {&t.ScrollRight, {"right", "l"}, "→/l", "scroll right"},
        {&t.Select, {"enter"}, "enter", "select"},
        {&t.Sort, {"s"}, "s", "sort"},
        {&t.Cancel, {"esc"}, "esc", "cancel"}}},
      {"TabsKeys",
       Fields<TabsKeyMap>(),
       {{&tb.NextTab, {"ctrl+tab", "ctrl+n"}, "ctrl+tab", "next tab"},
        {&tb.PrevTab, {"ctrl+shift+tab", "ctrl+p"}, "ctrl+shift+tab", "prev tab"}}},
      {"TreeKeys",
       Fields<TreeKeyMap>(),
       {{&tr.Up, {"up", "k"}, "↑/k", "up"},
        {&tr.Down, {"down", "j"}, "↓/j", "down"},
        {&tr.Select, {"enter"}, "enter", "select/toggle"},
        {&tr.Collapse, {"left", "h"}, "←/h", "collapse"},
        {&tr.Expand, {"right", "l"}, "→/l", "expand"},
        {&tr.Cancel, {"esc"}, "esc", "cancel"}}},
  };
  // Tab1..Tab9 follow one pattern.
  const term::KeyBinding* numbered[] = {&tb.Tab1, &tb.Tab2, &tb.Tab3, &tb.Tab4, &tb.Tab5,
                                        &tb.Tab6, &tb.Tab7, &tb.Tab8, &tb.Tab9};
  // i = 0 gives the keys "alt+1" with the description "tab 1", through i = 8, which gives "alt+9"
  // and "tab 9".
  for (int i = 0; i < 9; ++i) {
    std::string n = std::to_string(i + 1);
    tables[5].want.push_back({numbered[i], {"alt+" + n}, "alt+" + n, "tab " + n});
  }
  tables[5].want.push_back({&tb.CloseTab, {"ctrl+w"}, "ctrl+w", "close tab"});
  tables[5].want.push_back({&tb.NewTab, {"ctrl+t"}, "ctrl+t", "new tab"});
  return tables;
}

TEST(KeyTables, EveryBindingWithItsKeysAndHelp) {
  const std::vector<Table> tables = Tables();
  // TabsKeys has 13 bindings: 2 for next and previous tab, 9 numbered, and close and new. The
  // counts sum to 45.
  const size_t counts[] = {4, 4, 5, 6, 7, 13, 6};
  size_t total = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    const Table& t = tables[i];
    EXPECT_EQ(t.fields, counts[i]) << t.name;
    // Checking sizes this way fails the test if a record gains a binding that has no expectation.
    EXPECT_EQ(t.want.size(), t.fields) << t.name << ": every binding is checked";
    total += t.fields;
    for (const Want& w : t.want) {
      SCOPED_TRACE(std::string(t.name) + " " + w.help_desc);
      EXPECT_EQ(w.binding->keys, w.keys);
      EXPECT_EQ(w.binding->help_key, w.help_key);
      EXPECT_EQ(w.binding->help_desc, w.help_desc);
      EXPECT_TRUE(w.binding->enabled);
    }
  }
  EXPECT_EQ(total, 45u);
}

TEST(KeyTables, MatchKeyMessagesByName) {
  struct Case {
    const term::KeyBinding& binding;
    const char* key;
    bool matches;
  };
  const Case cases[] = {
      {ListKeys.Toggle, " ", true},
      {ListKeys.Toggle, "space", false},
      {CommandPaletteKeys.Down, "ctrl+j", true},
      {CommandPaletteKeys.Down, "j", false},
      {ListKeys.Down, "j", true},
      {PaneKeys.NextPane, "ctrl+l", true},
      {TabsKeys.Tab9, "alt+9", true},
      {TreeKeys.Expand, "L", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(term::Matches(term::KeyMsg{.name = c.key}, c.binding), c.matches) << c.key;
  }
}

}  // namespace
}  // namespace nimbo::components
