/*
 * Builds the provider dialog's rows and drives the dialog. buildProviderList marks a row connected
 * when its provider can be built from a copied config. The dialog draws connected rows first, then
 * the rest, each group under a header. Every drawn row carries its index in the table, so Enter
 * and the highlight refer to table positions. Follow rebuilds and caches the lines, and View only
 * draws that cache, so Follow must run after each change and before View.
 */
#include "internal/tui/provider_dialog.h"

#include <set>

#include "internal/config/auth.h"
#include "internal/platform/sanitize.h"
#include "internal/provider/provider.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

namespace {

const DialogFrame& frame() {
  static const DialogFrame f{.title = "Select Provider",
                             .footer = {"  Enter: select  Esc: cancel"}};
  return f;
}

}  // namespace

// When `out` is null, the provider is built only to test it and then dropped; `out` is set only
// when the build succeeds.
bool providerBuildable(const std::string& name, const config::Config& cfg,
                       std::unique_ptr<provider::Provider>* out) {
  Result<std::string> key = config::GetAPIKeyWithFallback(name, cfg);
  auto p = provider::CreateProvider(name, key ? *key : std::string(), cfg);
  // A failed key lookup was already turned into an empty key above, so only a failed build gives
  // false here.
  if (!p) return false;
  if (out) *out = std::move(*p);
  return true;
}

std::vector<ProviderInfo> buildProviderList(const Model& m) {
  // A copy: the lookups may take seconds and must hold no lock meanwhile.
  const config::Config cfg = m.Config ? m.Config->Copy() : config::Config();
  std::set<std::string> connected;
  // A key alone does not make a provider usable (Copilot also needs its
  // device login): a row is connected when the provider can be built.
  for (const std::string& name : config::ListAvailableProviders(cfg)) {
    if (providerBuildable(name, cfg)) connected.insert(name);
  }
  std::vector<ProviderInfo> rows = providerTable();
  // Rows whose names ListAvailableProviders does not return are left unconnected.
  for (ProviderInfo& row : rows) row.Connected = connected.contains(row.Name);
  return rows;
}

ProviderDialog::ProviderDialog(std::vector<ProviderInfo> rows) : rows_(std::move(rows)) {
  list_.SetRowCount(rows_.size());
}

Outcome ProviderDialog::Update(const Model&, const term::KeyMsg& key) {
  // Esc and Enter both hand the current highlight back with their outcome.
  if (key.name == "esc") return outcome::Close{list_.Selected()};
  if (key.name == "enter") {
    const std::optional<size_t> i = list_.SelectedRow();
    // When the highlight names no row, Enter leaves the dialog open.
    if (!i) return outcome::Stay{};
    return outcome::Provider{rows_[*i], list_.Selected()};
  }
  // Any other key goes to the list, which moves the highlight.
  return outcome::Stay{list_.Update(key)};
}

std::vector<term::ListLine> ProviderDialog::lines(const Model& m) const {
  const Styles& st = styles();
  std::vector<term::ListLine> out;
  // Each line carries the row's index in the table: the highlight follows
  // the table's order, not the drawn one.
  auto row = [&](size_t i) {
    const ProviderInfo& p = rows_[i];
    std::string text = leadIn(static_cast<int64_t>(i) == list_.Selected(), false,
                              platform::Sanitize(p.DisplayName));
    text += p.Connected ? st.success.Render(" ●") : st.dim.Render(" ○");
    if (p.Name == m.Provider) text += st.accent.Render(" ✓");
    text += "  " + st.dim.Render(platform::Sanitize(p.Description));
    out.push_back({std::move(text), static_cast<int64_t>(i)});
  };
  bool anyConnected = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].Connected) continue;
    if (!anyConnected) {
      // Header and blank lines carry -1, so they match no row index.
      out.push_back({st.accent.Render("  Connected"), -1});
      out.push_back({"", -1});
    }
    anyConnected = true;
    row(i);
  }
  bool anyOther = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].Connected) continue;
    if (!anyOther) {
      // The blank line between the groups appears only when the connected group was drawn.
      if (anyConnected) out.push_back({"", -1});
      out.push_back({st.dim.Render("  Available (run `nimbo login`)"), -1});
      out.push_back({"", -1});
    }
    anyOther = true;
    row(i);
  }
  return out;
}

void ProviderDialog::Follow(const Model& m) {
  lines_ = lines(m);
  // The lines are cached here so that View, which is const, can draw them without rebuilding.
  followBox(list_, m.width, m.height, kProviderMaxWidth, frame(), lines_);
}

std::string ProviderDialog::View(const Model& m) const {
  return drawBox(list_, m.width, m.height, kProviderMaxWidth, frame(), lines_);
}

}  // namespace nimbo::tui
