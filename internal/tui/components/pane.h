// Key bindings of split panes.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

// Holds one binding per pane action, read by name. The only instance is the shared PaneKeys.
struct PaneKeyMap {
  term::KeyBinding NextPane;
  term::KeyBinding PrevPane;
  term::KeyBinding ResizeLeft;
  term::KeyBinding ResizeRight;
  term::KeyBinding ResizeUp;
  term::KeyBinding ResizeDown;
};

extern const PaneKeyMap PaneKeys;

}  // namespace nimbo::components
