/*
 * Tests the command layer in two ways: through Main, with the executable's real command set and
 * captured streams, and through small CommandTree instances built per case so that each case
 * controls its commands, options and words. The tree cases cover argument-rule and parser errors,
 * help output, the words and options that reach an action, command names used in other roles, and
 * the unbound tree used for completion. The remaining tests check flag overrides on a loaded
 * config, the provider key checks in a scrubbed environment, and how StreamPrinter routes stream
 * events and copes with a broken output stream.
 */
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "cmd/nimbo/command.h"
#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/run.h"
#include "internal/config/providers.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The exit code and everything written to each stream by one call of Main.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the real command set in-process; Main turns an error into code 1 and an "Error: " line on
// err, as the cases below expect.
Outcome Exec(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Main(args, {out, err});
  return {code, out.str(), err.str()};
}

TEST(CommandTreeTest, ArgumentRulesAndParserErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each message is compared whole: the argument-rule texts come from ArgRule::Check, the
  // unknown-word texts from Execute's handling of leftover words, and the help topic text from the
  // help command.
  const std::vector<Case> cases = {
      {{"run"}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"session", "delete"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"export", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"config", "set", "theme"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"models", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"upgrade", "1", "2", "3"}, "Error: accepts at most 1 arg(s), received 3\n"},
      {{"mcp", "rm"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"completion"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"nimbo\"\n"},
      {{"run", "--bogus", "x"}, "Error: unknown flag: --bogus\n"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"help", "nope"}, "Error: unknown help topic \"nope\"\n"},
  };
  // Every failure gives code 1 and writes nothing to out, whichever layer produced it.
  for (const Case& c : cases) {
    Outcome o = Exec(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
  }
  // Required options are refused before the action.
  for (auto args : std::vector<std::vector<std::string>>{{"mcp", "add"}, {"agent", "create"}}) {
    // Both commands take a required --name, which bindOptions declares even when no word starts
    // with "-", so the parser refuses its absence with a message that begins with the option.
    Outcome o = Exec(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, StartsWith("Error: --name"));
  }
}

TEST(CommandTreeTest, HelpAndGroups) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // in the help text
  };
  // Help goes to out with code 0 in three ways: through --help or -h, through the help command,
  // and by running a group such as session or debug, which has no action.
  const std::vector<Case> cases = {
      {{"--help"}, "Nimbo is an advanced AI coding agent"},
      {{"-h"}, "Available Commands:\n  agent "},
      {{"session"}, "Usage:\n  nimbo session [command]"},
      {{"debug"}, "  paths    Show nimbo paths (data, config, cache)"},
      {{"help", "session", "list"},
       "--format string   Output format (table, json) (default \"table\")"},
      {{"run", "--help"}, "Usage:\n  nimbo run [message...] [flags]"},
      {{"serve", "-h"}, "-P, --port int   Port to listen on (default 4096)"},
      {{"agent", "create", "--help"}, "The file is placed in .nimbo/agents/ directory."},
      {{"auth", "-h"}, "Aliases:\n  auth, login"},
      {{"uninstall", "-h"}, "-c, --keep-config"},
      {{"tools", "-h"}, "Global Flags:\n  -a, --agent string"},
  };
  for (const Case& c : cases) {
    Outcome o = Exec(c.args);
    EXPECT_EQ(o.code, 0) << c.args[0];
    EXPECT_THAT(o.out, HasSubstr(c.want)) << c.args[0];
    EXPECT_EQ(o.err, "") << c.args[0];
  }
}

// Sub-commands are listed by name, whatever order they were added in.
TEST(CommandTreeTest, HelpListsCommandsSorted) {
  const std::string out = Exec({"--help"}).out;
  std::vector<size_t> at;
  for (const char* name : {"  agent ", "  auth ", "  completion ", "  config ", "  run ",
                           "  serve ", "  session ", "  version "}) {
    at.push_back(out.find(name));
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  // find returns npos for a missing row, which the ASSERT above catches first, so is_sorted only
  // sees real positions.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

// The bare command needs a terminal; without one it says so once.
TEST(CommandTreeTest, BareCommandWithoutATerminalFails) {
  testing::TempDir home;
  // env -i starts the binary with an empty environment apart from HOME, a fresh directory, so no
  // settings or keys of the machine reach it. The timeout keeps a hanging binary from stalling the
  // suite.
  platform::Command cmd{.argv = {"/usr/bin/env", "-i", "HOME=" + home.path(), NIMBO_BINARY},
                        .timeout = std::chrono::milliseconds(30000)};
  auto r = platform::RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "Error: TUI error: stdin is not a terminal\n");
}

// The options and words that reach an action.
TEST(CommandTreeTest, InvocationCarriesWordsOptionsAndFlags) {
  struct Seen {
    std::vector<std::string> args;
    std::string format;
    bool format_changed = false;
    int64_t port = 0;
    bool dry = false;
    GlobalFlags flags;
  };
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> args;
    std::string format;
    bool changed;
    int64_t port;
    bool dry;
    std::string model;
    bool verbose;
  };
  // In the first case no word starts with "-", so no option is declared, yet the defaults
  // ("table", and 4096 parsed from its text) still reach the action and format reads as unchanged.
  // In the third, -m is taken at the root and -P after x. In the fourth, -v after x falls through
  // to the root, and the words after "--" are appended after w.
  const std::vector<Case> cases = {
      {{"x"}, {}, "table", false, 4096, false, "", false},
      {{"x", "a", "b c", "--format", "json"}, {"a", "b c"}, "json", true, 4096, false, "", false},
      {{"-m", "p/m", "x", "-P", "7", "--dry-run", "w"},
       {"w"},
       "table",
       false,
       7,
       true,
       "p/m",
       false},
      {{"x", "w", "-v", "--", "-not-a-flag", "x"},
       {"w", "-not-a-flag", "x"},
       "table",
       false,
       4096,
       false,
       "",
       true},
      // A later word naming a command is a word.
      {{"x", "fix", "the", "run", "command"},
       {"fix", "the", "run", "command"},
       "table",
       false,
       4096,
       false,
       "",
       false},
  };
  for (const Case& c : cases) {
    Seen seen;
    // A fresh tree per case, since a tree executes once; "run" is registered so that the last case
    // has a word naming another command.
    CommandTree tree({.use = "nimbo"});
    tree.Root().Add({.use = "run"});
    tree.Root().Add({.use = "x [words...]",
                     .options = {{.name = "format", .default_value = "table"},
                                 {.name = "port",
                                  .shorthand = 'P',
                                  .type = OptionSpec::Type::kInt,
                                  .default_value = "4096"},
                                 {.name = "dry-run", .type = OptionSpec::Type::kSwitch}},
                     .action = [&seen](const Invocation& inv) -> Status {
                       seen = {inv.args,        inv.Text("format"),  inv.Changed("format"),
                               inv.Int("port"), inv.Flag("dry-run"), inv.flags};
                       return Ok();
                     }});
    std::ostringstream out, err;
    ASSERT_TRUE(tree.Execute(c.argv, {out, err})) << c.argv.size();
    EXPECT_EQ(seen.args, c.args);
    EXPECT_EQ(seen.format, c.format);
    EXPECT_EQ(seen.format_changed, c.changed);
    EXPECT_EQ(seen.port, c.port);
    EXPECT_EQ(seen.dry, c.dry);
    EXPECT_EQ(seen.flags.model, c.model);
    EXPECT_EQ(seen.flags.verbose, c.verbose);
  }
}

// The parser only holds the commands a run's words name; a word naming a
// command in another role (an option's value, a word of another command,
// a word after "--") must still read as it would with the whole tree.
TEST(CommandTreeTest, CommandNamesInOtherRoles) {
  struct Case {
    std::vector<std::string> argv;
    std::string path;
    std::vector<std::string> args;
    std::string model;
    std::string name;  // a b's option: its node was built whole
  };
  // The -m value "a" builds a's node but is taken as the option's value, so the root's b runs.
  // Once b is selected, "a" and "see" are words. The "b" after "--" builds nothing and becomes a
  // word of a. In the fifth case "b" is both the model and the command under a, and --name binds
  // to that b's option.
  const std::vector<Case> cases = {
      {{"a", "b"}, "nimbo a b", {}, "", ""},
      {{"-m", "a", "b"}, "nimbo b", {}, "a", ""},
      {{"b", "a", "see"}, "nimbo b", {"a", "see"}, "", ""},
      {{"a", "--", "b"}, "nimbo a", {"b"}, "", ""},
      {{"-m", "b", "a", "b", "--name", "see", "x"}, "nimbo a b", {"x"}, "b", "see"},
      {{"see"}, "nimbo c", {}, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, name;
    std::vector<std::string> args;
    CommandTree tree({.use = "nimbo"});
    // Every command records the same three things, so one action serves all four.
    const Action record = [&](const Invocation& inv) -> Status {
      path = inv.command.Path();
      args = inv.args;
      name = inv.Text("name");
      return Ok();
    };
    Command& a = tree.Root().Add({.use = "a", .action = record});
    a.Add({.use = "b", .options = {{.name = "name"}}, .action = record});
    tree.Root().Add({.use = "b", .action = record});
    tree.Root().Add({.use = "c", .aliases = {"see"}, .action = record});
    std::ostringstream out, err;
    const std::string label = ::testing::PrintToString(c.argv);
    Status st = tree.Execute(c.argv, {out, err});
    ASSERT_TRUE(st) << label << ": " << st.error().What();
    EXPECT_EQ(path, c.path) << label;
    EXPECT_EQ(args, c.args) << label;
    EXPECT_EQ(tree.Flags().model, c.model) << label;
    EXPECT_EQ(name, c.name) << label;
  }
}

// Completion scripts walk the parser tree: every command in the order it was
// added, whatever the run that asks for it named.
TEST(CommandTreeTest, ParserTreeHoldsEveryCommandInOrder) {
  CommandTree tree({.use = "nimbo"});
  Command& a = tree.Root().Add({.use = "a"});
  a.Add({.use = "b", .options = {{.name = "name", .shorthand = 'n'}}});
  tree.Root().Add({.use = "b"});
  tree.Root().Add(
      {.use = "c", .aliases = {"see"}, .action = [](const Invocation&) { return Ok(); }});
  std::ostringstream out, err;
  // Running "c" first gives parser nodes to c alone; the tree from ParserTree must still hold
  // every command.
  ASSERT_TRUE(tree.Execute({"c"}, {out, err}));

  std::unique_ptr<CLI::App> parser = tree.Root().ParserTree();
  auto names = [](const CLI::App& app) {
    std::vector<std::string> n;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      n.push_back(sub->get_name());
    }
    return n;
  };
  // help comes first because the CommandTree constructor adds it before any command of the caller.
  EXPECT_EQ(names(*parser), (std::vector<std::string>{"help", "a", "b", "c"}));
  EXPECT_EQ(parser->get_subcommand("c")->get_aliases(), std::vector<std::string>{"see"});
  // --model is present because ParserTree adds the persistent options when it is called on the
  // root.
  EXPECT_NE(parser->get_option_no_throw("--model"), nullptr);
  const CLI::App* ab = parser->get_subcommand("a")->get_subcommand("b");
  ASSERT_NE(ab->get_option_no_throw("--name"), nullptr);
  // The shorthand 'n' appears among CLI11's short names without its dash.
  EXPECT_EQ(ab->get_option("--name")->get_snames(), std::vector<std::string>{"n"});
}

// --model "A/B" names provider A only when A is a provider and --provider
// was not given; model names hold "/" themselves (the table of every case
// is ApplyOverridesTest's).
TEST(ApplyFlagsTest, ModelSplitsOffAKnownProvider) {
  struct Case {
    GlobalFlags flags;
    std::string provider, model, agent;
    bool verbose;
  };
  // The config starts as anthropic, loaded-model, coder. "openai/gpt-4o" splits because openai is
  // a provider and "a/b" does not; a given --provider keeps the model whole; "groq/" leaves an
  // empty model; "/m" names no provider.
  const std::vector<Case> cases = {
      {{}, "anthropic", "loaded-model", "coder", true},
      {{.provider = "openai"}, "openai", "loaded-model", "coder", true},
      {{.model = "gpt-4o"}, "anthropic", "gpt-4o", "coder", true},
      {{.model = "openai/gpt-4o"}, "openai", "gpt-4o", "coder", true},
      {{.model = "a/b"}, "anthropic", "a/b", "coder", true},
      {{.provider = "openrouter", .model = "anthropic/claude-sonnet-4.5"},
       "openrouter",
       "anthropic/claude-sonnet-4.5",
       "coder",
       true},
      {{.model = "openrouter/anthropic/claude-sonnet-4.5"},
       "openrouter",
       "anthropic/claude-sonnet-4.5",
       "coder",
       true},
      {{.model = "groq/"}, "groq", "", "coder", true},
      {{.model = "/m"}, "anthropic", "/m", "coder", true},
      {{.agent = "planner", .verbose = true}, "anthropic", "loaded-model", "planner", true},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.provider = "anthropic";
    cfg.model = "loaded-model";
    cfg.default_agent = "coder";
    cfg.verbose = true;  // not given: the loaded value stays
    CommandTree tree({.use = "nimbo"});
    std::ostringstream out, err;
    // The Invocation is built directly, without Execute, so only the flags of the case reach
    // applyFlags.
    applyFlags(Invocation{tree.Root(), {}, c.flags, {out, err}}, cfg);
    EXPECT_EQ(cfg.provider, c.provider) << c.flags.model;
    EXPECT_EQ(cfg.model, c.model) << c.flags.model;
    EXPECT_EQ(cfg.default_agent, c.agent);
    EXPECT_EQ(cfg.verbose, c.verbose);
  }
}

// Every variable of the provider table, unset, with a home of its own (no
// credentials file, no Copilot login) and no `gh` to ask.
struct NoKeys {
  testing::TempDir home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars;
  // HOME and PATH both point at the empty temporary directory, so no credentials file, login or gh
  // binary can be found; a null value unsets each provider variable for as long as the fixture
  // lives.
  NoKeys() {
    vars.push_back(std::make_unique<testing::ScopedEnv>("HOME", home.path().c_str()));
    vars.push_back(std::make_unique<testing::ScopedEnv>("PATH", home.path().c_str()));
    for (std::string_view v : config::ProviderVariables()) {
      vars.push_back(std::make_unique<testing::ScopedEnv>(std::string(v), nullptr));
    }
  }
};

// The message names a variable the lookup reads, and each variable it reads,
// once set, gets the provider past the check.
TEST(InitProviderTest, EveryKeyVariableIsNamedAndRead) {
  NoKeys clean;
  // Only rows marked keyed are checked; for each of them, the first call fails because NoKeys left
  // no variable, file or login.
  for (const config::ProviderRow& row : config::Providers()) {
    if (!row.keyed) continue;
    const std::string name(row.name);
    config::Config cfg;
    cfg.provider = name;
    auto missing = initProvider(cfg);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().What(), config::MissingKeyMessage(name));
    // Copilot's client sends only the token of its own login, so no
    // variable is read or offered: the message names the login, setting
    // GITHUB_TOKEN changes nothing, and the login gets past the check.
    if (name == "copilot") {
      EXPECT_EQ(row.key_vars[0], nullptr);
      EXPECT_THAT(missing.error().What(), HasSubstr("nimbo auth copilot"));
      EXPECT_THAT(missing.error().What(), Not(HasSubstr("GITHUB_TOKEN")));
      {
        testing::ScopedEnv token("GITHUB_TOKEN", "ghp-value");
        auto p = initProvider(cfg);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().What(), config::MissingKeyMessage(name));
      }
      // Writing the login file into the fixture's home is what lets copilot pass, where the token
      // variable did not.
      clean.home.Write(".config/nimbo/copilot_oauth.json", R"({"access_token": "gho-device"})");
      auto p = initProvider(cfg);
      ASSERT_TRUE(p) << p.error().What();
      EXPECT_EQ((*p)->Name(), name);
      continue;
    }
    ASSERT_NE(row.key_vars[0], nullptr) << name;
    EXPECT_THAT(missing.error().What(),
                HasSubstr(fmt::format("export {}=your-api-key", row.key_vars[0])));
    // Each key variable is tried alone: the vector set is local to one pass, so its ScopedEnv
    // objects are destroyed before the next variable is set.
    for (const char* var : row.key_vars) {
      if (var == nullptr) continue;
      std::vector<std::unique_ptr<testing::ScopedEnv>> set;
      set.push_back(std::make_unique<testing::ScopedEnv>(var, "key-value"));
      // Each needed variable is checked as missing before it is set, so with two needed variables
      // the check also fails with only the first of them set.
      for (const char* needed : row.needed_vars) {
        if (needed == nullptr) continue;
        // Without what the service also needs the check is not passed.
        EXPECT_FALSE(initProvider(cfg)) << var;
        set.push_back(std::make_unique<testing::ScopedEnv>(needed, "secret-value"));
      }
      auto p = initProvider(cfg);
      ASSERT_TRUE(p) << name << " " << var << ": " << p.error().What();
      EXPECT_EQ((*p)->Name(), name);
    }
  }
}

// A provider without variables names its settings key, and without an
// address of its own it is refused before its key can go anywhere.
TEST(InitProviderTest, ACustomProviderNeedsItsOwnAddress) {
  NoKeys clean;
  // Neither name has variables of its own: initProvider first asks for the key in the settings,
  // then for a base_url, and succeeds only with both.
  for (const std::string name : {"my-llm2", "sambanova"}) {
    config::Config cfg;
    cfg.provider = name;
    auto p = initProvider(cfg);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().What(), fmt::format("no API key for {}. Set it in your settings:\n"
                                            "  provider_config.{}.api_key = your-api-key",
                                            name, name));

    cfg.provider_config[name].api_key = "k";
    p = initProvider(cfg);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().What(), HasSubstr(fmt::format("provider_config.{}.base_url", name)));

    cfg.provider_config[name].base_url = "http://127.0.0.1:9/v1";
    p = initProvider(cfg);
    ASSERT_TRUE(p) << p.error().What();
    EXPECT_EQ((*p)->Name(), name);
  }
}

TEST(StreamPrinterTest, WritesEachEventWhereItBelongs) {
  std::ostringstream out, err;
  StreamPrinter printer({out, err});
  for (const engine::StreamEvent& ev : std::vector<engine::StreamEvent>{
           {.Type = "step_start"},
           {.Type = "text", .Content = "Hel"},
           {.Type = "thinking", .Content = "hmm"},
           {.Type = "tool_start", .Content = "Running bash...", .ToolID = "c", .ToolName = "bash"},
           {.Type = "tool_end", .ToolID = "c", .ToolName = "bash"},
           {.Type = "retry", .Content = "Rate Limited", .Attempt = 1},
           {.Type = "error", .Content = "boom"},
           {.Type = "text", .Content = "lo"},
           {.Type = "step_end"},
           {.Type = "compaction", .Content = "Context overflow detected, compacting..."},
           {.Type = "done"},
       }) {
    printer.Print(ev);
  }
  // Only text reaches out, joined and ended by one newline. The tool start shows as "> bash" and
  // the error as "Error: boom" on err, and the other events add nothing else.
  EXPECT_EQ(out.str(), "Hello\n");
  EXPECT_EQ(err.str(), "\n> bash\n\nError: boom\n");
}

TEST(StreamPrinterTest, LostOutputIsReportedOnceAndLeftAlone) {
  // Takes four bytes, then fails like a pipe whose reader has gone.
  struct ClosingBuf : std::stringbuf {
    // overflow appends while fewer than four bytes are held and fails after that; xsputn goes
    // through it byte by byte, so a write stops at the first refused byte and reports how many got
    // in.
    int overflow(int c) override { return str().size() < 4 ? std::stringbuf::overflow(c) : EOF; }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::streamsize i = 0;
      while (i < n && overflow(static_cast<unsigned char>(s[i])) != EOF) ++i;
      return i;
    }
  } buf;
  std::ostream out(&buf);
  std::ostringstream err;
  int lost = 0;
  // The callback counts how often the printer reports lost output.
  StreamPrinter printer({out, err}, [&] { ++lost; });
  for (const engine::StreamEvent& ev : std::vector<engine::StreamEvent>{
           {.Type = "text", .Content = "Hel"},
           {.Type = "text", .Content = "lo"},
           {.Type = "text", .Content = " again"},
           {.Type = "error", .Content = "context canceled"},
           {.Type = "done"},
       }) {
    printer.Print(ev);
  }
  // Several writes fail after the fourth byte, yet the callback runs once; err still gets the
  // error line and nothing about the lost output.
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(err.str(), "\nError: context canceled\n");
}

}  // namespace
}  // namespace nimbo::cli
