// The agent dialog: the four fixed agent names, each with its built-in
// description where there is one.
//
// A value; called on the UI thread only.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/term/list.h"
#include "internal/platform/term/msg.h"
#include "internal/tui/dialogs.h"

namespace nimbo::tui {

class Model;

class AgentDialog {
 public:
  // Opens on `selected`, the position of the current agent.
  explicit AgentDialog(int64_t selected);

  Outcome Update(const Model& m, const term::KeyMsg& key);
  std::string View(const Model& m) const;
  void Follow(const Model& m);

  const term::List& list() const { return list_; }

 private:
  std::vector<term::ListLine> lines(const Model& m) const;

  term::List list_;
  std::vector<term::ListLine> lines_;  // built by Follow, drawn by View
};

}  // namespace nimbo::tui
