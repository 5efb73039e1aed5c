#include "cmd/nimbo/mask.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbo::cli {
namespace {

using platform::OrderedJson;

// Display masking is by part of a name, wider than the loader's word rule:
// a name that rule reads as a secret is masked, and so is one that merely
// holds such a part.
TEST(IsMaskedNameTest, PartsOfNames) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case cases[] = {
      {"ANTHROPIC_API_KEY", true},
      {"api_key", true},
      {"apiKey", true},
      {"github_token", true},
      {"max_tokens", true},
      {"client_secret", true},
      {"db_password", true},
      {"PASSPHRASE", true},
      {"Authorization", true},
      {"oauth", true},
      {"credentials", true},
      {"Cookie", true},
      {"keybinds", true},
      {"GIT_AUTHOR_NAME", true},
      {"TOKENIZERS_PARALLELISM", true},
      {"OPENAI_APIKEY", true},
      {"DB_PASSWD", true},
      {"NIMBO_CONFIG", false},
      {"auto_title", false},
      {"input_paste", false},
      {"permission", false},
      {"url", false},
      {"GOOGLE_CLOUD_PROJECT", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMaskedName(c.name), c.secret) << c.name;
    if (config::IsSecretName(c.name)) {
      EXPECT_TRUE(IsMaskedName(c.name)) << c.name;
    }
  }
}

TEST(MaskSecretTest, ShowsAtMostFourBytes) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "1234..."},
      {"sk-abcdefghijklm", "sk-a..."},
      {"ab\xc3\xa9"
       "defghij",
       "ab\xc3\xa9..."},  // é ends at byte 4
      {"abc\xc3\xa9"
       "efghij",
       "abc..."},         // é would be split
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.value), c.want) << c.value;
}

TEST(MaskURLsTest, UserPartAndQuery) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"https://example.com/v1", "https://example.com/v1"},
      {"https://user:pw@example.com/v1", "https://****@example.com/v1"},
      {"https://alice:longpassword@h/x", "https://alic...@h/x"},
      {"https://h/x?key=abcdefghijklmnop", "https://h/x?key=..."},
      {"https://h/x?a=1#frag", "https://h/x?****#frag"},
      {"https://h/x#frag?notquery", "https://h/x#frag?notquery"},
      {"http://u:p@h?token=0123456789abcdef", "http://****@h?toke..."},
      {"run --url=wss://me:secretsecret@h/s now", "run --url=wss://me:s...@h/s now"},
      {"a https://h/?q=1 and ftp://x:y@z", "a https://h/?**** and ftp://****@z"},
      {"not a url ://x", "not a url ://x"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLs(c.text), c.want) << c.text;
}

TEST(MaskCommandWordsTest, SecretsOnACommandLine) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"srv", "--api-key=sk-0123456789abcdef", "--port=8"},
       {"srv", "--api-key=sk-0...", "--port=8"}},
      {{"srv", "--token", "ghp_0123456789abcdef", "-v"}, {"srv", "--token", "ghp_...", "-v"}},
      {{"env", "GITHUB_TOKEN=ghp_0123456789abcdef", "srv"}, {"env", "GITHUB_TOKEN=ghp_...", "srv"}},
      {{"srv", "-p", "secretpassword1"}, {"srv", "-p", "secretpassword1"}},  // no name, no mask
      {{"srv", "--password", "--other"}, {"srv", "--password", "--other"}},
      {{"srv", "--url=https://u:longpassword@h/x"}, {"srv", "--url=https://u:lo...@h/x"}},
      {{"srv", "--key="}, {"srv", "--key="}},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCommandWords(c.words), c.want);
  EXPECT_EQ(MaskCommandLine("srv --api-key sk-0123456789abcdef  --x"),
            "srv --api-key sk-0...  --x");
}

TEST(MaskSecretsTest, WalksTheRecord) {
  const std::string key = "0123456789abcdef";  // 16 bytes
  OrderedJson v = OrderedJson::parse(R"({
    "anthropic_api_key": "0123456789abcdef",
    "max_tokens": 16384,
    "streaming": true,
    "keybinds": {"leader": "ctrl+x"},
    "provider_config": {"groq": {"api_key": "0123456789abcdef", "base_url": "https://h/v1",
                                 "options": {"api_key": "0123456789abcdef", "timeout": 5}}},
    "mcp": {"fs": {"type": "remote", "url": "https://h/mcp?token=0123456789abcdef",
                   "env": {"HOME_DIR": "0123456789abcdef"},
                   "headers": {"X-Custom": "0123456789abcdef"}},
            "gh": {"type": "local", "command": ["srv", "--api-key=0123456789abcdef",
                                                "--token", "0123456789abcdef"]}},
    "agent": {"coder": {"options": {"tokens": ["0123456789abcdef"], "depth": "deep"}}}
  })");
  MaskSecrets(v);
  EXPECT_EQ(v["anthropic_api_key"], "0123...");
  EXPECT_EQ(v["max_tokens"], 16384);
  EXPECT_EQ(v["streaming"], true);
  EXPECT_EQ(v["keybinds"]["leader"], "ctrl+x");
  EXPECT_EQ(v["provider_config"]["groq"]["api_key"], "0123...");
  EXPECT_EQ(v["provider_config"]["groq"]["base_url"], "https://h/v1");
  EXPECT_EQ(v["provider_config"]["groq"]["options"]["api_key"], "0123...");
  EXPECT_EQ(v["provider_config"]["groq"]["options"]["timeout"], 5);
  EXPECT_EQ(v["mcp"]["fs"]["url"], "https://h/mcp?toke...");
  EXPECT_EQ(v["mcp"]["fs"]["env"]["HOME_DIR"], "0123...");
  EXPECT_EQ(v["mcp"]["fs"]["headers"]["X-Custom"], "0123...");
  EXPECT_EQ(v["mcp"]["gh"]["command"],
            OrderedJson::parse(R"(["srv", "--api-key=0123...", "--token", "0123..."])"));
  EXPECT_EQ(v["agent"]["coder"]["options"]["tokens"][0], "0123...");
  EXPECT_EQ(v["agent"]["coder"]["options"]["depth"], "deep");
  EXPECT_EQ(v.dump().find(key), std::string::npos);
}

}  // namespace
}  // namespace nimbo::cli
