// GitHub Copilot's login: the OAuth 2.0 device authorization grant
// (RFC 8628) against GitHub, and the token file that keeps its result.
//
//   CopilotLogin();             // asks for a device code, tells the user
//                               // where to enter it, polls, stores the token
//   auto token = getGitHubToken();   // what the Copilot client sends
//
// The token file is ~/.config/nimbo/copilot_oauth.json (HOME as the
// environment gives it); nothing moves it. It is written whole through a
// temporary file with mode 0600, so an older file with looser bits ends up
// 0600 too, in a directory created 0700 when missing. The token has no
// expiry and no refresh here: "created_at" is written and never read.
//
// The login blocks its thread until GitHub answers with a token, an error,
// or the device code's lifetime runs out. GitHub's address, the clock and
// the sleeper are options so tests can play GitHub and skip the waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"

namespace nimbo::provider {

inline constexpr std::string_view kGitHubBaseURL = "https://github.com";
// Nimbo's OAuth application; device-flow clients have no secret.
inline constexpr std::string_view kCopilotClientID = "Qx58pa3RvmKn0tyZcLeu";

struct CopilotLoginOptions {
  std::string github_url{kGitHubBaseURL};  // without a trailing "/"
  std::ostream* out = nullptr;              // nullptr: standard output
  // The clock (its steady time bounds the polling, its wall time dates the
  // token) and the sleeper between polls; null and empty mean the real ones.
  const platform::Clock* clock = nullptr;
  std::function<void(std::chrono::seconds)> sleep{};
  // Bounds each request to GitHub, from connecting to the last byte.
  std::chrono::milliseconds request_timeout{30000};
};

// Runs the device flow and stores the token. Errors: "failed to request
// device code: ...", "failed to parse device code response: ...",
// "authorization denied by user", "device code expired, please try again",
// "authentication error: <code>", "authentication timed out",
// "failed to save token: ...".
Status CopilotLogin();
Status CopilotLogin(const CopilotLoginOptions& opts);

// The content of the token file.
struct CopilotOAuthInfo {
  std::string AccessToken{};
  int64_t CreatedAt = 0;  // Unix seconds at saving
};

// ~/.config/nimbo/copilot_oauth.json; fails when HOME is unset or empty.
Result<std::string> copilotOAuthTokenPath();

// The stored token, or an error that tells the user to log in (the cause of
// a missing or broken file is not reported).
Result<std::string> getGitHubToken();
// The file's "access_token" as it is (possibly empty), or the first failing
// step's error: the home directory, reading, decoding.
Result<std::string> loadCopilotOAuthToken();
// "created_at" is `clock`'s time.
Status saveCopilotOAuthToken(const std::string& token,
                             const platform::Clock& clock = platform::SystemClock());

}  // namespace nimbo::provider
