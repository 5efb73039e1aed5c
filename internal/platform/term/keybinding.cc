/*
 * Checks a key against a binding by exact name match; disabled bindings never match, and the Msg
 * overload matches only key messages.
 */
#include "internal/platform/term/keybinding.h"

#include <algorithm>

namespace nimbo::term {

bool Matches(const KeyMsg& key, const KeyBinding& binding) {
  return binding.enabled &&
         std::find(binding.keys.begin(), binding.keys.end(), key.name) != binding.keys.end();
}

bool Matches(const Msg& msg, const KeyBinding& binding) {
  const auto* key = msg.As<KeyMsg>();
  return key && Matches(*key, binding);
}

}  // namespace nimbo::term
