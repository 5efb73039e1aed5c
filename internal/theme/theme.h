// Colour themes of the terminal interface and the registry that holds them.
//
// A theme names a colour set together with the highlighting style and the
// Markdown style the interface builds its renderers from. The registry comes
// filled with the fifteen built-in themes; "catppuccin-mocha" is current until
// SetCurrent names another.
//
//   theme::Registry themes = theme::NewRegistry();
//   if (auto st = themes.SetCurrent(cfg.theme); !st) ShowStatus(st.error().What());
//   auto md = components::NewMarkdownRenderer(80, themes.Current()->MarkdownTheme);
//
// Called on the UI thread only; the registry has no lock.
//
// Adding a built-in theme: write its constructor in builtin.cc, declare it
// below, and register it in Registry::registerBuiltinThemes (theme.cc).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace nimbo::theme {

// Colours are "#" and six upper-case hexadecimal digits.
struct Theme {
  std::string Name;  // registry key, case-sensitive
  std::string Description;
  std::string Author;  // the colour scheme's project or origin
  std::string Type;    // "dark" or "light"

  std::string Primary;
  std::string Secondary;
  std::string Accent;
  std::string Success;
  std::string Warning;
  std::string Error;
  std::string Info;
  std::string Text;
  std::string TextMuted;
  std::string TextDim;
  std::string TextBright;
  std::string Background;
  std::string Surface;
  std::string Border;
  std::string BorderHighlight;
  std::string User;
  std::string Assistant;
  std::string System;
  std::string Tool;

  std::string SyntaxTheme;    // style name for components::NewSyntaxHighlighter
  std::string MarkdownTheme;  // style name for components::NewMarkdownRenderer

  bool operator==(const Theme&) const = default;
};

// Themes are handed out by shared reference and never change once registered.
using ThemePtr = std::shared_ptr<const Theme>;

inline constexpr const char* kDefaultTheme = "catppuccin-mocha";

class Registry {
 public:
  // Stores the theme under its Name, replacing a theme of that name.
  void Register(Theme theme);
  // Error "theme not found: <name>" when no theme has exactly that name.
  Result<ThemePtr> Get(std::string_view name) const;
  // The theme of the current name; nullptr if that name is not registered.
  ThemePtr Current() const;
  const std::string& CurrentName() const { return current_; }
  // Makes `name` current; an unknown name fails as Get does and changes nothing.
  Status SetCurrent(std::string_view name);
  // Every registered name once, sorted (callers must not rely on the order).
  std::vector<std::string> List() const;
  // Names of the themes whose Type equals `type` byte for byte.
  std::vector<std::string> ListByType(std::string_view type) const;

 private:
  friend Registry NewRegistry();
  void registerBuiltinThemes();

  std::map<std::string, ThemePtr, std::less<>> themes_;
  std::string current_ = kDefaultTheme;
};

// A registry holding the built-in themes, with "catppuccin-mocha" current.
Registry NewRegistry();

// The built-in themes, in registration order.
Theme CatppuccinMocha();
Theme Dracula();
Theme TokyoNight();
Theme Nord();
Theme Gruvbox();
Theme OneDark();
Theme Monokai();
Theme SolarizedDark();
Theme MaterialDark();
Theme NightOwl();
Theme CatppuccinLatte();
Theme SolarizedLight();
Theme GithubLight();
Theme MaterialLight();
Theme OneLight();

}  // namespace nimbo::theme
