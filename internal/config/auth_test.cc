/*
 * Tests the provider key lookup, the gh token helper, the provider listing and the credentials
 * file's load and save, all inside a throwaway HOME and PATH set up by the AuthTest fixture. Each
 * case writes only the inputs it needs: environment variables, a credentials file, a hosts file or
 * a fake gh script. It then calls the code under test and checks both the result and the exact
 * error text. The fake gh leaves a marker file whenever it runs, so a test can tell whether a
 * lookup tried the client at all. Credentials are saved and read through the real path under HOME,
 * so file contents and modes are checked on disk.
 */
#include "internal/config/auth.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nimbo::testing::ScopedEnv;
using nimbo::testing::TempDir;

// A private HOME and a PATH that holds only the fake programs the test
// writes, with every provider key variable unset, so nothing of the real
// user's environment, home or GitHub client takes part.
class AuthTest : public ::testing::Test {
 protected:
  // Every ScopedEnv is kept in env_, so each override or unset lasts as long as the fixture.
  AuthTest() {
    bin_ = tmp_.Join("bin");
    home_ = tmp_.Join("home");
    EXPECT_TRUE(platform::MkdirAll(bin_));
    EXPECT_TRUE(platform::MkdirAll(home_));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.c_str()));
    // Both the key variables and the companion variables of every table row are unset. A key in
    // the developer's own shell then cannot satisfy a lookup, and a companion such as the bedrock
    // secret really starts out absent.
    for (const ProviderKeySource& row : ProviderEnvVars()) {
      for (const std::string& var : row.env_vars) {
        env_.push_back(std::make_unique<ScopedEnv>(var, nullptr));
      }
      for (const std::string& var : row.needed_vars) {
        env_.push_back(std::make_unique<ScopedEnv>(var, nullptr));
      }
    }
  }

  // The value is pushed onto env_ and so holds until the test ends; setting the same name again
  // pushes another ScopedEnv on top of the first.
  void SetEnv(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }

  // A fake `gh` whose body is a shell script; it records each start.
  void FakeGh(const std::string& body) {
    // The script goes into bin_, the only PATH entry, so a plain gh lookup finds it. The marker
    // line runs before the body, so a failing or slow script still counts as started.
    const std::string p = bin_ + "/gh";
    ASSERT_TRUE(platform::WriteFileAtomic(
        p, "#!/bin/sh\necho started >> \"$HOME/gh-starts\"\n" + body + "\n", 0755));
  }
  // The marker sits under the test's HOME, so the per-case RemoveAll of home_ in KeyLookupOrder
  // clears it.
  bool GhStarted() const { return platform::Exists(home_ + "/gh-starts"); }

  // rel is taken relative to home_, because the TempDir path home/ is the same directory the
  // constructor created as home_.
  void WriteHome(const std::string& rel, const std::string& content) {
    tmp_.Write("home/" + rel, content);
  }
  std::string CredentialsFile() const { return home_ + "/.config/nimbo/credentials.json"; }

  TempDir tmp_;
  std::string bin_;
  std::string home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The spaces around the token let the GhAuthToken test show that output is trimmed to gho_from_gh.
constexpr const char* kGhPrints = "echo '  gho_from_gh  '";
// Sleeps past the two-second limit the timing test expects, so the late token must never be
// returned.
constexpr const char* kGhSleeps = "/bin/sleep 5; echo gho_too_late";
// Prints a token yet exits with status 1, so the token must be ignored because of the exit status.
constexpr const char* kGhFails = "echo gho_but_failed; exit 1";
// Succeeds with no output, which must give an empty token.
constexpr const char* kGhSilent = "exit 0";

TEST_F(AuthTest, KeyLookupOrder) {
  // An empty want means the lookup must fail with the exact no-key message. want_gh_started
  // defaults to false and no case sets it true, so every case also checks that gh never ran.
  struct Case {
    std::string name{};
    std::string provider{};
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::string> credentials{};  // file content
    std::optional<std::string> hosts{};        // ~/.config/gh/hosts.yml
    const char* gh = nullptr;                  // fake gh body; null: no gh
    Config cfg{};
    std::string want{};  // empty: the lookup fails
    bool want_gh_started = false;
  };
  // These settings rank the Config itself in the order: the openai key must lose to the
  // credentials file, and the copilot GitHub token must be ignored altogether.
  Config openai_settings;
  openai_settings.openai_api_key = "sk-settings";
  Config copilot_settings;
  copilot_settings.github_token = "ghp-settings";
  Config acme_settings;
  acme_settings.provider_config["acme"].api_key = "acme-key";

  // A hosts file with tokens under github.com; the copilot cases that write it still expect no
  // key, which shows the file is not consulted.
  const std::string hosts =
      "github.com:\n"
      "    user: someone\n"
      "    oauth_token:\n"
      "    oauth_token:   gho_from_hosts  \n"
      "    git_protocol: https\n";

  // The expected value shows which source wins. For example, OPENAI_API_KEY=sk-env beside a file
  // holding sk-file gives sk-env. The file's sk-file beside settings holding sk-settings gives
  // sk-file.
  std::vector<Case> cases = {
      // Copilot's client sends only its device login's token: a GitHub
      // token, stored or set, and the GitHub client's login are none.
      {.name = "copilot: GITHUB_TOKEN is no key",
       .provider = "copilot",
       .env = {{"GITHUB_TOKEN", "ghp-env"}},
       .gh = kGhPrints,
       .want = ""},
      {.name = "copilot: a stored GitHub token is no key",
       .provider = "copilot",
       .credentials = R"({"github_token": "ghp-file"})",
       .want = ""},
      {.name = "empty first variable falls through to the second",
       .provider = "google",
       .env = {{"GOOGLE_API_KEY", ""}, {"GEMINI_API_KEY", "gem-key"}},
       .want = "gem-key"},
      {.name = "variable beats the credentials file",
       .provider = "openai",
       .env = {{"OPENAI_API_KEY", "sk-env"}},
       .credentials = R"({"openai_api_key": "sk-file"})",
       .want = "sk-env"},
      {.name = "credentials file beats the settings",
       .provider = "openai",
       .credentials = R"({"openai_api_key": "sk-file"})",
       .cfg = openai_settings,
       .want = "sk-file"},
      {.name = "malformed credentials file is passed over",
       .provider = "openai",
       .credentials = "{not json",
       .cfg = openai_settings,
       .want = "sk-settings"},
      {.name = "credentials field of a provider without a settings field",
       .provider = "cloudflare-workers-ai",
       .credentials = R"({"cloudflare_api_token": "cf-file"})",
       .want = "cf-file"},
      {.name = "unknown provider from provider_config",
       .provider = "acme",
       .cfg = acme_settings,
       .want = "acme-key"},
      {.name = "unknown provider without a key", .provider = "acme", .want = ""},
      {.name = "vertex project identifier",
       .provider = "google-vertex",
       .env = {{"GOOGLE_CLOUD_PROJECT", "my-project"}},
       .want = "my-project"},
      {.name = "bedrock access key identifier",
       .provider = "bedrock",
       .env = {{"AWS_ACCESS_KEY_ID", "AKIA123"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       .want = "AKIA123"},
      // The request would fail unsigned: no key, and the message says why.
      {.name = "bedrock access key without its secret",
       .provider = "bedrock",
       .env = {{"AWS_ACCESS_KEY_ID", "AKIA123"}}},
      {.name = "vertex project under its other name",
       .provider = "google-vertex",
       .env = {{"GCLOUD_PROJECT", "p2"}},
       .want = "p2"},
      {.name = "copilot: the settings' GitHub token is no key",
       .provider = "copilot",
       .gh = kGhPrints,
       .cfg = copilot_settings,
       .want = ""},
      {.name = "copilot: gh is not asked",
       .provider = "copilot",
       .hosts = hosts,
       .gh = kGhPrints,
       .want = ""},
      {.name = "copilot: the GitHub client's hosts file is not read",
       .provider = "copilot",
       .hosts = hosts,
       .want = ""},
      {.name = "copilot: nothing at all", .provider = "copilot", .want = ""},
      {.name = "only copilot asks gh",
       .provider = "openai",
       .gh = kGhPrints,
       .want = "",
       .want_gh_started = false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home and bin per case.
    ASSERT_TRUE(platform::RemoveAll(home_));
    // This must succeed even when no gh exists yet, as in the loop's first pass, where FakeGh has
    // not run.
    ASSERT_TRUE(platform::RemoveAll(bin_ + "/gh"));
    ASSERT_TRUE(platform::MkdirAll(home_));
    // The case's variables live only in this vector, which is destroyed at the end of the
    // iteration, so one case's environment is scoped to that case alone.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [k, v] : c.env) scoped.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
    if (c.credentials) WriteHome(".config/nimbo/credentials.json", *c.credentials);
    if (c.hosts) WriteHome(".config/gh/hosts.yml", *c.hosts);
    if (c.gh != nullptr) FakeGh(c.gh);

    auto key = GetAPIKeyWithFallback(c.provider, c.cfg);
    if (c.want.empty()) {
      ASSERT_FALSE(key);
      // A missing key is an error rather than an empty string, and its message names the provider
      // exactly.
      EXPECT_EQ(key.error().What(), "no API key found for provider '" + c.provider + "'");
    } else {
      ASSERT_TRUE(key) << key.error().What();
      EXPECT_EQ(*key, c.want);
    }
    // Checked for every case, including those that find a key, so no provider but copilot could
    // reach gh unnoticed.
    EXPECT_EQ(GhStarted(), c.want_gh_started);
  }
}

// Each fake script replaces the previous one. Only a zero exit with output yields a token, trimmed
// of spaces. With gh removed from PATH, the result is an empty string.
TEST_F(AuthTest, GhAuthToken) {
  const std::pair<const char*, const char*> cases[] = {
      {kGhPrints, "gho_from_gh"}, {kGhFails, ""}, {kGhSilent, ""}};
  for (const auto& [script, want] : cases) {
    FakeGh(script);
    EXPECT_EQ(GhAuthToken(), want) << script;
  }
  ASSERT_TRUE(platform::RemoveAll(bin_ + "/gh"));
  EXPECT_EQ(GhAuthToken(), "");
}

// The script sleeps 5 s, so finishing under 4 s means it was stopped. Taking at least 1.9 s means
// it was given about the full two seconds first.
TEST_F(AuthTest, SlowGhIsStoppedAfterTwoSeconds) {
  FakeGh(kGhSleeps);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GhAuthToken(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(AuthTest, ListAvailableProviders) {
  // An access key without its secret is no set-up: requests would fail.
  SetEnv("AWS_ACCESS_KEY_ID", "AKIA");
  EXPECT_THAT(ListAvailableProviders(Config{}), ElementsAre());
  // With it, bedrock alone.
  SetEnv("AWS_SECRET_ACCESS_KEY", "s");
  EXPECT_THAT(ListAvailableProviders(Config{}), ElementsAre("bedrock"));

  // Copilot counts by its device login alone: not by a GitHub token, set,
  // stored or configured, nor by the GitHub client's login.
  WriteHome(".config/gh/hosts.yml", "github.com:\n  oauth_token: gho_hosts\n");
  FakeGh(kGhPrints);
  SetEnv("GITHUB_TOKEN", "ghp");
  Config cfg;
  cfg.github_token = "ghp";
  cfg.provider_config["copilot"].api_key = "ghp";
  EXPECT_THAT(ListAvailableProviders(cfg), ElementsAre("bedrock"));
  // Listing providers must not start the GitHub client, even with a working fake gh on PATH.
  EXPECT_FALSE(GhStarted());

  // Every source counts; the answer keeps the table's order.
  WriteHome(".config/nimbo/copilot_oauth.json", R"({"access_token": "gho_device"})");
  SetEnv("TOGETHERAI_API_KEY", "t");
  // xai_api_key is present but empty, so it adds nothing, and github_token again gives copilot
  // nothing; only replicate comes from this file.
  WriteHome(".config/nimbo/credentials.json",
            R"({"replicate_api_token": "r", "xai_api_key": "", "github_token": "ghp"})");
  cfg.groq_api_key = "g";
  // mistral's key sits in the nested options, which counts the same as a direct api_key.
  cfg.provider_config["mistral"].options.emplace().api_key = "m";
  // acme is not in the provider table, so it is not listed however it is configured.
  cfg.provider_config["acme"].api_key = "not a known provider";
  // The order follows the provider table, not the order sources were added: copilot comes before
  // groq, and bedrock before replicate.
  EXPECT_THAT(ListAvailableProviders(cfg),
              ElementsAre("copilot", "groq", "mistral", "together", "bedrock", "replicate"));

  // A malformed file only drops the file's contribution.
  WriteHome(".config/nimbo/credentials.json", "[1,");
  // Only replicate disappears; a bad file does not make the listing itself fail.
  EXPECT_THAT(ListAvailableProviders(cfg),
              ElementsAre("copilot", "groq", "mistral", "together", "bedrock"));
}

TEST_F(AuthTest, ListAvailableProvidersEmpty) {
  EXPECT_THAT(ListAvailableProviders(Config{}), IsEmpty());
}

// With HOME set but no file, loading gives an empty record. With HOME unset there is no path:
// loading still succeeds with an empty record, while saving fails for lack of a place to write.
TEST_F(AuthTest, LoadCredentialsMissingOrHomeless) {
  auto creds = LoadCredentials();
  ASSERT_TRUE(creds) << creds.error().What();
  EXPECT_EQ(*creds, Credentials{});

  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(GetCredentialsPath());
  creds = LoadCredentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(*creds, Credentials{});
  EXPECT_FALSE(SaveCredentials(Credentials{}));
}

TEST_F(AuthTest, LoadCredentialsErrors) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Each want is a substring of the error. An empty file is a parse failure rather than an empty
  // record, a wrongly typed field names its record and field, and bad nested values name their
  // key.
  std::vector<Case> cases = {
      {"", "failed to parse credentials file"},
      {"{\"openai_api_key\": ", "failed to parse credentials file"},
      {R"({"openai_api_key": 5})", "Credentials.openai_api_key"},
      {R"([])", "failed to parse credentials file"},
      {R"({"oauth_tokens": {"copilot": {"expires_at": "soon"}}})", "expires_at"},
      {R"({"custom_providers": {"x": 1}})", "custom_providers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteHome(".config/nimbo/credentials.json", c.content);
    auto creds = LoadCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().What(), HasSubstr(c.want));
  }

  // A path that cannot be read as a file is an error too, not an empty record.
  ASSERT_TRUE(platform::RemoveAll(CredentialsFile()));
  // A directory now stands at the file's own path.
  ASSERT_TRUE(platform::MkdirAll(CredentialsFile()));
  EXPECT_FALSE(LoadCredentials());
}

TEST_F(AuthTest, SaveWritesTheFileInOrderAndRoundTrips) {
  Credentials c;
  c.openai_api_key = "sk-<o>";
  c.anthropic_api_key = "sk-ant";
  c.cloudflare_api_token = "cf";
  c.custom_providers = {{"zeta", "z"}, {"alpha", "a"}};
  c.oauth_tokens["copilot"] = {.access_token = "at", .expires_at = 1700000000};
  // An empty token still writes its access_token, while its zero expires_at is left out.
  c.oauth_tokens["empty"] = {};
  ASSERT_TRUE(SaveCredentials(c));

  EXPECT_EQ(tmp_.Read("home/.config/nimbo/credentials.json"), R"({
  "anthropic_api_key": "sk-ant",
  "openai_api_key": "sk-\u003co\u003e",
  "cloudflare_api_token": "cf",
  "custom_providers": {
    "alpha": "a",
    "zeta": "z"
  },
  "oauth_tokens": {
    "copilot": {
      "access_token": "at",
      "expires_at": 1700000000
    },
    "empty": {
      "access_token": ""
    }
  }
})");
  // Loading the written file gives back an equal record, including the empty token entry.
  auto back = LoadCredentials();
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, c);

  // An all-empty record saves as a bare {}.
  ASSERT_TRUE(SaveCredentials(Credentials{}));
  EXPECT_EQ(tmp_.Read("home/.config/nimbo/credentials.json"), "{}");
}

TEST_F(AuthTest, SaveKeepsTheKeysPrivate) {
  // Saving creates the nimbo directory with owner-only access and writes the file readable and
  // writable by its owner alone.
  ASSERT_TRUE(SaveCredentials(Credentials{.openai_api_key = "k"}));
  auto dir = platform::Stat(home_ + "/.config/nimbo");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  auto file = platform::Stat(CredentialsFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 0777, 0600u);

  // A file left readable by others is replaced by a private one.
  ASSERT_EQ(::chmod(CredentialsFile().c_str(), 0644), 0);
  ASSERT_TRUE(SaveCredentials(Credentials{.openai_api_key = "k2"}));
  file = platform::Stat(CredentialsFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 0777, 0600u);
}

TEST(OAuthTokenTest, IsExpired) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // An expires_at of zero never counts as expired. Ten seconds in the past is expired, and an hour
  // ahead is not.
  EXPECT_FALSE(OAuthToken{.expires_at = 0}.IsExpired());
  EXPECT_TRUE(OAuthToken{.expires_at = now - 10}.IsExpired());
  EXPECT_FALSE(OAuthToken{.expires_at = now + 3600}.IsExpired());
}

TEST(ProviderEnvVarsTest, TwentyProvidersInOrder) {
  std::vector<std::string> names;
  // The provider listing's order above depends on this table order.
  for (const ProviderKeySource& row : ProviderEnvVars()) names.push_back(row.provider);
  EXPECT_THAT(names, ElementsAre("anthropic", "openai", "copilot", "google", "groq", "openrouter",
                                 "xai", "deepseek", "mistral", "deepinfra", "cerebras", "together",
                                 "cohere", "perplexity", "azure", "bedrock", "google-vertex",
                                 "gitlab", "cloudflare-workers-ai", "replicate"));
}

}  // namespace
}  // namespace nimbo::config
