// Key bindings of a dialog with buttons.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

struct DialogKeyMap {
  term::KeyBinding PrevButton;
  term::KeyBinding NextButton;
  term::KeyBinding Select;
  term::KeyBinding Cancel;
};

extern const DialogKeyMap DialogKeys;

}  // namespace nimbo::components
