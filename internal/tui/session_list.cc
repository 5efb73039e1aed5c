#include "internal/tui/session_list.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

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

SessionList::SessionList(std::vector<session::SessionPtr> sessions)
    : sessions_(std::move(sessions)) {
  list_.SetRowCount(sessions_.size());
}

Cmd SessionList::Update(Model& m, const term::KeyMsg& key) {
  const std::optional<size_t> i = list_.SelectedRow();
  if (key.name == "d") {
    if (!i || !m.Store) return nullptr;
    const std::string id = sessions_[*i]->ID;
    if (m.isStreaming && id == m.sessionID) {
      // The worker is still writing into it; deleting it now would leave
      // the turn's store calls failing and the file half gone.
      m.setStatus("Cannot delete a session while its turn is running");
      return nullptr;
    }
    (void)m.Store->Delete(id);  // the list is fetched again either way
    // The chat must not keep sending into a session that is gone: the next
    // prompt starts a new one.
    if (id == m.sessionID) m.forgetSession();
    sessions_ = m.Store->List();
    list_.SetRowCount(sessions_.size());
    const int64_t n = static_cast<int64_t>(sessions_.size());
    list_.Select(std::max<int64_t>(std::min(list_.Selected(), n - 1), 0));
    return nullptr;
  }
  if (key.name == "enter") {
    if (i) m.openSession(sessions_[*i]->ID);
    return nullptr;
  }
  if (key.name == "esc") {
    m.returnToChat();
    return nullptr;
  }
  return list_.Update(key);
}

std::vector<term::ListLine> SessionList::lines(const Model& m) const {
  const Styles& st = styles();
  std::vector<term::ListLine> out;
  if (sessions_.empty()) {
    out.push_back({st.dim.Render("  No sessions yet. Press Ctrl+N to create one.")});
  }
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const session::Session& s = *sessions_[i];
    const int64_t row = static_cast<int64_t>(i);
    const bool hl = row == list_.Selected();
    const std::string title = platform::Sanitize(
        s.Title.size() > 50 ? std::string(platform::CutUTF8(s.Title, 47)) + "..." : s.Title);
    std::string text = hl ? "▸ " : "  ";
    text += hl ? st.accent.Render(title) : st.dim.Render(title);
    text += "  " + st.dim.Render(platform::Sanitize(s.Agent));
    text += fmt::format("  {} msgs", s.Messages.size());
    text += "  " + st.dim.Render(timeAgo(s.UpdatedAt, m.wallClock()));
    out.push_back({std::move(text), row});
  }
  return out;
}

void SessionList::Follow(const Model& m) { followScreen(list_, m.height, lines(m)); }

std::string SessionList::View(const Model& m) const {
  return drawScreen(list_, m.width, m.height, " Sessions ",
                    "Enter: select | D: delete | Esc: back", lines(m));
}

}  // namespace nimbo::tui
