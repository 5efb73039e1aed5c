/*
 * Holds the session list screen's rows and turns its keys into outcomes for the model to carry
 * out. Update reads the highlighted row to pick the session a key acts on, and SetSessions
 * replaces the sessions while keeping the highlight in range. Follow rebuilds the drawn lines and
 * moves the list window, and View only draws what Follow last built, so Follow must run after any
 * change before View shows it.
 */
#include "internal/tui/session_list.h"

#include <algorithm>

#include <fmt/core.h>

#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

// A time ahead of the clock gives a negative span and so reads "just now". Whole units are cut
// down: 90 minutes gives "1h ago" and 50 hours gives "2d ago".
std::string timeAgo(const platform::Time& t, const platform::Clock& clock) {
  const auto d = clock.Now().Sub(t);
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

Outcome SessionList::Update(const Model&, const term::KeyMsg& key) {
  const std::optional<size_t> i = list_.SelectedRow();
  if (key.name == "d") {
    if (!i) return outcome::Stay{};
    return outcome::DeleteSession{sessions_[*i]->ID};
  }
  if (key.name == "enter") {
    if (!i) return outcome::Stay{};
    return outcome::OpenSession{sessions_[*i]->ID};
  }
  if (key.name == "esc") return outcome::BackToChat{};
  // Any other key moves the list, and its command rides back inside Stay.
  return outcome::Stay{list_.Update(key)};
}

void SessionList::SetSessions(std::vector<session::SessionPtr> sessions) {
  sessions_ = std::move(sessions);
  list_.SetRowCount(sessions_.size());
  const int64_t n = static_cast<int64_t>(sessions_.size());
  // Example: with the highlight on 4 and three sessions left, min(4, 2) selects 2. With none left,
  // min gives -1 and max brings it back to 0.
  list_.Select(std::max<int64_t>(std::min(list_.Selected(), n - 1), 0));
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
        s.Title.size() > 50 ? std::string(cutBytes(s.Title, 47)) + "..." : s.Title);
    std::string text = hl ? "▸ " : "  ";
    text += hl ? st.accent.Render(title) : st.dim.Render(title);
    text += "  " + st.dim.Render(platform::Sanitize(s.Agent));
    text += fmt::format("  {} msgs", s.Messages.size());
    text += "  " + st.dim.Render(timeAgo(s.UpdatedAt, m.clock()));
    out.push_back({std::move(text), row});
  }
  return out;
}

void SessionList::Follow(const Model& m) {
  lines_ = lines(m);
  followScreen(list_, m.height, lines_);
}

std::string SessionList::View(const Model& m) const {
  return drawScreen(list_, m.width, m.height, " Sessions ", "Enter: select | D: delete | Esc: back",
                    lines_);
}

}  // namespace nimbo::tui
