// Key bindings of a tree.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

struct TreeKeyMap {
  term::KeyBinding Up;
  term::KeyBinding Down;
  term::KeyBinding Select;
  term::KeyBinding Collapse;
  term::KeyBinding Expand;
  term::KeyBinding Cancel;
};

extern const TreeKeyMap TreeKeys;

}  // namespace nimbo::components
