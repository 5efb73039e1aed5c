// `auth list`: which providers have a key, and where it was found.
//
//   AuthList(std::cout);
//
// The login menu, the logout and the Copilot device login are the config
// and provider modules' own (Login, Logout, CopilotLogin); the command tree
// calls them directly. Main thread only.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/auth.h"
#include "internal/platform/error.h"

namespace nimbo::cli {

// Prints the header, a rule of 50 "-" and one "active" line per provider
// of the key lookup (config::ProviderEnvVars) whose key comes from "env"
// (any of its variables), "credentials" or "config"; copilot's only from
// "copilot-login" (the device-code login), as the lookup has it. Broken
// settings only drop the "config" source. Error: "failed to load credentials: <cause>".
// Warnings of the settings load (a broken file among them) go to `err`.
Status AuthList(std::ostream& out, std::ostream& err = std::cerr);

}  // namespace nimbo::cli
