/*
 * Checks the settings record's JSON form and its readers and writers against exact expected
 * output. ToJSON is pinned byte for byte, then read back through DecodeConfig to prove the round
 * trip. The loose decoding rules and their key-path errors are checked case by case, alongside
 * IsSecretName's word rule, the DefaultModels table and the read-only accessors. The SaveConfig
 * tests write to temporary directories and check the file's text, its permission bits and what is
 * left in the directory.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::config {
namespace {

using ::testing::HasSubstr;

// Pretty-printed form, so the expected text below can be compared whole and fed back to the
// parser.
std::string Indented(const Config& c) { return platform::MarshalIndent(ToJSON(c)); }

TEST(ConfigJSON, EmptyRecordWritesOnlyAlwaysWrittenKeys) {
  // Only the always-written keys survive on an empty record: numbers as 0, switches as false, and
  // the always-written records permission and server as {} because every field inside them is
  // empty.
  EXPECT_EQ(platform::Marshal(ToJSON(EmptyConfig())),
            R"({"provider":"","model":"","max_tokens":0,"temperature":0,"permission":{},)"
            R"("streaming":false,"verbose":false,"auto_title":false,"snapshot":false,)"
            R"("compaction":false,"server":{}})");
}

// Built on EmptyConfig rather than Config so no default (theme "dark", server port) leaks into the
// output unless set here.
Config KnownRecord() {
  Config c = EmptyConfig();
  c.provider = "openai";
  c.model = "gpt-x";
  c.max_tokens = 4096;
  c.temperature = 0.5;
  c.openai_api_key = "sk-<a&b>";
  c.default_agent = "coder";
  c.agent["coder"].steps = 7;
  c.agent["coder"].options["reasoning"] = Json{{"effort", "high"}};
  c.provider_config["groq"].options.emplace().api_key = "gk";
  c.permission.edit["*.md"] = "allow";
  c.permission.doom_loop = "deny";
  c.streaming = true;
  c.server.port = 4096;
  c.server.hostname = "localhost";
  c.mcp["files"].command = {"npx", "srv"};
  c.mcp["files"].enabled = false;
  c.mcp["web"].url = "http://127.0.0.1:1";
  // An optional record that is present is written even when every field is empty, giving
  // "keybinds": {}.
  c.keybinds.emplace();  // present but empty
  c.command["review"].description = "Review";
  // scroll_acceleration is present but false; its enabled key is always written, so it still
  // appears.
  c.tui.emplace().scroll_acceleration.emplace();
  c.compaction_config.emplace().auto_ = false;
  c.layout = "wide";
  // Must never reach the JSON; the round-trip test clears it before comparing.
  c.config_dirs = {"/never/written"};
  return c;
}

TEST(ConfigJSON, KnownRecordIsWrittenExactly) {
  // MCP entries carry "type": "" and commands carry "template": "" because those keys are always
  // written. template_ and auto_ appear under their JSON names.
  EXPECT_EQ(Indented(KnownRecord()), R"({
  "provider": "openai",
  "model": "gpt-x",
  "max_tokens": 4096,
  "temperature": 0.5,
  "openai_api_key": "sk-\u003ca\u0026b\u003e",
  "default_agent": "coder",
  "agent": {
    "coder": {
      "steps": 7,
      "options": {
        "reasoning": {
          "effort": "high"
        }
      }
    }
  },
  "provider_config": {
    "groq": {
      "options": {
        "api_key": "gk"
      }
    }
  },
  "permission": {
    "edit": {
      "*.md": "allow"
    },
    "doom_loop": "deny"
  },
  "streaming": true,
  "verbose": false,
  "auto_title": false,
  "snapshot": false,
  "compaction": false,
  "server": {
    "port": 4096,
    "hostname": "localhost"
  },
  "mcp": {
    "files": {
      "type": "",
      "command": [
        "npx",
        "srv"
      ],
      "enabled": false
    },
    "web": {
      "type": "",
      "url": "http://127.0.0.1:1"
    }
  },
  "keybinds": {},
  "command": {
    "review": {
      "template": "",
      "description": "Review"
    }
  },
  "tui": {
    "scroll_acceleration": {
      "enabled": false
    }
  },
  "compaction_config": {
    "auto": false
  },
  "layout": "wide"
})");
}

// Decoding onto EmptyConfig reads keys left out of the JSON as empty, not as defaults, so the
// decoded record equals the written one.
TEST(ConfigJSON, RoundTripsThroughDecode) {
  Config want = KnownRecord();
  auto parsed = platform::ParseJSON(Indented(want));
  ASSERT_TRUE(parsed);
  auto got = DecodeConfig(*parsed);
  ASSERT_TRUE(got) << got.error().What();
  // config_dirs is never written, so the decoded record cannot have it.
  want.config_dirs.clear();
  EXPECT_EQ(*got, want);
}

TEST(ConfigJSON, DecodesLoosely) {
  struct Case {
    const char* json;
    std::function<void(const Config&)> check;
  };
  // Each case traces one loose rule. "4096" and " 12 " become whole numbers with spaces trimmed,
  // and 100.9 drops its fraction to 100. "T", 1 and "1" become true, while 5 and 1.5 become the
  // texts "5" and "1.5". A comma text splits into a list, and "" gives an empty list. Keys match
  // without case ("SERVER"/"Port"), and unknown keys and null are ignored.
  const Case cases[] = {
      {R"({"max_tokens": "4096"})", [](const Config& c) { EXPECT_EQ(c.max_tokens, 4096); }},
      {R"({"max_tokens": 100.9})", [](const Config& c) { EXPECT_EQ(c.max_tokens, 100); }},
      {R"({"max_tokens": " 12 "})", [](const Config& c) { EXPECT_EQ(c.max_tokens, 12); }},
      {R"({"streaming": "false", "verbose": "T", "snapshot": 1, "compaction": "1"})",
       [](const Config& c) {
         EXPECT_FALSE(c.streaming);
         EXPECT_TRUE(c.verbose);
         EXPECT_TRUE(c.snapshot);
         EXPECT_TRUE(c.compaction);
       }},
      {R"({"temperature": "0.25", "model": 5, "theme": 1.5})",
       [](const Config& c) {
         EXPECT_EQ(c.temperature, 0.25);
         EXPECT_EQ(c.model, "5");
         EXPECT_EQ(c.theme, "1.5");
       }},
      {R"({"instructions": "a.md,b.md", "disabled_providers": ""})",
       [](const Config& c) {
         EXPECT_EQ(c.instructions, (std::vector<std::string>{"a.md", "b.md"}));
         EXPECT_TRUE(c.disabled_providers.empty());
       }},
      {R"({"Provider": "x", "SERVER": {"Port": "8080"}, "unknown": {"deep": [1]}})",
       [](const Config& c) {
         EXPECT_EQ(c.provider, "x");
         EXPECT_EQ(c.server.port, 8080);
       }},
      {R"({"agent": {"coder": {"steps": "3", "tools": "bash,read"}}, "model": null})",
       [](const Config& c) {
         EXPECT_EQ(c.agent.at("coder").steps, 3);
         EXPECT_EQ(c.agent.at("coder").tools, (std::vector<std::string>{"bash", "read"}));
       }},
      {R"({"mcp": {"a": {"enabled": "false"}, "b": {}}})",
       [](const Config& c) {
         // The optional switch keeps the difference between "false" given and not given; absent
         // stays nullopt, which counts as enabled.
         EXPECT_EQ(c.mcp.at("a").enabled, false);
         EXPECT_FALSE(c.mcp.at("b").enabled.has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = platform::ParseJSON(c.json);
    ASSERT_TRUE(parsed);
    auto got = DecodeConfig(*parsed);
    ASSERT_TRUE(got) << got.error().What();
    c.check(*got);
  }
}

TEST(ConfigJSON, UnconvertibleValueNamesItsKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  // Each case fails on a different kind of value. The words "four" and "yes" do not convert, text
  // is given where a record is needed, and an object is given where a list is needed. 1e12 does
  // not fit max_tokens's int, and list elements are named by index. In the last case 1 would pass
  // as "1", so the error is on element [1].
  const Case cases[] = {
      {R"({"max_tokens": "four"})", "\"max_tokens\""},
      {R"({"streaming": "yes"})", "\"streaming\""},
      {R"({"server": "localhost"})", "\"server\""},
      {R"({"agent": {"coder": {"steps": "many"}}})", "\"agent.coder.steps\""},
      {R"({"mcp": {"x": {"command": {"a": 1}}}})", "\"mcp.x.command\""},
      {R"({"max_tokens": 1e12})", "\"max_tokens\""},
      {R"({"instructions": [1, {"a": 1}]})", "\"instructions[1]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DecodeConfig(*platform::ParseJSON(c.json));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), HasSubstr(c.key));
  }
}

// A project's {env:NAME} is refused by the words of the name, split at
// "_": a secret's word anywhere, a word ending like one (PGPASSWORD), or a
// name ending in APIKEY; a word that merely begins like one (AUTHOR,
// KEYBOARD, TOKENIZERS) or holds one (COMPASS) is no secret.
TEST(IsSecretName, ByWord) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case cases[] = {
      {"OPENAI_API_KEY", true},
      {"GH_TOKEN", true},
      {"DB_PASSWORD", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"MY_AUTH", true},
      {"SESSION_SECRET", true},
      {"MYSQL_PASSWD", true},
      {"SMTP_PASS", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"AZURE_CREDENTIAL", true},
      {"OPENAI_APIKEY", true},
      {"APIKEY", true},
      {"KEY", true},
      {"github_token", true},
      {"PGPASSWORD", true},
      {"NGROK_AUTHTOKEN", true},
      {"APP_CLIENTSECRET", true},
      {"SESSION_COOKIE", true},
      {"GIT_AUTHOR_NAME", false},
      {"KEYBOARD_LAYOUT", false},
      {"TOKENIZERS_PARALLELISM", false},
      {"COMPASS_DIR", false},
      {"PASSENGER_ENV", false},
      {"MONKEY_DIR", false},
      {"HOME", false},
      {"", false},
  };
  // The streamed name identifies which case failed.
  for (const Case& c : cases) EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;
}

TEST(DefaultModels, TableRows) {
  const auto& table = DefaultModels();
  // Every row is keyed by its own provider name; perplexity and replicate are the rows checked for
  // lacking tool support.
  EXPECT_EQ(table.size(), 23u);
  for (const auto& [name, info] : table) EXPECT_EQ(info.provider, name);
  EXPECT_EQ(table.at("openai").context_window, 1047576);
  EXPECT_EQ(table.at("azure").context_window, 1047576);
  EXPECT_FALSE(table.at("perplexity").supports_tools);
  EXPECT_FALSE(table.at("replicate").supports_tools);
  // ToJSON of a ModelInfo writes id, name, provider, context_window, max_output, supports_tools in
  // that order.
  EXPECT_EQ(platform::Marshal(ToJSON(table.at("anthropic"))),
            R"({"id":"claude-sonnet-4-5","name":"Claude Sonnet 4.5","provider":"anthropic",)"
            R"("context_window":200000,"max_output":16384,"supports_tools":true})");
}

TEST(Accessors, DefaultModelAndModelInfo) {
  // A default-constructed Config has an empty model, so the provider's row decides, and a provider
  // without a row gets the fallback model.
  Config none;
  EXPECT_EQ(none.GetDefaultModel("anthropic"), "claude-sonnet-4-5");
  EXPECT_EQ(none.GetDefaultModel("copilot"), "claude-sonnet-4.5");
  EXPECT_EQ(none.GetDefaultModel("nosuch"), "claude-sonnet-4-20250514");
  // The fallback ModelInfo puts the provider name in both name and provider, with 128000 context,
  // 8192 output and tools on.
  EXPECT_EQ(none.GetModelInfo("nosuch"),
            (ModelInfo{"claude-sonnet-4-20250514", "nosuch", "nosuch", 128000, 8192, true}));
  EXPECT_EQ(none.GetModelInfo("sambanova").id, "Meta-Llama-3.3-70B-Instruct");

  // A set model wins in GetDefaultModel for every provider. GetModelInfo ignores it for providers
  // with a row and uses it only for "nosuch", which has none.
  Config set;
  set.model = "my-model";
  EXPECT_EQ(set.GetDefaultModel("anthropic"), "my-model");
  EXPECT_EQ(set.GetDefaultModel("nosuch"), "my-model");
  ModelInfo anthropic = set.GetModelInfo("anthropic");
  EXPECT_EQ(anthropic.id, "claude-sonnet-4-5");
  EXPECT_EQ(anthropic.context_window, 200000);
  EXPECT_EQ(anthropic.max_output, 16384);
  EXPECT_EQ(set.GetModelInfo("nosuch").id, "my-model");
}

TEST(Accessors, GetAPIKey) {
  Config c;
  c.groq_api_key = "top-groq";
  c.anthropic_api_key = "top-anthropic";
  c.github_token = "gh";
  c.provider_config["anthropic"].api_key = "override";
  c.provider_config["anthropic"].options.emplace().api_key = "opt-anthropic";
  c.provider_config["xai"].base_url = "http://x";
  // provider_config's api_key beats its options.api_key, which beats the top-level field.
  EXPECT_EQ(c.GetAPIKey("anthropic"), "override");
  EXPECT_EQ(c.GetAPIKey("groq"), "top-groq");
  // copilot's top-level field is github_token.
  EXPECT_EQ(c.GetAPIKey("copilot"), "gh");
  // An entry with only base_url yields no key, and xai has no top-level field to fall back on.
  EXPECT_EQ(c.GetAPIKey("xai"), "");
  EXPECT_EQ(c.GetAPIKey("nosuch"), "");
  c.provider_config["groq"].options.emplace().api_key = "opt-groq";
  EXPECT_EQ(c.GetAPIKey("groq"), "opt-groq");
  // An emptied options.api_key counts as unset, so lookup falls through to the top-level groq key
  // again.
  c.provider_config["groq"].options->api_key.clear();
  EXPECT_EQ(c.GetAPIKey("groq"), "top-groq");
}

TEST(Accessors, Minor) {
  Config c;
  c.provider = "openai";
  c.model = "m";
  c.max_tokens = 10;
  EXPECT_EQ(c.String(), "Config{Provider: openai, Model: m, MaxTokens: 10}");
  EXPECT_EQ(c.GetSmallModel(), "claude-haiku-3-5");

  // An empty enabled list allows every provider. A non-empty one allows only those listed, and the
  // disabled list wins over it.
  EXPECT_TRUE(c.IsProviderEnabled("x"));
  c.enabled_providers = {"a"};
  EXPECT_TRUE(c.IsProviderEnabled("a"));
  EXPECT_FALSE(c.IsProviderEnabled("x"));
  c.disabled_providers = {"a"};
  EXPECT_FALSE(c.IsProviderEnabled("a"));

  c.compaction = true;
  EXPECT_TRUE(c.IsAutoCompactionEnabled());
  EXPECT_TRUE(c.IsPruningEnabled());
  // compaction_config's switches override the top-level compaction switch once present.
  c.compaction_config.emplace();
  c.compaction_config->auto_ = false;
  c.compaction_config->prune = false;
  EXPECT_FALSE(c.IsAutoCompactionEnabled());
  EXPECT_FALSE(c.IsPruningEnabled());

  // GetKeybinds fills each empty field from DefaultKeybinds, whether keybinds is absent or only
  // partly set.
  EXPECT_EQ(c.GetKeybinds().leader, "ctrl+x");
  c.keybinds.emplace().app_exit = "q";
  Keybinds k = c.GetKeybinds();
  EXPECT_EQ(k.leader, "ctrl+x");
  EXPECT_EQ(k.app_exit, "q");
}

TEST(Accessors, ConfigAndProjectDir) {
  nimbo::testing::TempDir tmp;
  {
    nimbo::testing::ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(GetConfigDir(), tmp.path() + "/.config/nimbo");
  }
  {
    nimbo::testing::ScopedEnv home("HOME", "");
    EXPECT_EQ(GetConfigDir(), ".nimbo");
  }
  {
    // An unset HOME and an empty one both fall back to the relative ".nimbo".
    nimbo::testing::ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(GetConfigDir(), ".nimbo");
  }
  EXPECT_EQ(GetProjectDir(), platform::WorkingDir());
}

// ---- SaveConfig ---------------------------------------------------------------

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Masks off the file-type bits, leaving the permission and special bits; a failed stat fails the
  // calling test.
  return st.st_mode & 07777;
}

TEST(SaveConfig, CreatesPrivateFileAndDirectory) {
  nimbo::testing::TempDir tmp;
  // Neither a nor a/b exists yet; SaveConfig must create both with 0700.
  std::string file = tmp.Join("a/b/nimbo.json");
  Config c = EmptyConfig();
  c.provider = "openai";
  c.theme = "light";
  c.anthropic_api_key = "from-env-never-written";
  // Only the named keys are written, so anthropic_api_key stays out. In a new file they appear in
  // the order given, and server shows as {} since it is always written.
  ASSERT_TRUE(c.SaveConfig(file, {"provider", "theme", "server"}));
  EXPECT_EQ(tmp.Read("a/b/nimbo.json"),
            "{\n  \"provider\": \"openai\",\n  \"theme\": \"light\",\n  \"server\": {}\n}");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
}

TEST(SaveConfig, ReplacesOnlyChangedKeysOfTheRawFile) {
  nimbo::testing::TempDir tmp;
  // JSONC with a comment and a trailing comma is accepted as the raw file.
  tmp.Write("nimbo.json", R"({
  // the user's own file
  "Provider": "anthropic",
  "openai_api_key": "{env:OPENAI_API_KEY}",
  "agent": {"coder": {"model": "keep"}},
  "theme": "dark",
  "mcp": {"old": {"type": "local"}},
})");
  ::chmod(tmp.Join("nimbo.json").c_str(), 0644);
  Config c = EmptyConfig();
  c.provider = "openai";
  c.openai_api_key = "sk-resolved-secret";
  c.agent["coder"].model = "merged-from-elsewhere";
  c.mcp["new"].type = "remote";
  c.mcp["new"].url = "http://127.0.0.1:9";
  // theme is empty in the record, so it leaves the file.
  ASSERT_TRUE(c.SaveConfig(tmp.Join("nimbo.json"), {"provider", "mcp", "theme"}));
  EXPECT_EQ(tmp.Read("nimbo.json"), R"({
  "openai_api_key": "{env:OPENAI_API_KEY}",
  "agent": {
    "coder": {
      "model": "keep"
    }
  },
  "mcp": {
    "new": {
      "type": "remote",
      "url": "http://127.0.0.1:9"
    }
  },
  "provider": "openai"
})");
  EXPECT_EQ(ModeOf(tmp.Join("nimbo.json")), 0600u);
  auto entries = platform::ReadDir(tmp.path());
  ASSERT_TRUE(entries);
  // The atomic replace must leave no temporary file beside the target.
  EXPECT_EQ(entries->size(), 1u) << "temporary file left behind";
}

TEST(SaveConfig, RefusesToClobberWhatItCannotRead) {
  nimbo::testing::TempDir tmp;
  const std::string bad = "{\"provider\": \"x\" // trailing comment spoils it\n}";
  tmp.Write("nimbo.json", bad);
  Config c;
  c.provider = "openai";
  auto st = c.SaveConfig(tmp.Join("nimbo.json"), {"provider"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("nimbo.json"));
  // The unparsable file is left byte for byte, and the error names the file.
  EXPECT_EQ(tmp.Read("nimbo.json"), bad);

  tmp.Write("list.json", "[1]");
  EXPECT_FALSE(c.SaveConfig(tmp.Join("list.json"), {"provider"}));
  EXPECT_EQ(tmp.Read("list.json"), "[1]");

  // An unknown key fails before any file is created.
  auto unknown = c.SaveConfig(tmp.Join("new.json"), {"no_such_key"});
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(platform::Exists(tmp.Join("new.json")));

  // The target is a directory: the write fails and nothing is left behind.
  ASSERT_TRUE(platform::MkdirAll(tmp.Join("dir.json")));
  // With a directory in the target's place the write fails, and the directory stays as it was.
  EXPECT_FALSE(c.SaveConfig(tmp.Join("dir.json"), {"provider"}));
  EXPECT_TRUE(platform::IsDir(tmp.Join("dir.json")));
}

}  // namespace
}  // namespace nimbo::config
