// Key bindings of a table.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

// One binding per table action. TableKeys in table.cc fills in every field.
struct TableKeyMap {
  term::KeyBinding Up;
  term::KeyBinding Down;
  term::KeyBinding ScrollLeft;
  term::KeyBinding ScrollRight;
  term::KeyBinding Select;
  term::KeyBinding Sort;
  term::KeyBinding Cancel;
};

extern const TableKeyMap TableKeys;

}  // namespace nimbo::components
