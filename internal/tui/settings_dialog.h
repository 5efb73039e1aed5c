// The settings dialog: eight rows read afresh for every key and change.
//
// Enter on Provider, Model or Agent opens that dialog, which returns here;
// Enter on Theme or Streaming toggles the setting in memory; Esc goes back
// to the chat screen.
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

class SettingsDialog {
 public:
  // Opens on `selected`: 0, or the last position of the dialog it comes
  // back from (which may lie past its rows and then highlights none).
  explicit SettingsDialog(int64_t selected = 0);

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
