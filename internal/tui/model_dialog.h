// The model dialog: the models of every provider that can be built, the
// provider in use first, under a heading per provider, filtered by what is
// typed.
//
// At most 20 rows are drawn, then "... and %d more"; the highlight stops at
// the last drawn row, so Enter never chooses a model the user did not see.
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

class ModelDialog {
 public:
  // Rows drawn at most.
  static constexpr size_t kShown = 20;

  explicit ModelDialog(std::vector<ModelItem> rows);

  Outcome Update(const Model& m, const term::KeyMsg& key);
  std::string View(const Model& m) const;
  void Follow(const Model& m);

  const std::vector<ModelItem>& Rows() const { return rows_; }
  // The rows that pass the filter, in order.
  std::vector<ModelItem> Matching() const;
  const term::List& list() const { return list_; }

 private:
  std::vector<term::ListLine> lines() const;

  std::vector<ModelItem> rows_;
  term::List list_;
  std::vector<term::ListLine> lines_;  // built by Follow, drawn by View
};

// The rows of every provider that can be built, sorted: the provider in
// use first, then by provider name and identifier.
std::vector<ModelItem> buildModelList(const Model& m);

}  // namespace nimbo::tui
