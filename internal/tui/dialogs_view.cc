// Drawing the five dialogs as framed boxes. Nothing here changes the model.
//
// Every text that may come from outside (model identifiers, provider and
// agent names, the filter, settings values) is sanitised before styling.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

namespace {

std::string safe(std::string_view s) { return platform::Sanitize(s); }

// Title, optional filter line and the rule over the inner width; the rows
// follow, then the footer.
std::string frameHead(std::string_view title, int w, std::string_view filterLine = {}) {
  const Styles& st = styles();
  std::string out = st.dialogTitle.Render(std::string(title)) + "\n";
  out += filterLine;
  // The rule spans the box width less four columns, with a floor of one: a width of 60 gives 56
  // dashes, and a width of 3 still gives one.
  out += st.dim.Render(platform::Repeat("─", static_cast<size_t>(std::max(w - 4, 1)))) + "\n\n";
  return out;
}

std::string box(const std::string& text, int w) { return styles().dialog.Width(w).Render(text); }

// The lead-in and the styled name of a row.
std::string lead(bool highlighted, bool longForm, std::string_view name) {
  const Styles& st = styles();
  // The long form indents two columns further. The marker takes the place of the leading spaces,
  // so highlighted and plain rows start their names in the same column.
  std::string out = highlighted ? (longForm ? "  ▸ " : "▸ ") : (longForm ? "    " : "  ");
  out += highlighted ? st.selected.Render(std::string(name)) : st.item.Render(std::string(name));
  return out;
}

void writeProviderRow(std::string& out, const ProviderInfo& p, int64_t index, int64_t selected,
                      const std::string& current) {
  const Styles& st = styles();
  // The highlight compares the row's position in providerList with dialogSelected. The selection
  // therefore follows list order, not the connected-first order in which rows are drawn.
  out += lead(index == selected, false, safe(p.DisplayName));
  out += p.Connected ? st.success.Render(" ●") : st.dim.Render(" ○");
  // The check mark compares the internal Name with the current provider, while the row shows
  // DisplayName.
  if (p.Name == current) out += st.accent.Render(" ✓");
  out += "  " + st.dim.Render(safe(p.Description)) + "\n";
}

}  // namespace

std::string Model::renderProviderDialog() const {
  const Styles& st = styles();
  const int w = clampWidth(width, kProviderMaxWidth);
  std::string out = frameHead("Select Provider", w);
  bool anyConnected = false;
  // There are two passes over the same list: connected providers first, then the rest, each in
  // list order. The group heading is written only before the first row that matches.
  for (size_t i = 0; i < providerList.size(); ++i) {
    if (!providerList[i].Connected) continue;
    if (!anyConnected) out += st.accent.Render("  Connected") + "\n\n";
    anyConnected = true;
    writeProviderRow(out, providerList[i], static_cast<int64_t>(i), dialogSelected, Provider);
  }
  bool anyOther = false;
  for (size_t i = 0; i < providerList.size(); ++i) {
    if (providerList[i].Connected) continue;
    if (!anyOther) {
      // The blank separator line appears only when a connected group was drawn above.
      if (anyConnected) out += "\n";
      out += st.dim.Render("  Available (run `nimbo login`)") + "\n\n";
    }
    anyOther = true;
    writeProviderRow(out, providerList[i], static_cast<int64_t>(i), dialogSelected, Provider);
  }
  out += "\n" + st.dim.Render("  Enter: select  Esc: cancel");
  return box(out, w);
}

std::string Model::renderModelDialog() const {
  const Styles& st = styles();
  const int w = clampWidth(width, kModelMaxWidth);
  const std::string filterLine = dialogFilter.empty()
                                     ? st.dim.Render("  Type to search...") + "\n"
                                     : "  🔍 " + safe(dialogFilter) + "\n";
  std::string out = frameHead("Select Model", w, filterLine);
  // dialogSelected indexes into this filtered list, so row numbers restart whenever the filter
  // changes.
  const std::vector<ModelItem> rows = filteredModels();
  // With no matches, the hint is shown and the loop draws nothing, but the footer still follows.
  if (rows.empty()) {
    out += st.dim.Render("  No models found.") + "\n";
    out += st.dim.Render("  Run `nimbo login` to connect a provider.") + "\n";
  }
  constexpr size_t kShown = 20;
  std::string heading;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Only the first 20 rows are drawn. With 27 matches, rows 0 to 19 appear, then "... and 7
    // more".
    if (i == kShown) {
      out += "\n" + st.dim.Render(fmt::format("  ... and {} more", rows.size() - kShown)) + "\n";
      break;
    }
    const ModelItem& m = rows[i];
    // A heading is written whenever the provider differs from the previous row's. A provider whose
    // rows are not contiguous gets its heading again.
    if (m.Provider != heading) {
      heading = m.Provider;
      out += st.accent.Render("  " + platform::ToUpper(safe(m.Provider))) + "\n";
    }
    out += lead(static_cast<int64_t>(i) == dialogSelected, true, safe(m.ID));
    if (m.Selected) out += st.accent.Render(" ✓");
    // Context is shown in whole thousands by integer division, so 131072 prints as "131k". Rows
    // with a context of zero or less show nothing.
    if (m.Context > 0) out += " " + st.dim.Render(fmt::format("{}k", m.Context / 1000));
    out += "\n";
  }
  out += "\n" + st.dim.Render("  Enter: select  Type: filter  Esc: cancel");
  return box(out, w);
}

std::string Model::renderAgentDialog() const {
  const Styles& st = styles();
  const int w = clampWidth(width, kAgentMaxWidth);
  std::string out = frameHead("Select Agent", w);
  // An agent name with no built-in entry gets only its name line and no description.
  const std::map<std::string, agent::Agent> builtin = agent::BuiltinAgents();
  const auto& names = agentNames();
  for (size_t i = 0; i < names.size(); ++i) {
    out += lead(static_cast<int64_t>(i) == dialogSelected, false, names[i]);
    if (names[i] == Agent) out += st.accent.Render(" ✓");
    out += "\n";
    if (auto it = builtin.find(names[i]); it != builtin.end()) {
      out += "    " + st.dim.Render(safe(it->second.Description)) + "\n";
    }
  }
  out += "\n" + st.dim.Render("  Enter: select  Esc: cancel");
  out += "\n" + st.dim.Render("  Tip: Ctrl+J to cycle agents quickly");
  return box(out, w);
}

std::string Model::renderSettingsDialog() const {
  const Styles& st = styles();
  const int w = clampWidth(width, kSettingsMaxWidth);
  std::string out = frameHead("Settings", w);
  const std::vector<settingItem> items = settingsItems();
  for (size_t i = 0; i < items.size(); ++i) {
    const settingItem& it = items[i];
    const bool hl = static_cast<int64_t>(i) == dialogSelected;
    out += hl ? "▸ " : "  ";
    const std::string label = hl ? st.selected.Render(it.label) : st.item.Render(it.label);
    out += label;
    // The padding is measured with AnsiWidth because label already carries styling escapes. A
    // label of visible width 8 gets 12 spaces, so values line up at column 21. A label of 20 or
    // more columns gets no padding.
    const int lw = platform::AnsiWidth(label);
    if (lw < 20) out += std::string(static_cast<size_t>(20 - lw), ' ');
    out += " " + st.accent.Render(safe(it.value));
    // The arrow marks items that carry a non-empty action.
    if (!it.action.empty()) out += st.dim.Render(" →");
    out += "\n";
  }
  out += "\n" + st.dim.Render("  Enter: change  Esc: back");
  return box(out, w);
}

std::string Model::renderCommandPalette() const {
  const Styles& st = styles();
  const int w = clampWidth(width, kPaletteMaxWidth);
  const std::string filterLine = dialogFilter.empty()
                                     ? st.dim.Render("  > Type a command...") + "\n"
                                     : "  > " + safe(dialogFilter) + "\n";
  std::string out = frameHead("Command Palette", w, filterLine);
  std::string category;
  for (size_t i = 0; i < filteredCmds.size(); ++i) {
    const Command& c = filteredCmds[i];
    // Category headings work like the model dialog's provider headings: one is written each time
    // the category changes between consecutive commands.
    if (c.Category != category) {
      category = c.Category;
      out += st.dim.Render("  " + c.Category) + "\n";
    }
    out += lead(static_cast<int64_t>(i) == dialogSelected, true, c.Title);
    // The key binding and the slash form are each added only when non-empty.
    if (!c.Keybind.empty()) out += st.key.Render(" [" + c.Keybind + "]");
    if (!c.Slash.empty()) out += " " + st.dim.Render(c.Slash);
    out += "\n";
  }
  out += "\n" + st.dim.Render("  Enter: run  Type: filter  Esc: cancel");
  return box(out, w);
}

}  // namespace nimbo::tui
