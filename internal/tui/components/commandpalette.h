// Key bindings of the command palette.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

struct CommandPaletteKeyMap {
  term::KeyBinding Up;
  term::KeyBinding Down;
  term::KeyBinding Select;
  term::KeyBinding Cancel;
};

extern const CommandPaletteKeyMap CommandPaletteKeys;

}  // namespace nimbo::components
