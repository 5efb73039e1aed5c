// The auth, config, mcp and debug commands, run as the built executable
// against a fixture home, project directory and PATH, in an environment of
// their own (nothing of the test runner's environment leaks in).
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 16 bytes; must never appear whole in what the commands print.
constexpr std::string_view kKey = "sk-0123456789abc";

// Nimbo returns a default-built Output when the process could not be started, so a code of -1
// marks that case and fails every exit-code check.
struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test gets four fresh directories: the home, the project used as the working directory, a
// bin directory that is the whole PATH, and the managed config directory. With only bin_ on PATH,
// no host tool such as gh is found unless FakeGh puts one there.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  std::string UserDir() const { return home_.Join(".config/nimbo"); }
  std::string UserFile() const { return home_.Join(".config/nimbo/nimbo.json"); }

  void WriteUserSettings(std::string_view json) const {
    home_.Write(".config/nimbo/nimbo.json", json);
  }
  void WriteCredentials(std::string_view json) const {
    home_.Write(".config/nimbo/credentials.json", json);
  }
  // A `gh` on the fixture PATH running this shell script body.
  void FakeGh(std::string_view body) const {
    // The shebang names /bin/sh by absolute path, so the script runs even though PATH holds only
    // the fixture directory. Mode 0755 lets the PATH lookup execute it.
    bin_.Write("gh", std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ::chmod(bin_.Join("gh").c_str(), 0755);
  }

  // A file that does not parse records a failure and yields an empty Json, so a comparison that
  // follows fails as well.
  platform::Json UserFileJSON() const {
    auto parsed = platform::ParseJSON(home_.Read(".config/nimbo/nimbo.json"));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : platform::Json();
  }

  // Extra entries come after the fixed ones and before the binary. env applies its arguments in
  // order, so an extra entry overrides a fixed one, as "HOME=" does in ConfigShow.
  Output Nimbo(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home_.path(),
                                     "PATH=" + bin_.path(),
                                     "NIMBO_TEST_MANAGED_CONFIG_DIR=" + managed_.path()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(NIMBO_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Command cmd{
        .argv = argv, .dir = project_.path(), .timeout = std::chrono::milliseconds(30000)};
    auto r = platform::RunProcess(Context::Background(), cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }

  nimbo::testing::TempDir home_;
  nimbo::testing::TempDir project_;
  nimbo::testing::TempDir bin_;
  nimbo::testing::TempDir managed_;
};

// Expected row: the provider padded to 22 bytes, a space, the source padded to 12, then the
// status. resize also cuts, so a source over 12 bytes would lose its end here; that one row is
// written out literally below.
std::string Row(std::string_view provider, std::string_view source) {
  std::string row(provider);
  row.resize(22, ' ');
  row += ' ';
  row += source;
  row.resize(22 + 1 + 12, ' ');
  return row + " active    \n";
}

// The header in the same columns, then 50 dashes.
const std::string kAuthHeader =
    "Provider               Source       Status    \n" + std::string(50, '-') + "\n";

TEST_F(SettingsCommandsTest, AuthListWithoutKeysPrintsHeaderOnly) {
  // With no credentials file, no settings, a bare environment and no gh on PATH, no provider has a
  // key.
  Output r = Nimbo({"auth", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kAuthHeader);
}

TEST_F(SettingsCommandsTest, AuthListSources) {
  WriteCredentials(R"({"openai_api_key": "stored", "github_token": "stored",
                       "groq_api_key": "stored"})");
  // Only the provider's own name counts for cloudflare-workers-ai.
  WriteUserSettings(R"({"provider_config": {
      "cloudflare": {"api_key": "from-settings"},
      "cloudflare-workers-ai": {"api_key": "from-settings"},
      "mistral": {"options": {"api_key": "from-settings"}}}})");
  FakeGh("echo gho_fromgh");
  // Every variable the key lookup reads counts, aliases included; an AWS
  // access key counts only with its secret, as the lookup has it.
  Output r = Nimbo({"auth", "ls"}, {"ANTHROPIC_API_KEY=from-env", "GITHUB_TOKEN=from-env",
                                    "GROQ_API_KEY=", "AWS_ACCESS_KEY_ID=AKIA", "GEMINI_API_KEY=g",
                                    "CO_API_KEY=c", "GCLOUD_PROJECT=p"});
  // GROQ_API_KEY is set but empty, so it does not count and that row keeps the credentials source.
  // AWS_ACCESS_KEY_ID alone adds no row. GEMINI_API_KEY, CO_API_KEY and GCLOUD_PROJECT each add an
  // env row. The rows follow the lookup's own order, not the order of the variables, and the token
  // gh prints is never taken.
  EXPECT_EQ(r.code, 0) << r.err;
  // Copilot is not among them: its client sends only its own login's token,
  // and neither GITHUB_TOKEN nor a stored GitHub token nor gh is that.
  EXPECT_EQ(r.out, kAuthHeader + Row("anthropic", "env") + Row("openai", "credentials") +
                       Row("google", "env") + Row("groq", "credentials") +
                       Row("mistral", "config") + Row("cohere", "env") +
                       Row("google-vertex", "env") + Row("cloudflare-workers-ai", "config"));
  // With both halves of the AWS pair set, the provider that uses them is listed from env.
  r = Nimbo({"auth", "ls"}, {"AWS_ACCESS_KEY_ID=AKIA", "AWS_SECRET_ACCESS_KEY=s"});
  EXPECT_THAT(r.out, HasSubstr(Row("bedrock", "env")));
}

// Copilot's one source is its device login, as the key lookup has it;
// the GitHub client is not asked.
TEST_F(SettingsCommandsTest, AuthListShowsCopilotByItsLoginOnly) {
  // Each run of this fake gh appends to a file in HOME, so the file's absence at the end shows it
  // was never started.
  FakeGh("echo started >> \"$HOME/gh-starts\"; echo gho_token");
  Output r = Nimbo({"auth", "list"}, {"GITHUB_TOKEN=ghp_env"});
  EXPECT_EQ(r.code, 0) << r.err;
  // GITHUB_TOKEN alone gives no row.
  EXPECT_EQ(r.out, kAuthHeader);
  // A stored device-login token is what makes the row appear.
  home_.Write(".config/nimbo/copilot_oauth.json", R"({"access_token": "gho_device"})");
  r = Nimbo({"auth", "list"}, {"GITHUB_TOKEN=ghp_env"});
  EXPECT_EQ(r.code, 0) << r.err;
  // "%-12s" pads and never cuts: the source is one letter too long for it.
  EXPECT_EQ(r.out, kAuthHeader + "copilot                copilot-login active    \n");
  EXPECT_FALSE(platform::Exists(home_.Join("gh-starts")));
}

TEST_F(SettingsCommandsTest, AuthListBrokenFiles) {
  // Broken settings only lose the settings source.
  WriteUserSettings(R"({"max_tokens": "lots"})");
  WriteCredentials(R"({"xai_api_key": "stored"})");
  Output r = Nimbo({"auth", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kAuthHeader + Row("xai", "credentials"));

  // Unlike broken settings, credentials that are not JSON fail the whole command: exit 1 and
  // nothing on stdout.
  WriteCredentials("{not json");
  r = Nimbo({"auth", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: failed to load credentials: "));
}

TEST_F(SettingsCommandsTest, ConfigShow) {
  // GROQ_API_KEY alone makes that provider the only available one.
  Output r = Nimbo({"config", "show"}, {"GROQ_API_KEY=k"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Sorted keys, two-space indent, a final newline.
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"available_providers\": [\n    \"groq\"\n  ],\n"
                                           "  \"compaction\": true,\n"
                                           "  \"config_directories\": [\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("}\n"));
  auto shown = platform::ParseJSON(r.out);
  ASSERT_TRUE(shown.has_value());
  // Twelve keys in all. The values checked below are the defaults, and session_dir lies under the
  // home's .config/nimbo.
  EXPECT_EQ(shown->size(), 12u);
  EXPECT_EQ((*shown)["provider"], "anthropic");
  EXPECT_EQ((*shown)["model"], "claude-sonnet-4-5");
  EXPECT_EQ((*shown)["default_agent"], "coder");
  EXPECT_EQ((*shown)["max_tokens"], 16384);
  EXPECT_EQ((*shown)["streaming"], true);
  EXPECT_EQ((*shown)["snapshot"], true);
  EXPECT_EQ((*shown)["theme"], "dark");
  EXPECT_EQ((*shown)["session_dir"], home_.Join(".config/nimbo/sessions"));

  // User values replace single defaults. Once the file exists, its directory is the one config
  // directory, and with no key set no provider is available.
  WriteUserSettings(R"({"model": "my-model", "theme": "light"})");
  r = Nimbo({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  shown = platform::ParseJSON(r.out);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["model"], "my-model");
  EXPECT_EQ((*shown)["theme"], "light");
  EXPECT_EQ((*shown)["available_providers"], platform::Json::array());
  EXPECT_EQ((*shown)["config_directories"], platform::Json::array({UserDir()}));

  // Without a home no settings directory is found.
  Output homeless = Nimbo({"config", "show"}, {"HOME="});
  ASSERT_EQ(homeless.code, 0) << homeless.err;
  // Without a home the field is null, not an empty array.
  EXPECT_THAT(homeless.out, HasSubstr("\n  \"config_directories\": null,\n"));

  // The group alone runs show.
  EXPECT_EQ(Nimbo({"config"}).out, r.out);

  // Settings that fail to load fail show with exit 1, and the error names the key.
  WriteUserSettings(R"({"max_tokens": "lots"})");
  r = Nimbo({"config"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("max_tokens"));
}

TEST_F(SettingsCommandsTest, ConfigSetWritesOnlyTheChangedKey) {
  // The user file is JSON with a comment and has an upper-case "Theme" key, a model held as an
  // {env:...} placeholder and an mcp table.
  WriteUserSettings(R"({
    // the user's own comment goes, the keys stay
    "Theme": "old",
    "model": "{env:MY_MODEL}",
    "mcp": {"mine": {"type": "remote", "url": "https://h"}}
  })");
  // The project file, NIMBO_CONFIG_CONTENT and the key variable all feed the loaded settings, yet
  // none of them may reach the user file.
  project_.Write(".nimbo/nimbo.json", R"({"username": "project-user", "small_model": "p"})");
  Output r = Nimbo({"config", "set", "theme", "light"},
                   {"ANTHROPIC_API_KEY=" + std::string(kKey), "MY_MODEL=env-model",
                    R"(NIMBO_CONFIG_CONTENT={"openai_api_key": "k2", "share": "auto"})"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  struct stat st {};
  ASSERT_EQ(::stat(UserFile().c_str(), &st), 0);
  // The rewritten file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Afterwards the comment and "Theme" are gone and "theme" holds the new value. The placeholder
  // is written back unexpanded, the mcp table is unchanged, and nothing from the project or the
  // environment is added.
  EXPECT_EQ(UserFileJSON(), platform::Json::parse(R"({
    "theme": "light", "model": "{env:MY_MODEL}",
    "mcp": {"mine": {"type": "remote", "url": "https://h"}}})"));
  EXPECT_THAT(home_.Read(".config/nimbo/nimbo.json"), Not(HasSubstr(std::string(kKey))));
}

TEST_F(SettingsCommandsTest, ConfigSetKeys) {
  // Each accepted command key paired with the key it is stored under in the file; agent is stored
  // as default_agent.
  struct Case {
    std::string key;
    std::string file_key;
  };
  const Case cases[] = {
      {"provider", "provider"},           {"model", "model"}, {"agent", "default_agent"},
      {"default_agent", "default_agent"}, {"theme", "theme"}, {"username", "username"},
      {"small_model", "small_model"}};
  for (const auto& c : cases) {
    // Each set starts from an empty object, so the file must end up holding exactly one key.
    WriteUserSettings("{}");
    Output r = Nimbo({"config", "set", c.key, "value-" + c.key});
    EXPECT_EQ(r.code, 0) << c.key << r.err;
    EXPECT_EQ(UserFileJSON(), (platform::Json{{c.file_key, "value-" + c.key}})) << c.key;
  }
  // Values are taken as text, unchecked.
  Output r = Nimbo({"config", "set", "provider", "no-such-provider"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The provider is not checked, and the value is stored and shown as typed.
  EXPECT_THAT(Nimbo({"config", "show"}).out, HasSubstr("\"provider\": \"no-such-provider\""));
}

TEST_F(SettingsCommandsTest, ConfigSetRefusals) {
  WriteUserSettings(R"({"theme": "old"})");
  const std::string before = home_.Read(".config/nimbo/nimbo.json");
  // Keys match exactly, so "Theme" is refused, and the message lists the accepted keys.
  Output r = Nimbo({"config", "set", "Theme", "light"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: unknown config key: Theme\nSupported keys: provider, model, agent, theme, "
            "username, small_model\n");
  // max_tokens is not among the settable keys.
  r = Nimbo({"config", "set", "max_tokens", "5"});
  EXPECT_EQ(r.code, 1);
  r = Nimbo({"config", "set", "theme"});
  EXPECT_EQ(r.code, 1);
  // The command's argument-count check refuses before ConfigSet runs.
  EXPECT_EQ(r.err, "Error: accepts 2 arg(s), received 1\n");
  // None of the refusals touched the file.
  EXPECT_EQ(home_.Read(".config/nimbo/nimbo.json"), before);

  // A settings file that does not load, or that the loader skips as
  // unreadable, is not rewritten.
  for (std::string_view broken : {R"({"max_tokens": "lots"})", "{not json", "[1, 2]"}) {
    // Three broken forms: a wrong value type, text that is not JSON, and a top-level array. Both
    // set and mcp add fail on each and leave the bytes exactly as they were.
    WriteUserSettings(broken);
    for (auto args :
         std::vector<std::vector<std::string>>{{"config", "set", "theme", "light"},
                                               {"mcp", "add", "--name", "a", "--command", "x"}}) {
      r = Nimbo(args);
      EXPECT_EQ(r.code, 1) << broken << " " << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(home_.Read(".config/nimbo/nimbo.json"), broken);
    }
  }
}

TEST_F(SettingsCommandsTest, MCPListAndAdd) {
  Output r = Nimbo({"mcp", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No MCP servers configured.\n\nAdd one with: nimbo mcp add\n");
  // Bare `mcp` prints the same empty-list hint.
  EXPECT_EQ(Nimbo({"mcp"}).out, r.out);

  WriteUserSettings(R"({"theme": "light"})");
  // The command is split on runs of spaces and tabs into an argument array.
  r = Nimbo({"mcp", "add", "--name", "fs", "--command", "npx  -y\tserver-fs /src"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MCP server 'fs' added (local)\n");
  // The type is stored as typed, even one that is neither local nor remote, and the non-local
  // entry keeps its url.
  r = Nimbo({"mcp", "add", "--name", "web", "--type", "remot", "--url", "https://h/mcp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MCP server 'web' added (remot)\n");
  // 39 bytes of command, cut to 35 and "...".
  r = Nimbo(
      {"mcp", "add", "--name", "long", "--command", "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddd"});
  EXPECT_EQ(r.code, 0) << r.err;

  struct stat st {};
  ASSERT_EQ(::stat(UserFile().c_str(), &st), 0);
  // mcp add also leaves the file at 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The existing theme key survives the three adds.
  EXPECT_EQ(UserFileJSON(), platform::Json::parse(R"({"theme": "light", "mcp": {
      "fs": {"type": "local", "command": ["npx", "-y", "server-fs", "/src"]},
      "web": {"type": "remot", "url": "https://h/mcp"},
      "long": {"type": "local", "command": ["aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddd"]}}})"));

  // An entry the user disabled by hand.
  auto file = UserFileJSON();
  // An enabled flag set to false by hand makes the Enabled column read "no".
  file["mcp"]["web"]["enabled"] = false;
  WriteUserSettings(file.dump());
  r = Nimbo({"mcp", "ls"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Expected row: name 20, type 10, target 40 and enabled 8 bytes, each padded and joined by
  // single spaces.
  auto line = [](std::string name, std::string type, std::string target, std::string enabled) {
    name.resize(20, ' ');
    type.resize(10, ' ');
    target.resize(40, ' ');
    enabled.resize(8, ' ');
    return name + " " + type + " " + target + " " + enabled + "\n";
  };
  // Rows come in name order, not the order of adding. A local target is its command joined by
  // single spaces, and the 39-byte one keeps its first 35 bytes plus "...".
  EXPECT_EQ(r.out, line("Name", "Type", "Target", "Enabled") + std::string(80, '-') + "\n" +
                       line("fs", "local", "npx -y server-fs /src", "yes") +
                       line("long", "local", "aaaaaaaaaa bbbbbbbbbb cccccccccc dd...", "yes") +
                       line("web", "remot", "https://h/mcp", "no"));

  // Keys written into a command line are listed masked.
  r = Nimbo({"mcp", "add", "--name", "gh", "--command", "srv --api-key=sk-0123456789abcdef"});
  // A key written inside a command argument.
  EXPECT_EQ(r.code, 0) << r.err;
  r = Nimbo({"mcp", "list"});
  // The list and debug config both show only the key's first four bytes and "...".
  EXPECT_THAT(r.out, HasSubstr("srv --api-key=sk-0..."));
  EXPECT_THAT(r.out, Not(HasSubstr("0123456789abcdef")));
  r = Nimbo({"debug", "config"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"--api-key=sk-0...\""));
  EXPECT_THAT(r.out, Not(HasSubstr("0123456789abcdef")));
}

TEST_F(SettingsCommandsTest, MCPAddRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Checked in this order: the name, then a command for local, then a url for remote. A command
  // does not stand in for the url.
  const Case cases[] = {
      {{"mcp", "add", "--name", "", "--command", "x"}, "Error: --name is required\n"},
      {{"mcp", "add", "--name", "a"}, "Error: --command is required for local MCP servers\n"},
      {{"mcp", "add", "--name", "a", "--type", "remote"},
       "Error: --url is required for remote MCP servers\n"},
      {{"mcp", "add", "--name", "a", "--type", "remote", "--command", "x"},
       "Error: --url is required for remote MCP servers\n"},
  };
  for (const auto& c : cases) {
    Output r = Nimbo(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Leaving --name out also fails, through the required option.
  EXPECT_EQ(Nimbo({"mcp", "add", "--command", "x"}).code, 1);  // --name missing
  // None of the refusals created the user file.
  EXPECT_FALSE(platform::Exists(UserFile()));
}

TEST_F(SettingsCommandsTest, MCPEntriesOfOtherLayersStayOutOfTheUserFile) {
  WriteUserSettings(R"({"mcp": {"Mine": {"type": "local", "command": ["srv"],
                                         "env": {"TOKEN": "{env:MY_TOKEN}"}}}})");
  project_.Write(".nimbo/nimbo.json",
                 R"({"mcp": {"proj": {"type": "remote", "url": "https://p"}}})");
  // The placeholder's variable holds the key, so a file containing the key would mean the
  // placeholder was expanded on write.
  const std::vector<std::string> env = {"MY_TOKEN=" + std::string(kKey)};

  // The project's table replaces the user's whole on load; the user file
  // still gets only its own table plus the new entry.
  Output r = Nimbo({"mcp", "add", "--name", "new", "--command", "run it"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  // The user entry is written back with its placeholder unexpanded, and the project's entry is not
  // copied in.
  EXPECT_EQ(UserFileJSON()["mcp"], platform::Json::parse(R"({
      "Mine": {"type": "local", "command": ["srv"], "env": {"TOKEN": "{env:MY_TOKEN}"}},
      "new": {"type": "local", "command": ["run", "it"]}})"));

  // Adding a name again, in any case, replaces the entry.
  r = Nimbo({"mcp", "add", "--name", "MINE", "--type", "remote", "--url", "https://m"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  // The new entry keeps the spelling given, "MINE", and the old "Mine" is gone.
  EXPECT_EQ(UserFileJSON()["mcp"], platform::Json::parse(R"({
      "MINE": {"type": "remote", "url": "https://m"},
      "new": {"type": "local", "command": ["run", "it"]}})"));

  // Removing the project's entry rewrites the user file without it; the
  // project still defines it, so it is back on the next load.
  r = Nimbo({"mcp", "remove", "proj"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MCP server 'proj' removed\n");
  // Still just the user file's two entries.
  EXPECT_EQ(UserFileJSON()["mcp"].size(), 2u);
  EXPECT_THAT(Nimbo({"mcp", "list"}, env).out, HasSubstr("https://p"));
  EXPECT_THAT(home_.Read(".config/nimbo/nimbo.json"), Not(HasSubstr(std::string(kKey))));
}

TEST_F(SettingsCommandsTest, MCPRemove) {
  WriteUserSettings(R"({"theme": "x", "mcp": {"a": {"type": "remote", "url": "https://a"},
                                             "b": {"type": "remote", "url": "https://b"}}})");
  Output r = Nimbo({"mcp", "rm", "zzz"});
  // An unknown name fails with exit 1 and names the server.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: MCP server 'zzz' not found\n");

  r = Nimbo({"mcp", "rm", "a"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only entry a goes; every other key of the file stays.
  EXPECT_EQ(UserFileJSON(),
            platform::Json::parse(
                R"({"theme": "x", "mcp": {"b": {"type": "remote", "url": "https://b"}}})"));
  // The last entry takes the key with it.
  r = Nimbo({"mcp", "remove", "B"});
  // Names match regardless of case, so "B" removes "b".
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(UserFileJSON(), platform::Json::parse(R"({"theme": "x"})"));
  // Without a name, the argument-count check refuses.
  EXPECT_EQ(Nimbo({"mcp", "remove"}).err, "Error: accepts 1 arg(s), received 0\n");
}

TEST_F(SettingsCommandsTest, DebugConfigMasksSecrets) {
  const std::string k(kKey);
  // The same key placed wherever a secret can sit: top-level keys, a provider's key, options and
  // base URL (both password and query), an MCP server's env and headers, and an agent's options.
  WriteUserSettings(R"({
    "anthropic_api_key": ")" +
                    k + R"(",
    "github_token": ")" +
                    k + R"(",
    "provider_config": {"groq": {"api_key": ")" +
                    k + R"(", "base_url": "https://u:)" + k + R"(@h/v1?key=)" + k + R"(",
                                 "options": {"api_key": ")" +
                    k + R"("}}},
    "mcp": {"s": {"type": "local", "command": ["srv", "--password", "x"],
                  "env": {"DB": ")" +
                    k + R"("}, "headers": {"X-Whatever": ")" + k + R"("}}},
    "agent": {"coder": {"options": {"auth": ")" +
                    k + R"("}}},
    "keybinds": {"leader": "ctrl+x"}
  })");
  // A key from OPENAI_API_KEY is also shown, as openai_api_key, and masked.
  Output r = Nimbo({"debug", "config"}, {"OPENAI_API_KEY=" + k});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(k)));
  EXPECT_THAT(r.out, HasSubstr("\"anthropic_api_key\": \"sk-0...\""));
  EXPECT_THAT(r.out, HasSubstr("\"openai_api_key\": \"sk-0...\""));
  EXPECT_THAT(r.out, HasSubstr("\"github_token\": \"sk-0...\""));
  // In a URL the password keeps two bytes and the query value is replaced by "...".
  EXPECT_THAT(r.out, HasSubstr("\"base_url\": \"https://u:sk...@h/v1?key=...\""));
  // Values that are not secrets pass unchanged: the default max_tokens, a keybind and the flag
  // word "--password".
  EXPECT_THAT(r.out, HasSubstr("\"max_tokens\": 16384"));
  EXPECT_THAT(r.out, HasSubstr("\"leader\": \"ctrl+x\""));
  EXPECT_THAT(r.out, HasSubstr("\"--password\""));
  // Unlike config show, the keys are not sorted; the output starts with provider.
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"provider\": \"anthropic\",\n"));

  // Broken settings fail debug config with nothing on stdout.
  WriteUserSettings(R"({"max_tokens": "lots"})");
  r = Nimbo({"debug", "config"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
}

// GITHUB_TOKEN is read by nothing (Copilot signs in with its own login),
// so it is not shown among the variables keys come from.
TEST_F(SettingsCommandsTest, DebugEnv) {
  Output r = Nimbo({"debug", "env"},
                   {"ANTHROPIC_API_KEY=abcdefghijkl", "OPENAI_API_KEY=12345678",
                    "GITHUB_TOKEN=" + std::string(kKey),
                    "GOOGLE_API_KEY=", "AWS_ACCESS_KEY_ID=AKIAABCDEFGH", "NIMBO_CONFIG=/etc/x.json",
                    R"(NIMBO_CONFIG_CONTENT={"anthropic_api_key": "sk-0123456789abc"})",
                    "NIMBO_CONFIG_DIR=https://me:pw@h/c?sig=1", "GOOGLE_CLOUD_PROJECT=proj",
                    "NIMBO_DISABLE_PRUNE=1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Each line is two spaces, the name padded to 30 bytes, a space and the shown value.
  auto line = [](std::string name, std::string value) {
    name.resize(30, ' ');
    return "  " + name + " " + value + "\n";
  };
  // The order is fixed by the command, not by the environment, and empty or unread variables are
  // left out. 12-byte keys keep four bytes plus "...", the 8-byte one becomes "****", and the URL
  // loses its user part and query. The JSON content shows only its size: 41 bytes.
  EXPECT_EQ(r.out, "Environment variables:\n" + line("ANTHROPIC_API_KEY", "abcd...") +
                       line("OPENAI_API_KEY", "****") + line("AWS_ACCESS_KEY_ID", "AKIA...") +
                       line("GOOGLE_CLOUD_PROJECT", "proj") + line("NIMBO_CONFIG", "/etc/x.json") +
                       line("NIMBO_CONFIG_DIR", "https://****@h/c?****") +
                       line("NIMBO_CONFIG_CONTENT", "(set, 41 bytes)") +
                       line("NIMBO_DISABLE_PRUNE", "1"));
  // With none of the variables set, only the heading is printed.
  EXPECT_EQ(Nimbo({"debug", "env"}).out, "Environment variables:\n");
}

TEST_F(SettingsCommandsTest, DebugPaths) {
  // Config and sessions lie under .config/nimbo, data and cache in their own directories. The
  // Credentials label fills its column, so no space follows the colon, and the project line is the
  // working directory.
  const std::string want =
      "Paths:\n"
      "  Config:     " +
      UserDir() + "\n" + "  Data:       " + home_.Join(".local/share/nimbo") + "\n" +
      "  Cache:      " + home_.Join(".cache/nimbo") + "\n" +
      "  Sessions:   " + home_.Join(".config/nimbo/sessions") + "\n" +
      "  Credentials:" + home_.Join(".config/nimbo/credentials.json") + "\n" +
      "  Project:    " + project_.path() + "\n\n";
  Output r = Nimbo({"debug", "paths"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, want);

  // Once the project has a .nimbo directory, a section listing it is added.
  project_.Write(".nimbo/agents/x.md", "x");
  r = Nimbo({"debug", "paths"});
  EXPECT_EQ(r.out, want + "Project config directories:\n  " + project_.Join(".nimbo") + "\n");
}

TEST_F(SettingsCommandsTest, Logout) {
  WriteCredentials(R"({"openai_api_key": "k"})");
  Output r = Nimbo({"auth", "logout"});
  // Logout deletes the credentials file.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(platform::Exists(home_.Join(".config/nimbo/credentials.json")));
  // A second logout finds nothing, says so and still exits 0.
  r = Nimbo({"auth", "logout"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("No credentials found to remove"));
}

TEST_F(SettingsCommandsTest, LoginFromAPipeFailsWithoutWriting) {
  WriteCredentials(R"({"openai_api_key": "k"})");
  const std::string before = home_.Read(".config/nimbo/credentials.json");
  // `auth` alone and the top-level `login` alias both run the key login. With no key to read, each
  // fails and leaves the credentials file byte for byte.
  for (const char* word : {"auth", "login"}) {
    Output r = Nimbo({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: failed to read API key: ")) << word;
    EXPECT_EQ(home_.Read(".config/nimbo/credentials.json"), before);
  }
}

}  // namespace
}  // namespace nimbo::cli
