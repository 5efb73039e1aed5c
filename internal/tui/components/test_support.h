// Shared by the components' tests: a colour profile and the highlighter
// module set up once, and helpers to look at styled output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/ansi.h"
#include "internal/platform/highlight/highlight.h"
#include "internal/platform/markdown/markdown.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::components::testing {

// Colours are checked in their 24-bit form; stdout is not a terminal under
// ctest, so the profile is set rather than detected.
inline void UseColours() {
  style::SetProfile(style::Profile::kTrueColor);
#ifdef NIMBO_HIGHLIGHT_MODULE
  static const bool once = [] {
    highlight::SetModuleFile(NIMBO_HIGHLIGHT_MODULE);
    return true;
  }();
  (void)once;
#endif
}

// The SGR parameters of a 24-bit foreground colour "#RRGGBB".
inline std::string Fg(std::string_view hex) {
  return style::Color(hex).Sgr(false, style::Profile::kTrueColor);
}
inline std::string Bg(std::string_view hex) {
  return style::Color(hex).Sgr(true, style::Profile::kTrueColor);
}

inline std::vector<std::string> PlainLines(std::string_view s) {
  return platform::Split(platform::StripAnsi(s), "\n");
}

}  // namespace nimbo::components::testing
