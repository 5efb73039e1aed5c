/*
 * Holds themes in a map from name to shared immutable theme and keeps the current theme as a name
 * only, so Current looks it up afresh on each call; NewRegistry fills the map by calling each
 * built-in constructor.
 */
#include "internal/theme/theme.h"

#include <utility>

namespace nimbo::theme {

void Registry::Register(Theme theme) {
  // The key is copied out first because the theme itself is moved into the shared value within the
  // same call.
  std::string name = theme.Name;
  themes_.insert_or_assign(std::move(name), std::make_shared<const Theme>(std::move(theme)));
}

Result<ThemePtr> Registry::Get(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = themes_.find(name);
  if (it == themes_.end()) return Failf("theme not found: {}", name);
  return it->second;
}

ThemePtr Registry::Current() const {
  auto t = Get(current_);
  return t ? *t : nullptr;
}

Status Registry::SetCurrent(std::string_view name) {
  auto t = Get(name);
  if (!t) return Fail(t.error());
  // Assigned only after Get succeeds, so an unknown name leaves the current name as it was.
  current_ = std::string(name);
  return Ok();
}

std::vector<std::string> Registry::List() const {
  std::vector<std::string> names;
  names.reserve(themes_.size());
  for (const auto& [name, _] : themes_) names.push_back(name);
  return names;
}

std::vector<std::string> Registry::ListByType(std::string_view type) const {
  std::vector<std::string> names;
  for (const auto& [name, t] : themes_) {
    if (t->Type == type) names.push_back(name);
  }
  return names;
}

void Registry::registerBuiltinThemes() {
  for (auto make : {CatppuccinMocha, Dracula, TokyoNight, Nord, Gruvbox, OneDark, Monokai,
                    SolarizedDark, MaterialDark, NightOwl, CatppuccinLatte, SolarizedLight,
                    GithubLight, MaterialLight, OneLight}) {
    Register(make());
  }
}

Registry NewRegistry() {
  Registry r;
  r.registerBuiltinThemes();
  return r;
}

}  // namespace nimbo::theme
