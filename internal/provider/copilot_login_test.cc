/*
 * Drives the Copilot device login against a scripted server standing in for GitHub, with HOME
 * pointed at a temporary directory and a fake clock that moves only through the injected sleep.
 * Each test queues replies and runs CopilotLogin. It then checks the poll times recorded by the
 * sleep hook, the requests the server saw, the text printed to the output stream and the token
 * file written under HOME. The last tests call the token save and load functions directly to check
 * the file's mode, its layout and the error for a missing or unusable file. The fixture's
 * constructor wires every option, so no login can run before it.
 */
#include "internal/provider/copilot_login.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::provider {
namespace {

using namespace std::chrono_literals;
using nimbo::testing::FakeClock;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using nimbo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Returns the permission bits of a path, masked with 07777 so the file-type bits of st_mode drop
// out; a failed stat is reported as a test failure and the zeroed struct then gives 0.
mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Builds a device-code reply with the given poll interval and lifetime in seconds; its device
// code, user code and verification address are fixed, and the tests below match against them.
std::string DeviceReply(int interval, int expires_in) {
  return fmt::format(
      R"({{"device_code":"dc-123","user_code":"WDJB-MJHT",)"
      R"("verification_uri":"https://github.com/login/device","interval":{},"expires_in":{}}})",
      interval, expires_in);
}
// An OAuth error object whose error field is the given code, the form in which the token endpoint
// reports pending, slow-down and final outcomes alike.
std::string OAuthError(std::string_view code) {
  return fmt::format(R"({{"error":"{}","error_description":"described"}})", code);
}
// A successful token reply; only its access token is expected to end up in the saved file.
const std::string kToken =
    R"({"access_token":"gho_abc","token_type":"bearer","scope":"read:user"})";

// GitHub played by the scripted server, a private HOME, and a clock that
// only moves when the login sleeps.
class CopilotLoginTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp_ exists before home_ takes its path. The sleep
  // hook is the only thing that advances clock_, and it records each wake-up in whole seconds
  // since start_, so polls_at_ holds the moment of every token poll.
  CopilotLoginTest() : home_("HOME", tmp_.path().c_str()) {
    opts_.github_url = srv_.URL();
    opts_.out = &out_;
    opts_.clock = &clock_;
    opts_.sleep = [this](std::chrono::seconds d) {
      clock_.Advance(d);
      polls_at_.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - start_).count());
    };
  }

  // The path where the login writes its token, inside the private HOME.
  std::string TokenPath() const { return tmp_.Join(".config/nimbo/copilot_oauth.json"); }

  TempDir tmp_;
  ScopedEnv home_;
  ScriptedServer srv_;
  std::ostringstream out_;
  CopilotLoginOptions opts_;
  FakeClock clock_;
  // Taken when the fixture is built; tests that run several logins reset it so each login's poll
  // times count from zero.
  std::chrono::steady_clock::time_point start_ = clock_.Steady();
  std::vector<int64_t> polls_at_;  // seconds after the instructions
};

// With interval 5 each wait is 5+1 = 6 s, so the first poll is at 6 and the pending reply leads to
// 12. slow_down lengthens the wait by 5 to 11, so the next poll lands at 23. The wait stays 11,
// giving 34 for the poll that gets the token.
TEST_F(CopilotLoginTest, PollsWithIntervalPlusOneAndSlowsDownByFive) {
  srv_.EnqueueBody(DeviceReply(5, 900));
  srv_.EnqueueBody(OAuthError("authorization_pending"));
  srv_.EnqueueBody(OAuthError("slow_down"));
  srv_.EnqueueBody(OAuthError("authorization_pending"));
  srv_.EnqueueBody(kToken);

  ASSERT_TRUE(CopilotLogin(opts_));
  EXPECT_THAT(polls_at_, ElementsAre(6, 12, 23, 34));

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/login/device/code");
  // The first request asks for a device code, sending the client id and the read:user scope as a
  // JSON body.
  EXPECT_EQ(*platform::ParseJSON(reqs[0].body),
            (platform::Json{{"client_id", "Qx58pa3RvmKn0tyZcLeu"}, {"scope", "read:user"}}));
  // Both endpoints receive JSON and ask for JSON back, on every one of the five requests.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  EXPECT_EQ(reqs[1].path, "/login/oauth/access_token");
  // The last poll, the one answered with the token, carries the device code from the first reply
  // and the device-code grant type.
  EXPECT_EQ(*platform::ParseJSON(reqs[4].body),
            (platform::Json{{"client_id", "Qx58pa3RvmKn0tyZcLeu"},
                            {"device_code", "dc-123"},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));

  const std::string out = out_.str();
  // The instructions show the verification address underlined and the user code in bold yellow,
  // using ANSI escape sequences.
  EXPECT_THAT(out, HasSubstr("  1. Open: \33[4mhttps://github.com/login/device\33[0m\n"));
  EXPECT_THAT(out, HasSubstr("  2. Enter code: \33[1;33mWDJB-MJHT\33[0m\n\n"));
  EXPECT_THAT(out, HasSubstr("│      GitHub Copilot Authentication           │"));
  EXPECT_THAT(out,
              HasSubstr("\n  \33[1;32m✓ GitHub Copilot authenticated successfully!\33[0m\n\n"));

  auto token = loadCopilotOAuthToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "gho_abc");
  // Owner-only modes: 0600 on the token file and 0700 on the directory that holds it.
  EXPECT_EQ(Mode(TokenPath()), 0600u);
  EXPECT_EQ(Mode(tmp_.Join(".config/nimbo")), 0700u);
  // Dated by the login's clock, as it stood when the token came.
  auto saved = platform::ParseJSON(tmp_.Read(".config/nimbo/copilot_oauth.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["created_at"].get<int64_t>(), clock_.Now().Unix());
}

// Each case runs a fresh login against its own server. With SetRepeatLast the final reply answers
// every later poll, so an outcome that does not end the login keeps polling until the deadline.
TEST_F(CopilotLoginTest, EndsOnEachOAuthOutcome) {
  struct Case {
    std::string name;
    std::string device;
    std::vector<std::string> replies;  // the last one repeats
    std::string want_error;            // empty: success
    std::vector<int64_t> polls;
  };
  // With interval 0 a wait is 0+1 = 1 s, hence a single poll at 1 for each final error. In the
  // deadline case waits are 5 s and the lifetime 12 s: the check at 10 s still passes, so one more
  // poll goes out at 15 before the login gives up. A reply without expires_in ends the login as
  // timed out before any poll, and one without interval waits 1 s.
  const std::vector<Case> cases = {
      {"denied",
       DeviceReply(0, 60),
       {OAuthError("access_denied")},
       "authorization denied by user",
       {1}},
      {"expired",
       DeviceReply(0, 60),
       {OAuthError("expired_token")},
       "device code expired, please try again",
       {1}},
      {"other code",
       DeviceReply(0, 60),
       {OAuthError("incorrect_client_credentials")},
       "authentication error: incorrect_client_credentials",
       {1}},
      // The deadline is tested before each sleep, so the last poll may go
      // out up to one wait after it.
      {"deadline",
       DeviceReply(4, 12),
       {OAuthError("authorization_pending")},
       "authentication timed out",
       {5, 10, 15}},
      {"no lifetime",
       R"({"device_code":"dc","user_code":"U","verification_uri":"v"})",
       {kToken},
       "authentication timed out",
       {}},
      {"no interval polls every second",
       R"({"device_code":"dc","expires_in":60})",
       {kToken},
       "",
       {1}},
      // Neither an empty answer nor a broken one ends the polling.
      {"empty token is pending",
       DeviceReply(0, 60),
       {R"({"access_token":""})", kToken},
       "",
       {1, 2}},
      {"undecodable replies",
       DeviceReply(0, 60),
       {"<html>", R"({"error":5})", kToken},
       "",
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    srv.EnqueueBody(c.device);
    for (const auto& r : c.replies) srv.EnqueueBody(r);
    // The last queued reply answers every further request, so a case that keeps polling still gets
    // an answer.
    srv.SetRepeatLast(true);
    // Reuses the fixture's options, clock and output; only the server address, the poll record and
    // its starting point are reset for each case.
    opts_.github_url = srv.URL();
    polls_at_.clear();
    start_ = clock_.Steady();

    Status st = CopilotLogin(opts_);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.want_error);
    }
    EXPECT_EQ(polls_at_, c.polls);
  }
}

// A token request whose connection is reset counts as no answer: the login waits another second
// and polls again instead of failing.
TEST_F(CopilotLoginTest, TokenRequestWithoutReplyIsPolledAgain) {
  srv_.EnqueueBody(DeviceReply(0, 60));
  srv_.Enqueue(ScriptedReply{.reset = true});
  srv_.EnqueueBody(kToken);
  ASSERT_TRUE(CopilotLogin(opts_));
  EXPECT_THAT(polls_at_, ElementsAre(1, 2));
}

// Any failure of the device-code request ends the login after that single request and before the
// instructions are printed. The error carries the HTTP status text and, when the body is an OAuth
// error, its code and description; otherwise it carries the raw body.
TEST_F(CopilotLoginTest, RefusedDeviceCodeRequestEndsAtOnce) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::vector<std::string> want;  // substrings of the error
  };
  const std::vector<Case> cases = {
      {"error status",
       {.status = 401, .body_chunks = {OAuthError("unauthorized_client")}},
       {"failed to request device code: GitHub answered 401 Unauthorized: unauthorized_client "
        "(described)"}},
      {"error status, not JSON",
       {.status = 503, .body_chunks = {"upstream down"}},
       {"failed to request device code: GitHub answered 503 Service Unavailable: upstream down"}},
      {"error object with status 200",
       {.status = 200, .body_chunks = {OAuthError("device_flow_disabled")}},
       {"failed to request device code: GitHub sent no device code: device_flow_disabled"}},
      {"not JSON",
       {.status = 200, .body_chunks = {"<html>"}},
       {"failed to parse device code response: "}},
      {"wrong kinds",
       {.status = 200, .body_chunks = {R"({"interval":"5"})"}},
       {"failed to parse device code response: ", "interval"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    srv.Enqueue(c.reply);
    opts_.github_url = srv.URL();
    // Clears the previous cases' output so the check below sees only this login's text.
    out_.str("");
    Status st = CopilotLogin(opts_);
    ASSERT_FALSE(st);
    for (const auto& w : c.want) EXPECT_THAT(st.error().What(), HasSubstr(w));
    EXPECT_EQ(srv.RequestCount(), 1u);
    EXPECT_THAT(out_.str(), Not(HasSubstr("Enter code")));
  }
}

// With the server stopped, the first request cannot connect, and the error is wrapped as a
// device-code failure.
TEST_F(CopilotLoginTest, NoGitHubReachable) {
  srv_.Stop();
  Status st = CopilotLogin(opts_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), StartsWith("failed to request device code: "));
}

// HOME is unset for this test only. The token arrives but has nowhere to be written, so the login
// fails without printing success, and a later lookup finds no token.
TEST_F(CopilotLoginTest, WithoutHomeTheTokenCannotBeSaved) {
  ScopedEnv no_home("HOME", nullptr);
  srv_.EnqueueBody(DeviceReply(0, 60));
  srv_.EnqueueBody(kToken);
  Status st = CopilotLogin(opts_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), StartsWith("failed to save token: "));
  EXPECT_THAT(out_.str(), Not(HasSubstr("successfully")));

  auto token = getGitHubToken();
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().What(), StartsWith("no Copilot OAuth token found."));
}

// Saving over a 0644 file must leave it 0600. Here created_at comes from the system clock, so it
// is bounded by readings taken just before and after the save. The exact text shows two-space
// indentation with access_token first.
TEST_F(CopilotLoginTest, TokenFileRoundTripAndMode) {
  // An older file with loose bits, as an earlier version or the user left it.
  tmp_.Write(".config/nimbo/copilot_oauth.json", R"({"access_token":"old"})");
  ASSERT_EQ(::chmod(TokenPath().c_str(), 0644), 0);

  const int64_t before = std::time(nullptr);
  ASSERT_TRUE(saveCopilotOAuthToken("gho_new"));
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(Mode(TokenPath()), 0600u);

  const std::string text = tmp_.Read(".config/nimbo/copilot_oauth.json");
  auto parsed = platform::ParseOrderedJSON(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->begin().key(), "access_token");
  const int64_t created = (*parsed)["created_at"].get<int64_t>();
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(text,
            fmt::format("{{\n  \"access_token\": \"gho_new\",\n  \"created_at\": {}\n}}", created));
  EXPECT_EQ(*getGitHubToken(), "gho_new");
}

// Every way of lacking a usable token gives the same message, which points at the auth command.
TEST_F(CopilotLoginTest, MissingOrUselessTokenFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt}, {"empty token", R"({"access_token":""})"}, {"bad JSON", "{"},
      {"not an object", "[]"},   {"wrong kind", R"({"access_token":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole config tree so each case starts without the directory, then writes the
    // case's content if it has any.
    platform::RemoveAll(tmp_.Join(".config"));
    if (c.content) tmp_.Write(".config/nimbo/copilot_oauth.json", *c.content);
    auto token = getGitHubToken();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().What(),
              "no Copilot OAuth token found. Run 'nimbo auth copilot' to authenticate with GitHub "
              "Copilot");
  }
}

}  // namespace
}  // namespace nimbo::provider
