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

// One row of the `auth list` table.
struct CredentialSource {
  std::string_view provider;
  std::string_view env_var;
  std::string config::Credentials::*stored = nullptr;  // null: no stored key
};

// The 19 rows in their printing order. The Cloudflare row is "cloudflare",
// so only a provider_config entry of that name counts as its settings key.
const std::vector<CredentialSource>& credentialSources();

// Prints the header, a rule of 50 "-" and one "active" line per provider
// whose key comes from "env", "credentials", "config" or, for copilot,
// "gh-cli" (`gh auth token`, given 2 seconds). Broken settings only drop
// the "config" source. Error: "failed to load credentials: <cause>".
// Warnings of the settings load (a broken file among them) go to `err`.
Status AuthList(std::ostream& out, std::ostream& err = std::cerr);

}  // namespace nimbo::cli
