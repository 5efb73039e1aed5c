/*
 * Keeps the command rows and a filterable list over each row's Title, Category and Slash texts.
 * Enter returns a Run outcome for the highlighted match. Follow rebuilds the drawn lines from the
 * current matches and the typed filter. View draws that cache, so it shows what the last Follow
 * built. Category headings have row -1, so they are drawn but cannot be selected.
 */
#include "internal/tui/command_palette.h"

#include "internal/platform/sanitize.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

CommandPalette::CommandPalette(std::vector<Command> rows) : rows_(std::move(rows)) {
  // ID and Keybind are not searched.
  std::vector<std::vector<std::string>> texts;
  texts.reserve(rows_.size());
  // Each row's search texts keep the order of rows_, so a match index can index rows_ too.
  for (const Command& c : rows_) texts.push_back({c.Title, c.Category, c.Slash});
  list_.SetRows(std::move(texts));
  list_.SetFilterable(true);
}

std::vector<Command> CommandPalette::Matching() const {
  std::vector<Command> out;
  for (size_t i : list_.Matches()) out.push_back(rows_[i]);
  return out;
}

Outcome CommandPalette::Update(const Model&, const term::KeyMsg& key) {
  if (key.name == "esc") return outcome::Close{list_.Selected()};
  if (key.name == "enter") {
    const std::optional<size_t> i = list_.SelectedRow();
    if (!i) return outcome::Stay{};
    return outcome::Run{rows_[*i]};
  }
  return outcome::Stay{list_.Update(key)};
}

std::vector<term::ListLine> CommandPalette::lines() const {
  const Styles& st = styles();
  std::vector<term::ListLine> out;
  std::string category;
  const std::vector<size_t>& matches = list_.Matches();
  for (size_t pos = 0; pos < matches.size(); ++pos) {
    const Command& c = rows_[matches[pos]];
    // A heading is added whenever the category differs from the previous match. Matches in
    // categories A, A, B give the headings A and B.
    if (c.Category != category) {
      category = c.Category;
      out.push_back({st.dim.Render("  " + c.Category), -1});
    }
    // The row is the position among the matches, not the index in rows_, because Selected() counts
    // matches.
    const int64_t row = static_cast<int64_t>(pos);
    std::string text = leadIn(row == list_.Selected(), true, c.Title);
    if (!c.Keybind.empty()) text += st.key.Render(" [" + c.Keybind + "]");
    if (!c.Slash.empty()) text += " " + st.dim.Render(c.Slash);
    out.push_back({std::move(text), row});
  }
  return out;
}

namespace {

// Built on every call because the filter text changes. An empty filter shows the dim prompt, and
// typed text is sanitised.
DialogFrame frame(const std::string& filter) {
  const Styles& st = styles();
  return {.title = "Command Palette",
          .filter = filter.empty() ? st.dim.Render("  > Type a command...")
                                   : "  > " + platform::Sanitize(filter),
          .footer = {"  Enter: run  Type: filter  Esc: cancel"}};
}

}  // namespace

void CommandPalette::Follow(const Model& m) {
  lines_ = lines();
  followBox(list_, m.width, m.height, kPaletteMaxWidth, frame(list_.Filter()), lines_);
}

std::string CommandPalette::View(const Model& m) const {
  return drawBox(list_, m.width, m.height, kPaletteMaxWidth, frame(list_.Filter()), lines_);
}

}  // namespace nimbo::tui
