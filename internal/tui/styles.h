// The fixed text styles of the interface, and small display helpers.
//
// The styles are the colours of "catppuccin-mocha" written as fixed values:
// they do not follow the theme chosen in the settings. They are built once,
// on first use, and only read afterwards; drawing code changes copies.
//
//   out += styles().dim.Render("· hint");
//   std::string m = shortModel(id);
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/style/style.h"

namespace nimbo::tui {

struct Styles {
  style::Style title;
  style::Style user;
  style::Style assistant;
  style::Style tool;
  style::Style error;
  style::Style success;
  style::Style dim;
  style::Style accent;
  style::Style selected;
  style::Style item;
  style::Style dialogTitle;
  style::Style dialog;
  style::Style agentBadge;
  style::Style modelBadge;
  style::Style providerBadge;
  style::Style key;
  style::Style desc;
  style::Style userBlock;
  style::Style assistantBlock;
  style::Style reasoningBlock;
};

// Thread-safe; the first call builds them.
const Styles& styles();

// The bold #CBA6F7 title of the starting line and of the welcome text.
style::Style headlineStyle();

// A model identifier of more than 30 bytes: its first 27 bytes (backed off
// to a character boundary) and "...".
std::string shortModel(std::string_view id);

// The first `n` bytes of `s`, never half a character (platform::CutClusters).
std::string_view cutBytes(std::string_view s, size_t n);

}  // namespace nimbo::tui
