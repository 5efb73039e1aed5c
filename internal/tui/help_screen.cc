/*
 * Builds the help screen's lines from fixed tables of keys and slash commands and from the
 * built-in agents, each padded into columns before it is styled. Follow rebuilds the lines from
 * the model and fits the scroll list to the window height. View draws only what Follow last
 * stored, so Follow must run after any change the screen should reflect, such as the current
 * agent's mark. Update returns to the chat on Esc or Q and passes every other key to the list,
 * which scrolls.
 */
#include "internal/tui/help_screen.h"

#include <map>

#include "internal/agent/agent.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

namespace {

// A left-column text and the description shown beside it.
struct Pair {
  const char* left;
  const char* right;
};

// Fixed texts, not derived from the key handling: "Ctrl+," stands for the
// settings although the chat screen opens them on ctrl+s.
constexpr Pair kKeys[] = {
    {"Enter", "Send message"},
    {"Alt+Enter", "Insert newline"},
    {"Ctrl+K", "Select model"},
    {"Ctrl+J", "Cycle agent forward"},
    {"Ctrl+P", "Select provider"},
    {"Ctrl+N", "New session"},
    {"Ctrl+L", "Toggle sessions"},
    {"Ctrl+Shift+P", "Command palette"},
    {"Ctrl+,", "Settings"},
    {"Esc", "Cancel / Back"},
    {"Ctrl+C", "Quit"},
};

constexpr Pair kSlash[] = {
    {"/model [name]", "Select/switch model (dialog if no arg)"},
    {"/provider [name]", "Select/switch provider (dialog if no arg)"},
    {"/agent [name]", "Select/switch agent (dialog if no arg)"},
    {"/new", "Create new session"},
    {"/session list", "List all sessions"},
    {"/compact", "Compact session (save context)"},
    {"/export", "Export session as JSON"},
    {"/todo", "Show current todos"},
    {"/clear", "Clear screen"},
    {"/help", "Show this help"},
    {"/quit", "Exit Nimbo"},
};

// Paddings count the characters of the plain text, before styling.
std::string padRight(std::string_view s, size_t n) {
  // Pads by display width rather than bytes, so names with multibyte characters still line up; a
  // text that is already n columns or wider comes back unchanged, not cut.
  std::string out(s);
  const size_t chars = static_cast<size_t>(platform::DisplayWidth(s));
  if (chars < n) out.append(n - chars, ' ');
  return out;
}

}  // namespace

Outcome HelpScreen::Update(const Model&, const term::KeyMsg& key) {
  if (key.name == "esc" || key.name == "q") return outcome::BackToChat{};
  return outcome::Stay{list_.Update(key)};  // scrolls
}

std::vector<term::ListLine> HelpScreen::lines(const Model& m) const {
  const Styles& st = styles();
  std::vector<term::ListLine> out;
  auto line = [&](std::string text) { out.push_back({std::move(text)}); };
  line(st.accent.Render("  Keyboard Shortcuts"));
  line("");
  for (const Pair& p : kKeys) {
    line("  " + st.key.Render(padRight(p.left, 15)) + "  " + st.desc.Render(p.right));
  }
  line("");
  line(st.accent.Render("  Slash Commands"));
  line("");
  for (const Pair& p : kSlash) {
    line("  " + st.key.Render(padRight(p.left, 20)) + "  " + st.desc.Render(p.right));
  }
  line("");
  line(st.accent.Render("  Agents"));
  line("");
  const std::map<std::string, agent::Agent> builtin = agent::BuiltinAgents();
  // Agents appear in agentNames() order. Names with no built-in entry are skipped, and the current
  // agent gets "▸ " where the others have two blanks.
  for (const std::string& name : agentNames()) {
    auto it = builtin.find(name);
    if (it == builtin.end()) continue;
    line((name == m.Agent ? "▸ " : "  ") + st.key.Render(padRight(name, 12)) + "  " +
         st.desc.Render(platform::Sanitize(it->second.Description)));
  }
  return out;
}

void HelpScreen::Follow(const Model& m) {
  lines_ = lines(m);
  // The list is fitted to the new lines and the window height, so scrolling stays within them.
  followScreen(list_, m.height, lines_);
}

std::string HelpScreen::View(const Model& m) const {
  return drawScreen(list_, m.width, m.height, " Nimbo Help ", "Press Esc or Q to go back", lines_);
}

}  // namespace nimbo::tui
