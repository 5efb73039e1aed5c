#include "internal/config/login.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/auth.h"
#include "internal/platform/file.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::config {
namespace {

using namespace std::chrono_literals;
using nimbo::testing::ScopedEnv;
using nimbo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A pseudo-terminal: the test types into the master side, the code under
// test reads the slave side as its terminal.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void Type(std::string_view s) const {
    ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  bool EchoOn() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  bool WaitForEcho(bool on) const {
    for (int i = 0; i < 1000; ++i) {
      if (EchoOn() == on) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // What the terminal showed (its echo) so far.
  std::string Shown() const {
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    fcntl(master, F_SETFL, flags);
    return out;
  }
};

// A private HOME, and a PATH with only the fake programs a test writes, so
// neither the user's files nor a real `gh` take part.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    bin_ = tmp_.Join("bin");
    home_ = tmp_.Join("home");
    EXPECT_TRUE(platform::MkdirAll(bin_));
    EXPECT_TRUE(platform::MkdirAll(home_));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.c_str()));
    for (const ProviderKeySource& row : ProviderEnvVars()) {
      for (const std::string& var : row.env_vars) {
        env_.push_back(std::make_unique<ScopedEnv>(var, nullptr));
      }
    }
  }

  void FakeGh(const std::string& body) {
    ASSERT_TRUE(platform::WriteFileAtomic(
        bin_ + "/gh", "#!/bin/sh\necho started >> \"$HOME/gh-starts\"\n" + body + "\n", 0755));
  }
  std::string CredentialsPath() const { return home_ + "/.config/nimbo/credentials.json"; }
  std::string YamlPath() const { return home_ + "/.config/nimbo/nimbo.yaml"; }
  Credentials Stored() const {
    auto c = LoadCredentials();
    EXPECT_TRUE(c);
    return c ? *c : Credentials{};
  }

  TempDir tmp_;
  std::string bin_, home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

size_t Count(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string_view::npos; p = s.find(sub, p + 1)) ++n;
  return n;
}

TEST_F(LoginTest, KeyIsTypedWithoutEchoAndEchoComesBack) {
  Pty pty;
  std::ostringstream out;
  Status st;
  std::thread login([&] { st = Login(LoginIO{.in_fd = pty.slave, .out = &out}); });
  pty.Type("2\n");
  ASSERT_TRUE(pty.WaitForEcho(false));
  pty.Type("  sk-openai-secret \n");
  login.join();
  ASSERT_TRUE(st) << st.error().What();

  EXPECT_TRUE(pty.EchoOn());
  const std::string shown = pty.Shown();
  EXPECT_THAT(shown, HasSubstr("2"));
  EXPECT_THAT(shown, Not(HasSubstr("sk-openai")));

  EXPECT_EQ(Stored().openai_api_key, "sk-openai-secret");
  EXPECT_EQ(tmp_.Read("home/.config/nimbo/nimbo.yaml"), "provider: openai\n");
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("\33[33mAPI Key\33[0m \33[90m(hidden, Enter to skip): \33[0m\n"));
  EXPECT_THAT(text, HasSubstr("\33[32m✓ OpenAI GPT API key saved\33[0m\n"));
  EXPECT_THAT(text, HasSubstr("\33[32m✓ Default provider set to: \33[0m\33[1mopenai\33[0m\n"));
  EXPECT_THAT(text, HasSubstr("\33[32m✓ Success!\33[0m Credentials saved to:\n\33[90m  " +
                              CredentialsPath() + "\33[0m\n"));
}

TEST_F(LoginTest, MenuLooksAsDocumented) {
  Pty pty;
  pty.Type("\n\n");
  std::ostringstream out;
  ASSERT_TRUE(Login(LoginIO{.in_fd = pty.slave, .out = &out}));
  const std::string text = out.str();
  EXPECT_THAT(text,
              StartsWith("\33[36m\33[1m╭" + platform::Repeat("─", 44) +
                         "╮\33[0m\n"
                         "\33[36m\33[1m│       🔐 Nimbo Authentication Setup       │\33[0m\n"));
  EXPECT_THAT(text, HasSubstr("\33[36m  1\33[0m\33[90m > \33[0mAnthropic Claude \33[90m(Sonnet 4)"
                              "\33[0m\n"));
  EXPECT_THAT(text, HasSubstr("\33[36m 18\33[0m\33[90m > \33[0mCloudflare \33[90m(Workers AI)"));
  EXPECT_THAT(text, HasSubstr("\33[36m 20\33[0m\33[90m > \33[0mMultiple providers\n\n"
                              "\33[33mEnter choice [1-20]\33[0m \33[36m(default: 1): \33[0m"));
  EXPECT_THAT(text,
              HasSubstr("\33[90mGet your API key from: \33[33mhttps://console.anthropic.com"));
  EXPECT_THAT(text, HasSubstr("\33[90m→ Skipped\33[0m\n"));
}

TEST_F(LoginTest, ChoicesAskTheRightRows) {
  struct Case {
    std::string name;
    std::string input;
    std::string gh;  // fake gh body; empty: no gh
    size_t key_prompts;
    size_t token_prompts;
    std::string yaml;  // empty: no file written
  };
  const std::string skip_all(18, '\n');
  const std::vector<Case> cases = {
      {"enter means anthropic", "\n\n", "", 1, 0, "provider: anthropic\n"},
      {"one", " 1 \n\n", "", 1, 0, "provider: anthropic\n"},
      {"copilot through gh", "3\n", "echo ' gho_from_gh '", 0, 0, "provider: copilot\n"},
      {"copilot when gh fails", "3\n\n", "exit 1", 0, 1, "provider: copilot\n"},
      {"bedrock asks nothing", "16\n", "", 0, 0, "provider: bedrock\n"},
      {"an unknown number", "21\n" + skip_all, "", 17, 1, ""},
      {"a word", "x\n" + skip_all, "", 17, 1, ""},
      {"a provider name", "anthropic\n" + skip_all, "", 17, 1, ""},
      {"the last row", "20\n" + skip_all, "", 17, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RemoveAll(home_ + "/.config");
    platform::RemoveAll(bin_ + "/gh");
    if (!c.gh.empty()) FakeGh(c.gh);
    Pty pty;
    pty.Type(c.input);
    std::ostringstream out;
    Status st = Login(LoginIO{.in_fd = pty.slave, .out = &out});
    ASSERT_TRUE(st) << st.error().What();
    const std::string text = out.str();
    EXPECT_EQ(Count(text, "API Key\33[0m"), c.key_prompts);
    EXPECT_EQ(Count(text, "GitHub Token\33[0m"), c.token_prompts);
    if (c.yaml.empty()) {
      EXPECT_FALSE(platform::Exists(YamlPath()));
      EXPECT_THAT(text, Not(HasSubstr("Default provider")));
    } else {
      EXPECT_EQ(tmp_.Read("home/.config/nimbo/nimbo.yaml"), c.yaml);
    }
    // The record is written even when everything was skipped.
    EXPECT_TRUE(platform::Exists(CredentialsPath()));
  }
}

TEST_F(LoginTest, CopilotRowStoresTheGhToken) {
  FakeGh("echo gho_from_gh");
  Pty pty;
  pty.Type("3\n");
  std::ostringstream out;
  ASSERT_TRUE(Login(LoginIO{.in_fd = pty.slave, .out = &out}));
  EXPECT_EQ(Stored().github_token, "gho_from_gh");
  EXPECT_THAT(out.str(), HasSubstr("\33[32m✓ Auto-detected GitHub token from 'gh auth'\33[0m\n"));
  // The client answers only its device login: the menu says so, and does
  // not send the user off to a refusal.
  EXPECT_THAT(out.str(), HasSubstr("run 'nimbo auth copilot' as well"));
  EXPECT_THAT(out.str(), HasSubstr("nimbo auth copilot\33[0m\33[33m to sign in to GitHub Copilot"));
  EXPECT_THAT(out.str(), Not(HasSubstr("You can now run")));
}

TEST_F(LoginTest, CopilotRowWithADeviceLoginSaysNothingMore) {
  FakeGh("echo gho_from_gh");
  tmp_.Write("home/.config/nimbo/copilot_oauth.json", R"({"access_token":"gho_device"})");
  Pty pty;
  pty.Type("3\n");
  std::ostringstream out;
  ASSERT_TRUE(Login(LoginIO{.in_fd = pty.slave, .out = &out}));
  EXPECT_THAT(out.str(), Not(HasSubstr("nimbo auth copilot")));
  EXPECT_THAT(out.str(), HasSubstr("You can now run"));
}

TEST_F(LoginTest, MultipleStoresEachAnswerAndKeepsSkippedKeys) {
  ASSERT_TRUE(SaveCredentials(
      Credentials{.anthropic_api_key = "sk-ant-old", .custom_providers = {{"mine", "k"}}}));
  // Rows in order: anthropic, openai, copilot (no gh), google, groq, ...
  // replicate last; bedrock asks nothing.
  std::string input = "x\n";
  for (std::string_view provider :
       {"anthropic", "openai", "copilot", "google", "groq", "openrouter", "xai", "deepseek",
        "mistral", "deepinfra", "cerebras", "together", "cohere", "perplexity", "azure", "gitlab",
        "cloudflare-workers-ai", "replicate"}) {
    if (provider == "groq") {
      input += "gsk-groq\n";
    } else if (provider == "replicate") {
      input += "r8-rep\n";
    } else if (provider == "copilot") {
      input += "ghp-typed\n";
    } else {
      input += "\n";
    }
  }
  Pty pty;
  pty.Type(input);
  std::ostringstream out;
  ASSERT_TRUE(Login(LoginIO{.in_fd = pty.slave, .out = &out}));

  Credentials c = Stored();
  EXPECT_EQ(c.anthropic_api_key, "sk-ant-old");
  EXPECT_EQ(c.groq_api_key, "gsk-groq");
  EXPECT_EQ(c.replicate_api_token, "r8-rep");
  EXPECT_EQ(c.github_token, "ghp-typed");
  EXPECT_EQ(c.custom_providers.at("mine"), "k");
  EXPECT_TRUE(c.openai_api_key.empty());

  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("\33[32m✓ Groq API key saved\33[0m"));
  EXPECT_THAT(text, HasSubstr("\33[32m✓ GitHub token saved\33[0m"));
  // Bedrock says plainly that nothing is kept, and where its keys come from.
  EXPECT_THAT(text, HasSubstr("Nothing is stored for AWS Bedrock"));
  EXPECT_THAT(text, HasSubstr("Set AWS_ACCESS_KEY_ID & AWS_SECRET_ACCESS_KEY"));
  EXPECT_THAT(text, Not(HasSubstr("AWS Bedrock API key saved")));
  EXPECT_FALSE(platform::Exists(YamlPath()));
}

TEST_F(LoginTest, NoTerminalFailsWithoutTouchingAnything) {
  ASSERT_TRUE(SaveCredentials(Credentials{.openai_api_key = "sk-kept"}));
  const std::string before = tmp_.Read("home/.config/nimbo/credentials.json");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string piped = "2\nsk-piped\n";
  ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(fds[1]);

  std::ostringstream out;
  Status st = Login(LoginIO{.in_fd = fds[0], .out = &out});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to read API key: inappropriate ioctl for device");
  EXPECT_EQ(tmp_.Read("home/.config/nimbo/credentials.json"), before);
  EXPECT_FALSE(platform::Exists(YamlPath()));

  // Only the choice was taken from the pipe.
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "sk-piped\n");
}

TEST_F(LoginTest, UnusableCredentialsFileIsNeverReplaced) {
  tmp_.Write("home/.config/nimbo/credentials.json", "{\"openai_api_key\": \"sk-1\",");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[1]);
  std::ostringstream out;
  Status st = Login(LoginIO{.in_fd = fds[0], .out = &out});
  ::close(fds[0]);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr(CredentialsPath()));
  EXPECT_THAT(st.error().What(), HasSubstr("failed to parse credentials file"));
  EXPECT_EQ(tmp_.Read("home/.config/nimbo/credentials.json"), "{\"openai_api_key\": \"sk-1\",");
  EXPECT_THAT(out.str(), Not(HasSubstr("Select your AI provider")));
}

TEST_F(LoginTest, EchoIsRestoredWhenASignalEndsTheRead) {
  struct Case {
    std::string name;
    bool by_key;  // ctrl+c typed at the terminal, else kill()
    int sig;
  };
  for (const Case& c : {Case{"ctrl+c", true, SIGINT}, Case{"SIGTERM", false, SIGTERM},
                        Case{"SIGHUP", false, SIGHUP}}) {
    SCOPED_TRACE(c.name);
    Pty pty;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child makes the terminal its own, so ctrl+c signals it.
      setsid();
      ioctl(pty.slave, TIOCSCTTY, 0);
      std::ostringstream sink;
      auto r = readHiddenInput(pty.slave, sink, "Key: ");
      _exit(r ? 0 : 3);
    }
    ASSERT_TRUE(pty.WaitForEcho(false));
    if (c.by_key) {
      pty.Type("\x03");
    } else {
      ASSERT_EQ(kill(pid, c.sig), 0);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(10ms);
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_TRUE(pty.EchoOn());
  }
}

TEST_F(LoginTest, HiddenInputEndOfInput) {
  Pty pty;
  std::ostringstream out;
  std::thread typist([&] {
    ASSERT_TRUE(pty.WaitForEcho(false));
    pty.Type("\x04");  // ctrl+d on an empty line
  });
  auto r = readHiddenInput(pty.slave, out, "Key: ");
  typist.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "EOF");
  EXPECT_EQ(out.str(), "Key: \n");
  EXPECT_TRUE(pty.EchoOn());
}

TEST_F(LoginTest, SaveDefaultProvider) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "provider: openai\n"},
      {"empty file", "", "provider: openai\n"},
      {"no final line break", "model: gpt-4o", "model: gpt-4o\nprovider: openai\n"},
      {"indented line replaced whole", "  provider: groq", "provider: openai"},
      {"first of two replaced", "provider: a\nmodel: m\nprovider: b\n",
       "provider: openai\nmodel: m\nprovider: b\n"},
      {"only inside other keys: unchanged", "default_provider: x\n# provider: y\n",
       "default_provider: x\n# provider: y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RemoveAll(home_ + "/.config");
    if (c.before) tmp_.Write("home/.config/nimbo/nimbo.yaml", *c.before);
    ASSERT_TRUE(saveDefaultProvider("openai"));
    EXPECT_EQ(tmp_.Read("home/.config/nimbo/nimbo.yaml"), c.want);
  }
}

TEST_F(LoginTest, LogoutTwice) {
  ASSERT_TRUE(SaveCredentials(Credentials{.openai_api_key = "sk"}));
  tmp_.Write("home/.config/nimbo/copilot_oauth.json", R"({"access_token":"gho"})");
  std::ostringstream first, second;
  ASSERT_TRUE(Logout(first));
  EXPECT_EQ(first.str(),
            "\n\33[32m✓ Credentials removed successfully\33[0m\n"
            "\33[36mRun \33[33mnimbo login\33[36m to configure new credentials\33[0m\n\n");
  EXPECT_FALSE(platform::Exists(CredentialsPath()));
  EXPECT_TRUE(platform::Exists(home_ + "/.config/nimbo/copilot_oauth.json"));
  ASSERT_TRUE(Logout(second));
  EXPECT_EQ(second.str(), "\33[33mℹ No credentials found to remove\33[0m\n");
}

TEST_F(LoginTest, KeyLookupCountsTheCopilotLogin) {
  FakeGh("echo gho_from_gh");
  EXPECT_EQ(CopilotLoginToken(), "");
  tmp_.Write("home/.config/nimbo/copilot_oauth.json",
             R"({"access_token":"gho_device","created_at":1700000000})");
  EXPECT_EQ(CopilotLoginToken(), "gho_device");

  auto key = GetAPIKeyWithFallback("copilot", Config{});
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "gho_device");
  EXPECT_THAT(ListAvailableProviders(Config{}), ::testing::ElementsAre("copilot"));
  // Found before `gh` would have been asked.
  EXPECT_FALSE(platform::Exists(home_ + "/gh-starts"));

  // It is the one key: no GitHub token stands in front of it.
  ScopedEnv token("GITHUB_TOKEN", "ghp_env");
  ASSERT_TRUE(SaveCredentials(Credentials{.github_token = "ghp_stored"}));
  Config cfg;
  cfg.github_token = "ghp_settings";
  EXPECT_EQ(*GetAPIKeyWithFallback("copilot", cfg), "gho_device");
}

}  // namespace
}  // namespace nimbo::config
