/*
 * Drives the settings dialog. Update maps Enter on a row's action to opening a sub-dialog or
 * toggling a setting, and passes other keys to the list. The rows come from the model's
 * settingsItems each time, so the row count is reset before a key is read and again in Follow.
 * View draws only the lines Follow last built.
 */
#include "internal/tui/settings_dialog.h"

#include <fmt/core.h>

#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

namespace {

// Built once on first call and shared by Follow and View, so both size the box from the same title
// and footer.
const DialogFrame& frame() {
  static const DialogFrame f{.title = "Settings", .footer = {"  Enter: change  Esc: back"}};
  return f;
}

}  // namespace

SettingsDialog::SettingsDialog(int64_t selected) { list_.Select(selected); }

Outcome SettingsDialog::Update(const Model& m, const term::KeyMsg& key) {
  // The rows are read afresh for every key.
  const std::vector<SettingItem> items = m.settingsItems();
  // Set before any key is handled, so the highlight and Enter's index stay within the items as
  // they are now.
  list_.SetRowCount(items.size());
  // Opened from the chat screen only; its sub-dialogs return here, so its
  // own way back is always the chat.
  if (key.name == "esc") return outcome::BackToChat{};
  if (key.name == "enter") {
    const std::optional<size_t> i = list_.SelectedRow();
    if (!i) return outcome::Stay{};
    const std::string& action = items[*i].action;
    if (action == "provider") return outcome::Open{View::kProviders};
    if (action == "model") return outcome::Open{View::kModels};
    if (action == "agent") return outcome::Open{View::kAgents};
    if (action == "theme" || action == "streaming") return outcome::Toggle{action};
    // An unknown action, or a row with none, leaves the dialog as it is.
    return outcome::Stay{};
  }
  return outcome::Stay{list_.Update(key)};
}

std::vector<term::ListLine> SettingsDialog::lines(const Model& m) const {
  const Styles& st = styles();
  const std::vector<SettingItem> items = m.settingsItems();
  std::vector<term::ListLine> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const SettingItem& it = items[i];
    const int64_t row = static_cast<int64_t>(i);
    std::string text = leadIn(row == list_.Selected(), false, it.label);
    // The label field is 20 columns wide, lead-in not counted.
    const int labelWidth = platform::AnsiWidth(text) - 2;
    if (labelWidth < 20) text += std::string(static_cast<size_t>(20 - labelWidth), ' ');
    text += " " + st.accent.Render(platform::Sanitize(it.value));
    if (!it.action.empty()) text += st.dim.Render(" →");
    out.push_back({std::move(text), row});
  }
  return out;
}

void SettingsDialog::Follow(const Model& m) {
  lines_ = lines(m);
  list_.SetRowCount(lines_.size());
  followBox(list_, m.width, m.height, kSettingsMaxWidth, frame(), lines_);
}

std::string SettingsDialog::View(const Model& m) const {
  return drawBox(list_, m.width, m.height, kSettingsMaxWidth, frame(), lines_);
}

}  // namespace nimbo::tui
