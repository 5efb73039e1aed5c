// Key bindings of a selectable list.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

struct ListKeyMap {
  term::KeyBinding Up;
  term::KeyBinding Down;
  term::KeyBinding Select;
  term::KeyBinding Toggle;
  term::KeyBinding Cancel;
};

extern const ListKeyMap ListKeys;

}  // namespace nimbo::components
