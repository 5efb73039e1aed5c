#include "internal/tui/settings_dialog.h"

#include <fmt/format.h>

#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

namespace {

const DialogFrame& frame() {
  static const DialogFrame f{.title = "Settings", .footer = {"  Enter: change  Esc: back"}};
  return f;
}

// What Enter does on a row, by its action.
Cmd choose(Model& m, const std::string& action) {
  if (action == "provider") {
    m.openProviderDialog();
  } else if (action == "model") {
    m.openModelDialog();
  } else if (action == "agent") {
    m.openAgentDialog();
  } else if (action == "theme") {
    // Only the settings record in memory: "dark" and "light" name no
    // registered theme, so the themes in use stay as they are.
    std::string now;
    if (m.Config) {
      now = m.Config->Update([](config::Config& c) {
        c.theme = c.theme == "dark" ? "light" : "dark";
        return c.theme;
      });
    }
    m.setStatus("Theme: " + now);
  } else if (action == "streaming") {
    bool on = false;
    if (m.Config) {
      on = m.Config->Update([](config::Config& c) {
        c.streaming = !c.streaming;
        return c.streaming;
      });
    }
    m.setStatus(fmt::format("Streaming: {}", on));
  }
  return nullptr;
}

}  // namespace

SettingsDialog::SettingsDialog(int64_t selected) { list_.Select(selected); }

Cmd SettingsDialog::Update(Model& m, const term::KeyMsg& key) {
  // The rows are read afresh for every key.
  const std::vector<settingItem> items = m.settingsItems();
  list_.SetRowCount(items.size());
  if (key.name == "esc") {
    // Opened from the chat screen only; its sub-dialogs return here, so
    // its own way back is always the chat.
    m.returnToChat();
    return nullptr;
  }
  if (key.name == "enter") {
    const std::optional<size_t> i = list_.SelectedRow();
    if (!i) return nullptr;
    return choose(m, items[*i].action);
  }
  return list_.Update(key);
}

std::vector<term::ListLine> SettingsDialog::lines(const Model& m) const {
  const Styles& st = styles();
  const std::vector<settingItem> items = m.settingsItems();
  std::vector<term::ListLine> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const settingItem& it = items[i];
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
  list_.SetRowCount(m.settingsItems().size());
  followBox(list_, m.width, m.height, kSettingsMaxWidth, frame(), lines(m));
}

std::string SettingsDialog::View(const Model& m) const {
  return drawBox(list_, m.width, m.height, kSettingsMaxWidth, frame(), lines(m));
}

}  // namespace nimbo::tui
