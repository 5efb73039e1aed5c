// The persistent command-line options as changes to loaded settings. Kept
// apart from the command tree so that code outside the executable (the
// server module) applies them the same way.
#pragma once

#include <string>

#include "internal/config/config.h"

namespace nimbo::config {

struct Overrides {
  std::string provider{};
  std::string model{};  // "provider/model" sets both
  std::string agent{};
  bool verbose = false;
};

// --provider, then --model (a value holding "/" sets the provider from the
// part before the first "/" and the model from the rest, either may be
// empty), then --agent as the default agent, and --verbose when set. Empty
// values change nothing.
void ApplyOverrides(const Overrides& o, Config& cfg);

}  // namespace nimbo::config
