// Key bindings of tabs.
#pragma once

#include "internal/platform/term/keybinding.h"

namespace nimbo::components {

// Bindings for stepping between tabs, jumping straight to tabs one to nine, and closing or opening
// a tab. TabsKeys in tabs.cc fills in every field.
struct TabsKeyMap {
  term::KeyBinding NextTab;
  term::KeyBinding PrevTab;
  term::KeyBinding Tab1;
  term::KeyBinding Tab2;
  term::KeyBinding Tab3;
  term::KeyBinding Tab4;
  term::KeyBinding Tab5;
  term::KeyBinding Tab6;
  term::KeyBinding Tab7;
  term::KeyBinding Tab8;
  term::KeyBinding Tab9;
  term::KeyBinding CloseTab;
  term::KeyBinding NewTab;
};

extern const TabsKeyMap TabsKeys;

}  // namespace nimbo::components
