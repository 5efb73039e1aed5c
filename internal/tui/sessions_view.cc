// The two full screens: the session list and the help screen, and the age
// text of the list. Nothing here changes the model.
#include <algorithm>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

namespace {

// Pads by display width, not bytes, so wide or multi-byte characters line up. A string already n
// columns or wider comes back unchanged.
std::string padRight(std::string_view s, size_t n) {
  std::string out(s);
  const size_t chars = static_cast<size_t>(platform::DisplayWidth(s));
  if (chars < n) out.append(n - chars, ' ');
  return out;
}

// Yields three lines: the title, a rule as wide as the window (at least one column) and a blank
// line. This is the heading the session list's row budget counts on.
std::string screenHead(std::string_view title, int64_t width) {
  const Styles& st = styles();
  return st.title.Render(std::string(title)) + "\n" +
         st.dim.Render(platform::Repeat("─", static_cast<size_t>(std::max<int64_t>(width, 1)))) +
         "\n\n";
}

// A fixed left and right text, one help row each.
struct Pair {
  const char* left;
  const char* right;
};

constexpr Pair kKeys[] = {
    {"Enter", "Send message"},        {"Alt+Enter", "Insert newline"},
    {"Ctrl+K", "Select model"},       {"Ctrl+J", "Cycle agent forward"},
    {"Ctrl+P", "Select provider"},    {"Ctrl+N", "New session"},
    {"Ctrl+L", "Toggle sessions"},    {"Ctrl+Shift+P", "Command palette"},
    {"Ctrl+,", "Settings"},           {"Esc", "Cancel / Back"},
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

}  // namespace

// Uses the same spans as the Clock overload but reads the time from a callable: 59 seconds is
// "just now", 59 minutes is "59m ago" and 25 hours is "1d ago".
std::string timeAgo(const platform::Time& t, const WallClock& now) {
  const auto d = now().Sub(t);
  if (d < std::chrono::minutes(1)) return "just now";
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (d < std::chrono::hours(1)) {
    return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  }
  if (d < std::chrono::hours(24)) return fmt::format("{}h ago", hours);
  return fmt::format("{}d ago", hours / 24);
}

std::string Model::renderSessionListView() const {
  const Styles& st = styles();
  std::string out = screenHead(" Sessions ", width);
  // An empty list still gets the footer below, and the row loop then runs over nothing.
  if (sessionList.empty()) {
    out += st.dim.Render("  No sessions yet. Press Ctrl+N to create one.") + "\n";
  }
  // The rows that fit between the heading (3 lines) and the footer (2): the
  // list scrolls so that the highlighted row is always among them.
  const int64_t n = static_cast<int64_t>(sessionList.size());
  int64_t first = 0;
  int64_t last = n;
  if (height > 0) {
    const int64_t room = std::max<int64_t>(height - 5, 1);
    if (n > room) {
      // Example: height 10 leaves room 5. With 12 sessions and row 8 highlighted, first = clamp(4,
      // 0, 7) = 4 and rows 4 to 8 show, with the highlight at the bottom. A highlight on 0 gives
      // clamp(-4) = 0.
      first = std::clamp<int64_t>(selectedSession - room + 1, 0, n - room);
      last = first + room;
    }
  }
  for (int64_t i = first; i < last; ++i) {
    const session::Session& s = *sessionList[static_cast<size_t>(i)];
    const bool hl = i == selectedSession;
    // Cut to at most 50 bytes, then sanitized before styling.
    std::string title = s.Title.size() > 50 ? std::string(cutBytes(s.Title, 47)) + "..." : s.Title;
    title = platform::Sanitize(title);
    out += hl ? "▸ " : "  ";
    out += hl ? st.accent.Render(title) : st.dim.Render(title);
    out += "  " + st.dim.Render(platform::Sanitize(s.Agent));
    out += fmt::format("  {} msgs", s.Messages.size());
    out += "  " + st.dim.Render(timeAgo(s.UpdatedAt, wallNow_));
    out += "\n";
  }
  // The blank line and the hint are the two footer lines the row budget leaves room for.
  out += "\n" + st.dim.Render("Enter: select | D: delete | Esc: back");
  return out;
}

std::string Model::renderHelpView() const {
  const Styles& st = styles();
  std::string out = screenHead(" Nimbo Help ", width);
  out += st.accent.Render("  Keyboard Shortcuts") + "\n\n";
  // Key names are padded to 15 columns so the descriptions start in one column; the slash commands
  // below are padded to 20.
  for (const Pair& p : kKeys) {
    out += "  " + st.key.Render(padRight(p.left, 15)) + "  " + st.desc.Render(p.right) + "\n";
  }
  out += "\n" + st.accent.Render("  Slash Commands") + "\n\n";
  for (const Pair& p : kSlash) {
    out += "  " + st.key.Render(padRight(p.left, 20)) + "  " + st.desc.Render(p.right) + "\n";
  }
  out += "\n" + st.accent.Render("  Agents") + "\n\n";
  // Agents are listed in agentNames() order. A name with no built-in entry is skipped, and the
  // current Agent is marked with the arrow.
  const std::map<std::string, agent::Agent> builtin = agent::BuiltinAgents();
  for (const std::string& name : agentNames()) {
    auto it = builtin.find(name);
    if (it == builtin.end()) continue;
    out += name == Agent ? "▸ " : "  ";
    out += st.key.Render(padRight(name, 12)) + "  " +
           st.desc.Render(platform::Sanitize(it->second.Description)) + "\n";
  }
  out += "\n" + st.dim.Render("Press Esc or Q to go back");
  return out;
}

}  // namespace nimbo::tui
