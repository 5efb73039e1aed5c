// Key bindings: a set of key names with a help text.
//
//   KeyBinding up{.keys = {"up", "k"}, .help_key = "↑/k", .help_desc = "up"};
//   if (Matches(key, up)) ...
#pragma once

#include <string>
#include <vector>

#include "internal/platform/term/msg.h"

namespace nimbo::term {

struct KeyBinding {
  std::vector<std::string> keys;  // any of them triggers the binding
  std::string help_key;           // the key text of a help line
  std::string help_desc;          // the description of a help line
  bool enabled = true;
};

// True when `binding` is enabled and one of its keys is `key`'s name.
bool Matches(const KeyMsg& key, const KeyBinding& binding);
bool Matches(const Msg& msg, const KeyBinding& binding);

}  // namespace nimbo::term
