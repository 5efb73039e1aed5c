// The provider dialog: the twenty providers, the connected ones drawn first.
//
// The highlight moves through the rows in the table's order, whatever order
// they are drawn in, so it can jump between the two groups. Enter chooses
// the provider (and its default model), Esc goes back.
//
//   ProviderDialog d(buildProviderList(model));
//   Outcome o = d.Update(model, key);   // the model applies it
//
// A value; called on the UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/term/list.h"
#include "internal/platform/term/msg.h"
#include "internal/tui/dialogs.h"

namespace nimbo::config {
struct Config;
}
namespace nimbo::provider {
class Provider;
}

namespace nimbo::tui {

class Model;

class ProviderDialog {
 public:
  explicit ProviderDialog(std::vector<ProviderInfo> rows);

  Outcome Update(const Model& m, const term::KeyMsg& key);
  // Drawn from the lines the last Follow built.
  std::string View(const Model& m) const;
  // Builds the lines for the model as it is, sizes the window for its
  // screen and moves it to the highlight: after every change.
  void Follow(const Model& m);

  const std::vector<ProviderInfo>& Rows() const { return rows_; }
  const term::List& list() const { return list_; }

 private:
  std::vector<term::ListLine> lines(const Model& m) const;

  std::vector<ProviderInfo> rows_;
  term::List list_;
  std::vector<term::ListLine> lines_;
};

// The provider table with each row's Connected flag: set when the provider
// can be built from its key.
std::vector<ProviderInfo> buildProviderList(const Model& m);

// Whether the provider can be built from its key, as the start-up check and
// the engine build would build it; a lookup failure passes an empty key on.
// The key lookup may run the GitHub client for up to 2 seconds.
bool providerBuildable(const std::string& name, const config::Config& cfg,
                       std::unique_ptr<provider::Provider>* out = nullptr);

}  // namespace nimbo::tui
