// The session list: a full screen of the stored sessions, newest first.
//
// Enter opens the highlighted session in the chat, "d" deletes it (no
// confirmation), Esc goes back to the chat.
//
// A value; called on the UI thread only.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/term/list.h"
#include "internal/platform/term/msg.h"
#include "internal/session/session.h"
#include "internal/tui/dialogs.h"

namespace nimbo::tui {

class Model;

class SessionList {
 public:
  explicit SessionList(std::vector<session::SessionPtr> sessions);

  Outcome Update(const Model& m, const term::KeyMsg& key);
  std::string View(const Model& m) const;
  void Follow(const Model& m);

  const std::vector<session::SessionPtr>& Sessions() const { return sessions_; }
  // The sessions listed anew (after a deletion); the highlight stays on
  // its position, or the last row.
  void SetSessions(std::vector<session::SessionPtr> sessions);
  const term::List& list() const { return list_; }

 private:
  std::vector<term::ListLine> lines(const Model& m) const;

  std::vector<session::SessionPtr> sessions_;
  term::List list_;
  std::vector<term::ListLine> lines_;  // built by Follow, drawn by View
};

}  // namespace nimbo::tui
