// `debug config`, `debug paths` and `debug env`: how this installation is
// set up, in a form safe to paste into a bug report (see mask.h).
//
//   DebugConfig(std::cout);   // the whole settings record, secrets masked
//   DebugPaths(std::cout);    // settings, data, cache, sessions, ...
//   DebugEnv(std::cout);      // the variables Nimbo reads, secrets masked
//
// Paths and the environment are read as they are at the call; neither
// loads the settings. Main thread only.
#pragma once

#include <iostream>
#include <ostream>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace nimbo::cli {

// The variables `debug env` reports, in its order: those of the provider
// table (config::ProviderVariables), then the NIMBO_ ones.
const std::vector<std::string_view>& debugEnvVars();

// The loaded record's JSON form, indented by two spaces, masked by
// MaskSecrets. Fails with the load's error.
// Warnings of the load (a broken settings file among them) go to `err`.
Status DebugConfig(std::ostream& out, std::ostream& err = std::cerr);

// "Paths:" and the config, data, cache, sessions, credentials and project
// paths; then the project's .nimbo when it exists.
void DebugPaths(std::ostream& out);

// "Environment variables:" and one line per set, non-empty variable of
// debugEnvVars. Secret names are masked, addresses lose their user part and
// query, and NIMBO_CONFIG_CONTENT (a whole settings file) shows only its
// size.
void DebugEnv(std::ostream& out);

}  // namespace nimbo::cli
