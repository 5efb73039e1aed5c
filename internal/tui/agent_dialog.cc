/*
 * Shows the agent names as a selectable list. Each name is one row. An agent that has a built-in
 * description gets a second, dimmed line with the same row number, so both lines highlight
 * together. Update turns Esc and Enter into outcomes and passes other keys to the list. Follow
 * rebuilds the cached lines from the model and lets the box track the selection. View only draws
 * that cache, so Follow must run before View shows anything new.
 */
#include "internal/tui/agent_dialog.h"

#include <map>

#include "internal/agent/agent.h"
#include "internal/platform/sanitize.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

namespace {

// The function-local static builds the frame once, on the first call, and reuses it after that.
const DialogFrame& frame() {
  static const DialogFrame f{
      .title = "Select Agent",
      .footer = {"  Enter: select  Esc: cancel", "  Tip: Ctrl+J to cycle agents quickly"}};
  return f;
}

}  // namespace

AgentDialog::AgentDialog(int64_t selected) {
  // The row count is the number of names; description lines add no rows.
  list_.SetRowCount(agentNames().size());
  list_.Select(selected);
}

Outcome AgentDialog::Update(const Model&, const term::KeyMsg& key) {
  // Esc carries the highlighted position so the caller can reopen on it.
  if (key.name == "esc") return outcome::Close{list_.Selected()};
  if (key.name == "enter") {
    const std::optional<size_t> i = list_.SelectedRow();
    // With no selected row, for example an empty list, Enter leaves the dialog open.
    if (!i) return outcome::Stay{};
    return outcome::Agent{agentNames()[*i], list_.Selected()};
  }
  return outcome::Stay{list_.Update(key)};
}

std::vector<term::ListLine> AgentDialog::lines(const Model& m) const {
  const Styles& st = styles();
  const std::map<std::string, agent::Agent> builtin = agent::BuiltinAgents();
  const auto& names = agentNames();
  std::vector<term::ListLine> out;
  for (size_t i = 0; i < names.size(); ++i) {
    const int64_t row = static_cast<int64_t>(i);
    std::string text = leadIn(row == list_.Selected(), false, names[i]);
    // The check mark follows the model's current agent, which can differ from the highlighted row.
    if (names[i] == m.Agent) text += st.accent.Render(" ✓");
    out.push_back({std::move(text), row});
    if (auto it = builtin.find(names[i]); it != builtin.end()) {
      // The description is sanitised before the dim style wraps it.
      out.push_back({"    " + st.dim.Render(platform::Sanitize(it->second.Description)), row});
    }
  }
  return out;
}

void AgentDialog::Follow(const Model& m) {
  lines_ = lines(m);
  followBox(list_, m.width, m.height, kAgentMaxWidth, frame(), lines_);
}

std::string AgentDialog::View(const Model& m) const {
  return drawBox(list_, m.width, m.height, kAgentMaxWidth, frame(), lines_);
}

}  // namespace nimbo::tui
