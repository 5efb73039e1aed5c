// `config show` and `config set`: the effective settings, and one key of
// the user's own settings file.
//
//   ConfigShow(std::cout);          // twelve keys as sorted, indented JSON
//   ConfigSet("theme", "light");    // rewrites ~/.config/nimbo/nimbo.json
//
// Writes go through Config::SaveConfig with only the changed key: the file
// keeps its own content, and nothing that other layers (environment
// variables, project settings) contributed to the loaded record is copied
// into it. Main thread only.
#pragma once

#include <iostream>
#include <ostream>
#include <string>

#include "internal/platform/error.h"

namespace nimbo::cli {

// nimbo.json in the user's settings directory (config::GetConfigDir).
std::string UserSettingsPath();

// Prints provider, model (the default model when none is set),
// default_agent, streaming, max_tokens, theme, session_dir, snapshot,
// compaction, username, available_providers and config_directories (null
// when Load found none), keys sorted, indented by two spaces. Fails with
// the load's error.
// Warnings of the load (a broken settings file among them) go to `err`.
Status ConfigShow(std::ostream& out, std::ostream& err = std::cerr);

// Sets one of provider, model, agent (= default_agent), default_agent,
// theme, username or small_model, matched exactly. Prints nothing. Errors:
// the load's, "unknown config key: <key>\nSupported keys: ...", the write's.
Status ConfigSet(const std::string& key, const std::string& value);

}  // namespace nimbo::cli
