// The persistent command-line options as changes to loaded settings. Kept
// apart from the command tree so that code outside the executable (the
// server module) applies them the same way.
#pragma once

#include <string>

#include "internal/config/config.h"

namespace nimbo::config {

struct Overrides {
  std::string provider{};
  std::string model{};  // "provider/model" sets both (see ApplyOverrides)
  std::string agent{};
  bool verbose = false;
};

// --provider, then --model, then --agent as the default agent (the user's
// choice: no longer one a project's settings made), and --verbose when set. Empty values change
// nothing. A --model value "A/B" sets the provider to A and the model to B (which may hold more
// "/", or be empty) only when A is one of the twenty known provider names and
// --provider was not given; otherwise the whole value is the model.
void ApplyOverrides(const Overrides& o, Config& cfg);

}  // namespace nimbo::config
