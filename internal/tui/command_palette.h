// The command palette: the thirteen commands under their categories,
// filtered by what is typed; Enter runs the highlighted one.
//
// Letters (j and k too) go to the filter; the arrow keys move.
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

class CommandPalette {
 public:
  explicit CommandPalette(std::vector<Command> rows);

  Outcome Update(const Model& m, const term::KeyMsg& key);
  std::string View(const Model& m) const;
  void Follow(const Model& m);

  // The rows that pass the filter, in order.
  std::vector<Command> Matching() const;
  const term::List& list() const { return list_; }

 private:
  std::vector<term::ListLine> lines() const;

  std::vector<Command> rows_;
  term::List list_;
  std::vector<term::ListLine> lines_;  // built by Follow, drawn by View
};

}  // namespace nimbo::tui
