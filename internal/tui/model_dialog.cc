/*
 * Lists the models of each provider that can be built and lets the user filter and pick one in a
 * framed box. buildModelList turns the configuration and the current model into sorted rows, and
 * the dialog mirrors those rows into a filterable list of ID, name and provider texts. Indices
 * from that list point back into rows_. Update turns keys into outcomes. Follow rebuilds the drawn
 * lines and must run before View, which only draws what Follow last built.
 */
#include "internal/tui/model_dialog.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include <fmt/core.h>

#include "internal/config/auth.h"
#include "internal/config/models.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/provider/provider.h"
#include "internal/tui/dialog_box.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

std::vector<ModelItem> buildModelList(const Model& m) {
  // The rows are built from a snapshot of the settings; without a Config, a default one is used.
  const config::Config cfg = m.Config ? m.Config->Copy() : config::Config();
  std::vector<ModelItem> rows;
  for (const std::string& name : config::ListAvailableProviders(cfg)) {
    std::unique_ptr<provider::Provider> p;
    // Providers that cannot be built add no rows.
    if (!providerBuildable(name, cfg, &p)) continue;
    const config::ModelInfo info = cfg.GetModelInfo(name);
    for (const std::string& id : p->Models()) {
      ModelItem item;
      item.ID = id;
      // Only the provider's default model, when its identifier matches, gets a display name from
      // the configuration; every other model shows its identifier.
      item.Name = (id == info.id && !info.name.empty()) ? info.name : id;
      item.Provider = name;
      // The model's own window where the table knows it, else the
      // provider's default model's.
      const int context = config::FactsOf(name, id).context_window;
      item.Context = context > 0 ? context : info.context_window;
      item.Selected = id == m.Model_ && name == m.Provider;
      rows.push_back(std::move(item));
    }
  }
  // The first key is false for the provider in use, so that provider sorts first. For example,
  // with gitlab in use, gitlab rows come before anthropic rows.
  std::sort(rows.begin(), rows.end(), [&](const ModelItem& a, const ModelItem& b) {
    return std::make_tuple(a.Provider != m.Provider, std::cref(a.Provider), std::cref(a.ID)) <
           std::make_tuple(b.Provider != m.Provider, std::cref(b.Provider), std::cref(b.ID));
  });
  return rows;
}

ModelDialog::ModelDialog(std::vector<ModelItem> rows) : rows_(std::move(rows)) {
  std::vector<std::vector<std::string>> texts;
  texts.reserve(rows_.size());
  // The column order is what the filter searches, and each position matches rows_, so list indices
  // index rows_.
  for (const ModelItem& r : rows_) texts.push_back({r.ID, r.Name, r.Provider});
  list_.SetRows(std::move(texts));
  list_.SetFilterable(true);
  list_.SetLimit(kShown);
}

std::vector<ModelItem> ModelDialog::Matching() const {
  std::vector<ModelItem> out;
  for (size_t i : list_.Matches()) out.push_back(rows_[i]);
  return out;
}

Outcome ModelDialog::Update(const Model&, const term::KeyMsg& key) {
  if (key.name == "esc") return outcome::Close{list_.Selected()};
  if (key.name == "enter") {
    const std::optional<size_t> i = list_.SelectedRow();
    // When no row is selected, as when nothing matches, Enter does nothing.
    if (!i) return outcome::Stay{};
    return outcome::Model{rows_[*i], list_.Selected()};
  }
  return outcome::Stay{list_.Update(key)};
}

std::vector<term::ListLine> ModelDialog::lines() const {
  const Styles& st = styles();
  std::vector<term::ListLine> out;
  const std::vector<size_t>& matches = list_.Matches();
  // The hint lines carry -1, so they are never selectable rows.
  if (matches.empty()) {
    out.push_back({st.dim.Render("  No models found."), -1});
    out.push_back({st.dim.Render("  Run `nimbo login` to connect a provider."), -1});
  }
  std::string heading;
  for (size_t pos = 0; pos < matches.size(); ++pos) {
    // With 25 matches, 20 rows are drawn, then "... and 5 more".
    if (pos == kShown) {
      out.push_back({"", -1});
      out.push_back({st.dim.Render(fmt::format("  ... and {} more", matches.size() - kShown)), -1});
      break;
    }
    const ModelItem& r = rows_[matches[pos]];
    // A heading is added each time the provider differs from that of the previous drawn row.
    if (r.Provider != heading) {
      heading = r.Provider;
      out.push_back(
          {st.accent.Render("  " + platform::ToUpper(platform::Sanitize(r.Provider))), -1});
    }
    // The row number is the position among the matches, the same index that list_.Selected() uses.
    const int64_t row = static_cast<int64_t>(pos);
    std::string text = leadIn(row == list_.Selected(), true, platform::Sanitize(r.ID));
    if (r.Selected) text += st.accent.Render(" ✓");
    // Integer division in thousands: 128000 shows "128k", and 1500 shows "1k".
    if (r.Context > 0) text += " " + st.dim.Render(fmt::format("{}k", r.Context / 1000));
    out.push_back({std::move(text), row});
  }
  return out;
}

namespace {

DialogFrame frame(const std::string& filter) {
  const Styles& st = styles();
  return {.title = "Select Model",
          .filter = filter.empty() ? st.dim.Render("  Type to search...")
                                   : "  🔍 " + platform::Sanitize(filter),
          .footer = {"  Enter: select  Type: filter  Esc: cancel"}};
}

}  // namespace

void ModelDialog::Follow(const Model& m) {
  // The lines are cached here because View is const and draws only lines_.
  lines_ = lines();
  followBox(list_, m.width, m.height, kModelMaxWidth, frame(list_.Filter()), lines_);
}

std::string ModelDialog::View(const Model& m) const {
  return drawBox(list_, m.width, m.height, kModelMaxWidth, frame(list_.Filter()), lines_);
}

}  // namespace nimbo::tui
