/*
 * Runs GitHub's device login and keeps its token in a file. CopilotLogin asks for a device code
 * and checks the reply. It prints where to enter the code, then polls the token endpoint on the
 * injected clock and sleeper until a token, a terminal error or the code's lifetime ends it. A
 * token is written by saveCopilotOAuthToken. loadCopilotOAuthToken reads the same path back, and
 * getGitHubToken turns any failure of it, or an empty token, into one error that tells the user to
 * log in.
 */
#include "internal/provider/copilot_login.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::provider {

namespace {

namespace path = platform::path;
using platform::Json;
using platform::JsonReader;
using platform::OrderedJson;

constexpr std::string_view kScope = "read:user";
constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Each "slow_down" answer adds this step to the wait, and the added time stays for all later
// polls: an interval of 5 gives waits of 6 s, then 11 s after one slow_down, then 16 s after a
// second.
constexpr std::chrono::seconds kSlowDownStep{5};
// How much of an unexpected reply body goes into an error text.
constexpr size_t kBodyExcerpt = 512;

// The device-code answer; interval and expires_in are taken as seconds by the poll loop.
struct DeviceCodeReply {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int64_t interval = 0;
  int64_t expires_in = 0;
};

// One poll's answer: either a token, or an OAuth error code such as "authorization_pending" in
// error.
struct TokenReply {
  std::string access_token;
  std::string token_type;
  std::string error;
};

platform::HttpRequest JsonPost(std::string url, const Json& body) {
  return platform::HttpRequest{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = platform::Marshal(body)};
}

// Unlike DecodeToken this reports why decoding failed: a body that is not JSON, a non-object
// (named by its kind), or a field the reader rejects.
Result<DeviceCodeReply> DecodeDeviceCode(std::string_view body) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  DeviceCodeReply r;
  JsonReader rd(*parsed, "DeviceCodeResponse");
  if (!rd.IsObject()) {
    return Failf("json: cannot unmarshal {} into a DeviceCodeResponse",
                 platform::JsonKind(*parsed));
  }
  rd.Str("device_code", r.device_code);
  rd.Str("user_code", r.user_code);
  rd.Str("verification_uri", r.verification_uri);
  rd.Int("interval", r.interval);
  rd.Int("expires_in", r.expires_in);
  if (auto st = rd.Status(); !st) return Fail(st.error());
  return r;
}

// Every decoding failure becomes nullopt, which the poll loop treats as "ask again" rather than as
// an error.
std::optional<TokenReply> DecodeToken(std::string_view body) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  TokenReply r;
  JsonReader rd(*parsed, "TokenResponse");
  rd.Str("access_token", r.access_token);
  rd.Str("token_type", r.token_type);
  rd.Str("error", r.error);
  if (!rd.ok()) return std::nullopt;
  return r;
}

// What an OAuth error reply says: its "error" code and description, else
// the start of the body.
std::string OAuthErrorDetail(std::string_view body) {
  if (auto parsed = platform::ParseJSON(body); parsed && parsed->is_object()) {
    std::string code, description;
    JsonReader rd(*parsed, "ErrorResponse");
    rd.Str("error", code);
    rd.Str("error_description", description);
    if (rd.ok() && !code.empty()) {
      // For example, {"error":"unsupported_grant","error_description":"bad"} gives
      // "unsupported_grant (bad)"; a code without a description gives the code alone.
      return description.empty() ? code : fmt::format("{} ({})", code, description);
    }
  }
  std::string_view text = platform::TrimSpace(body);
  // The cut at 512 bytes may split a multi-byte character, so the excerpt goes through ToValidUTF8
  // before it reaches an error text.
  if (text.size() > kBodyExcerpt) text = text.substr(0, kBodyExcerpt);
  return platform::ToValidUTF8(text);
}

// GitHub answers a refused device-code request (unknown client, device flow
// disabled for the application) with an error object instead of a code;
// going on would show an empty code and poll until the deadline.
Status CheckDeviceCodeReply(const platform::HttpResponse& resp, const DeviceCodeReply& reply) {
  // Any status outside 2xx fails here, even when the body decoded into a device code.
  if (resp.status_code < 200 || resp.status_code > 299) {
    std::string detail = OAuthErrorDetail(resp.body);
    return FailWrap("failed to request device code",
                    detail.empty() ? Errorf("GitHub answered {}", resp.status)
                                   : Errorf("GitHub answered {}: {}", resp.status, detail));
  }
  // A 2xx answer without a device code is still a failure.
  if (reply.device_code.empty()) {
    std::string detail = OAuthErrorDetail(resp.body);
    return FailWrap(
        "failed to request device code",
        Errorf("GitHub sent no device code: {}", detail.empty() ? "empty reply" : detail));
  }
  return Ok();
}

void PrintInstructions(std::ostream& out, const DeviceCodeReply& reply) {
  const std::string rule = platform::Repeat("─", 46);
  out << "\n\33[1;36m╭" << rule << "╮\33[0m\n"
      << "\33[1;36m│      GitHub Copilot Authentication           │\33[0m\n"
      << "\33[1;36m╰" << rule << "╯\33[0m\n\n"
      << "  1. Open: \33[4m" << reply.verification_uri << "\33[0m\n"
      << "  2. Enter code: \33[1;33m" << reply.user_code << "\33[0m\n\n"
      << "  Waiting for authorization...\n";
  out.flush();
}

std::string HomeFromEnv() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

}  // namespace

Status CopilotLogin() { return CopilotLogin(CopilotLoginOptions{}); }

Status CopilotLogin(const CopilotLoginOptions& opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  const platform::Clock& clock = opts.clock != nullptr ? *opts.clock : platform::SystemClock();
  auto now = [&] { return clock.Steady(); };
  auto sleep = [&](std::chrono::seconds d) {
    if (opts.sleep) {
      opts.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  // One client serves the code request and every poll, each request bounded by request_timeout.
  const platform::HttpClient http(platform::HttpClientOptions{.timeout = opts.request_timeout});
  // Only the per-request time-out bounds these exchanges; the user ends a
  // login with ctrl+c.
  const Context ctx = Context::Background();

  auto resp = http.Do(ctx, JsonPost(opts.github_url + "/login/device/code",
                                    Json{{"client_id", kCopilotClientID}, {"scope", kScope}}));
  if (!resp) return FailWrap("failed to request device code", resp.error());
  auto device = DecodeDeviceCode(resp->body);
  if (!device) {
    // An error status says more than the parse failure of its body would.
    if (resp->status_code < 200 || resp->status_code > 299) {
      // An empty reply is passed only so that the status branch fires; the detail still comes from
      // the response body.
      return CheckDeviceCodeReply(*resp, DeviceCodeReply{});
    }
    return FailWrap("failed to parse device code response", device.error());
  }
  if (auto st = CheckDeviceCodeReply(*resp, *device); !st) return st;

  PrintInstructions(out, *device);

  // For example, expires_in 900 ends the polling 900 s of steady time after the instructions are
  // printed.
  const auto deadline = now() + std::chrono::seconds(device->expires_in);
  // One second is added over GitHub's interval, and the wait comes before each poll, the first
  // included: interval 5 means the first poll goes out after 6 s.
  auto wait = std::chrono::seconds(device->interval) + std::chrono::seconds(1);
  const Json poll_body{{"client_id", kCopilotClientID},
                       {"device_code", device->device_code},
                       {"grant_type", kDeviceGrantType}};
  // The deadline is tested before the sleep, so the last poll can go out up to one wait after it.
  while (now() < deadline) {
    sleep(wait);
    auto poll = http.Do(ctx, JsonPost(opts.github_url + "/login/oauth/access_token", poll_body));
    // A failed request or an undecodable answer costs one round and does not end the login.
    if (!poll) continue;
    auto token = DecodeToken(poll->body);
    if (!token) continue;
    const std::string& err = token->error;
    if (err.empty()) {
      // An answer with neither an error nor a token is polled again.
      if (token->access_token.empty()) continue;
      if (auto st = saveCopilotOAuthToken(token->access_token, clock); !st) {
        return FailWrap("failed to save token", st.error());
      }
      out << "\n  \33[1;32m✓ GitHub Copilot authenticated successfully!\33[0m\n\n";
      out.flush();
      return Ok();
    }
    // The user has not entered the code yet.
    if (err == "authorization_pending") continue;
    if (err == "slow_down") {
      wait += kSlowDownStep;
      continue;
    }
    if (err == "access_denied") return Fail("authorization denied by user");
    if (err == "expired_token") return Fail("device code expired, please try again");
    // Any other code, such as an unknown one, ends the login with the code in the message.
    return Failf("authentication error: {}", err);
  }
  return Fail("authentication timed out");
}

Result<std::string> copilotOAuthTokenPath() {
  const std::string home = HomeFromEnv();
  // HomeFromEnv gives "" both when HOME is unset and when it is empty, so both fail here.
  if (home.empty()) return Fail("cannot find the home directory: $HOME is not set");
  return path::Join({home, ".config", "nimbo", "copilot_oauth.json"});
}

Result<std::string> getGitHubToken() {
  auto token = loadCopilotOAuthToken();
  // The cause of the load failure is dropped; an empty access_token counts as no token.
  if (!token || token->empty()) {
    return Fail(
        "no Copilot OAuth token found. Run 'nimbo auth copilot' to authenticate with GitHub "
        "Copilot");
  }
  return token;
}

Result<std::string> loadCopilotOAuthToken() {
  auto p = copilotOAuthTokenPath();
  if (!p) return Fail(p.error());
  auto text = platform::ReadFile(*p);
  if (!text) return Fail(text.error());
  auto parsed = platform::ParseJSON(*text);
  if (!parsed) return Fail(parsed.error());
  CopilotOAuthInfo info;
  JsonReader rd(*parsed, "copilotOAuthInfo");
  // A file holding valid JSON that is not an object, such as an array, fails with its kind named.
  if (!rd.IsObject()) {
    return Failf("json: cannot unmarshal {} into a copilotOAuthInfo", platform::JsonKind(*parsed));
  }
  rd.Str("access_token", info.AccessToken);
  rd.Int("created_at", info.CreatedAt);
  if (auto st = rd.Status(); !st) return Fail(st.error());
  // created_at is decoded with the token, but only the token is returned.
  return info.AccessToken;
}

Status saveCopilotOAuthToken(const std::string& token, const platform::Clock& clock) {
  auto p = copilotOAuthTokenPath();
  if (!p) return Fail(p.error());
  // A missing directory is created with mode 0700; an existing one keeps its mode.
  if (auto st = platform::MkdirAll(path::Dir(*p), 0700); !st) return st;
  const CopilotOAuthInfo info{.AccessToken = token, .CreatedAt = clock.Now().Unix()};
  OrderedJson j = OrderedJson::object();
  j["access_token"] = info.AccessToken;
  j["created_at"] = info.CreatedAt;
  // A fresh file renamed into place: 0600 whatever an older file had, and
  // never a half-written token.
  return platform::WriteFileAtomic(*p, platform::MarshalIndent(j), 0600);
}

}  // namespace nimbo::provider
