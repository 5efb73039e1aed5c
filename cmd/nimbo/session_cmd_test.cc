// The session, listing, agent and statistics commands, run as the built
// executable against a fixture home and project directory, in an
// environment of their own (and, where an error code is asked for, in process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/nimbo/session_cmd.h"
#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace nimbo::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Result of one run of the executable. Nimbo returns a default-built Output when the process could
// not be started, so a code of -1 marks that case and fails every check against exit code 0 or 1.
struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

// Builds a session with the passed fields and every other field fixed. All fixtures share one
// creation time, so the order of `session list` rests on the update time alone. Both times are
// dereferenced without a check, so `updated` must be valid RFC 3339.
session::Session fixtureSession(std::string id, std::string title, std::string provider,
                                std::string model, std::string agent, std::string updated) {
  session::Session s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.Provider = std::move(provider);
  s.Model = std::move(model);
  s.Agent = std::move(agent);
  s.CreatedAt = *platform::Time::ParseRFC3339("2024-01-01T00:00:00Z");
  s.UpdatedAt = *platform::Time::ParseRFC3339(updated);
  // Emplaced so that the stored form holds a summary value.
  s.Summary.emplace();
  s.Status = session::StatusType::kIdle;
  return s;
}

// Each test gets fresh temporary directories: the home whose .config/nimbo holds settings and
// sessions, the project used as the working directory, and the directory named by
// NIMBO_TEST_MANAGED_CONFIG_DIR.
class SessionCommandsTest : public ::testing::Test {
 protected:
  std::string SessionFile(const std::string& id) const {
    return home_.Join(".config/nimbo/sessions/" + id + ".json");
  }
  // Writes the marshalled form straight into the sessions directory, where the store finds it,
  // without going through any command. An ASSERT failure here returns from this helper only, and
  // the calling test goes on.
  void Store(const session::Session& s) const {
    auto data = session::MarshalSession(s);
    ASSERT_TRUE(data.has_value());
    home_.Write(".config/nimbo/sessions/" + s.ID + ".json", *data);
  }
  // Three sessions: two by anthropic (one with tool calls), one by openai
  // without messages.
  void StoreFixture() const {
    // Its title is exactly 28 bytes, so the table shows it uncut. Its +02:00 offset is kept by the
    // table, which prints 09:07.
    session::Session a =
        fixtureSession("0a1b2c3d", "Fix the flaky test in CI now", "anthropic",
                       "claude-sonnet-4-20250514", "coder", "2024-03-05T09:07:00+02:00");
    a.Messages.push_back({.ID = "m1", .Role = session::Role::kUser, .Content = "go <now>"});
    a.Messages.push_back({.ID = "m2",
                          .Role = session::Role::kAssistant,
                          .Parts = {{.Type = session::PartType::kToolUse, .ToolName = "read"},
                                    {.Type = session::PartType::kToolUse, .ToolName = "edit"}}});
    // A tool-result part, which stats does not count as a tool call.
    a.Messages.push_back({.ID = "m3",
                          .Role = session::Role::kUser,
                          .Parts = {{.Type = session::PartType::kToolResult}}});
    // No messages and an empty agent, so its agent cell is blank and it forms the blank row of the
    // agent tally. Its 33-byte title is cut to 25 bytes plus "...", giving a 28-byte cell. It has
    // the latest update, so it is listed first.
    session::Session b = fixtureSession("deadbeef", "Refactor the session store please", "openai",
                                        "gpt-4o", "", "2024-03-06T10:00:00Z");
    // -05:00 makes this 13:00 UTC on March 4, still the oldest, while the table prints 08:00 in
    // its own offset. Its tool-use part has no tool name yet still counts as the third tool call.
    session::Session c = fixtureSession("12345678", "Plan", "anthropic", "claude-sonnet-4-20250514",
                                        "planner", "2024-03-04T08:00:00-05:00");
    c.Messages.push_back({.ID = "m1",
                          .Role = session::Role::kUser,
                          .Content = "plan it",
                          .Parts = {{.Type = session::PartType::kToolUse}}});
    Store(a);
    Store(b);
    Store(c);
  }

  // `env -i` leaves the child only these variables: the fixture home, a PATH of system directories
  // and the managed directory. The working directory is the project, so relative paths such as the
  // file given to `import` resolve there.
  Output Nimbo(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-i",
                                     "HOME=" + home_.path(),
                                     "PATH=/usr/bin:/bin",
                                     "NIMBO_TEST_MANAGED_CONFIG_DIR=" + managed_.path(),
                                     NIMBO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::RunProcess(
        Context::Background(),
        {.argv = argv, .dir = project_.path(), .timeout = std::chrono::milliseconds(30000)});
    EXPECT_TRUE(r.has_value());
    // The failure to start is already recorded above, so the caller simply gets a default Output.
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }

  void BreakSettings() const {
    // A string where a number belongs makes the settings load fail with an error that names
    // max_tokens.
    home_.Write(".config/nimbo/nimbo.json", R"({"max_tokens": "many"})");
  }

  nimbo::testing::TempDir home_;
  nimbo::testing::TempDir project_;
  nimbo::testing::TempDir managed_;
};

TEST_F(SessionCommandsTest, SessionListTableNewestFirst) {
  StoreFixture();
  // A header, 80 dashes, then the rows newest first (March 6, 5, 4), each cell padded with spaces
  // and the message count taken from the stored messages.
  const std::string want =
      "ID         Title                          Agent      Msgs     Updated        \n" +
      std::string(80, '-') + "\n" +
      "deadbeef   Refactor the session stor...              0        Mar 06 10:00   \n"
      "0a1b2c3d   Fix the flaky test in CI now   coder      3        Mar 05 09:07   \n"
      "12345678   Plan                           planner    1        Mar 04 08:00   \n";
  // The second run asks for an unknown format and adds a stray word. The unknown format falls back
  // to the table and `list` ignores the extra word, so both runs print the same bytes.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"session", "list"}, {"session", "list", "--format", "yaml", "run"}}) {
    Output r = Nimbo(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The argument count tells the two runs apart in a failure message.
    EXPECT_EQ(r.out, want) << args.size();
  }
}

TEST_F(SessionCommandsTest, SessionListJSONIsTheArrayOfFileRecords) {
  StoreFixture();
  Output r = Nimbo({"session", "list", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // One indented array, newest first, whose elements are the whole stored records rather than the
  // columns of the table.
  ASSERT_THAT(r.out, StartsWith("[\n  {\n    \"id\": \"deadbeef\","));
  EXPECT_THAT(r.out, HasSubstr("go \\u003cnow\\u003e"));
  auto parsed = platform::ParseJSON(r.out);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  const char* order[] = {"deadbeef", "0a1b2c3d", "12345678"};
  for (size_t i = 0; i < 3; ++i) {
    // The comparison is between parsed values, so the key order and spacing of the file do not
    // matter.
    EXPECT_EQ((*parsed)[i], *platform::ParseJSON(home_.Read(".config/nimbo/sessions/" +
                                                            std::string(order[i]) + ".json")));
  }
}

// Nothing is stored, so the sessions directory need not exist. Both list formats and stats print
// the same line and exit 0.
TEST_F(SessionCommandsTest, EmptyStoreSaysSoInEveryFormat) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"session", "list"}, {"session", "list", "--format", "json"}, {"stats"}}) {
    Output r = Nimbo(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "No sessions found.\n") << args.back();
  }
}

TEST_F(SessionCommandsTest, DeleteAndExport) {
  StoreFixture();
  // Read before export, so the expected text is the file exactly as stored; export adds one
  // newline.
  const std::string file = home_.Read(".config/nimbo/sessions/0a1b2c3d.json");
  Output r = Nimbo({"export", "0a1b2c3d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, file + "\n");

  r = Nimbo({"session", "delete", "0a1b2c3d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Session 0a1b2c3d deleted.\n");
  // Delete removes the session file itself.
  EXPECT_FALSE(platform::Exists(SessionFile("0a1b2c3d")));

  // Once the session is gone, delete and export both fail with exit 1, an empty stdout and the
  // not-found message.
  for (const auto& args : std::vector<std::vector<std::string>>{{"session", "delete", "0a1b2c3d"},
                                                                {"export", "0a1b2c3d"}}) {
    r = Nimbo(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: session not found: 0a1b2c3d\n");
  }
  // In process the failure keeps the store's not-found code.
  testing::ScopedEnv home("HOME", home_.path().c_str());
  // Together with the HOME scope above, this gives the in-process calls the same view of the
  // directories as the child runs. XDG_CONFIG_HOME is passed null for the scope's duration.
  testing::ScopedEnv managed("NIMBO_TEST_MANAGED_CONFIG_DIR", managed_.path().c_str());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  std::ostringstream out;
  // A braced list is evaluated left to right, so delete runs before export. Both must fail with
  // the not-found code and write nothing to `out`.
  for (const Status& st : {SessionDelete("0a1b2c3d", out), ExportSession("0a1b2c3d", out)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), ErrorCode::kNotFound) << st.error().What();
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(SessionCommandsTest, HostileEntriesNeitherHangNorHideTheOthers) {
  StoreFixture();
  // A FIFO where a look for "aaaaaaaa" goes, a link that reads without end,
  // and a FIFO where the index of the directory is kept.
  const std::string dir = home_.Join(".config/nimbo/sessions");
  // A read of a FIFO blocks until some writer opens it, and /dev/zero never reaches end of file. A
  // plain read of either would never return, and the runner's 30-second time-out would turn that
  // hang into a failed run.
  ASSERT_EQ(::mkfifo((dir + "/aaaaaaaa.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.json").c_str()), 0);
  std::string index;
  {
    testing::ScopedEnv home("HOME", home_.path().c_str());
    testing::ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    // Computed under the fixture HOME with XDG_CACHE_HOME passed null, so the path matches where
    // the child, which has no XDG_CACHE_HOME, looks for the index.
    index = session::DefaultIndexFile(dir);
  }
  // mkfifo creates no parent directories, so the index's directory is made first.
  ASSERT_TRUE(platform::MkdirAll(index.substr(0, index.rfind('/'))));
  ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);

  // Each bounded by the runner's time-out; the second round reads the
  // index the first one wrote.
  for (int round = 0; round < 2; ++round) {
    Output r = Nimbo({"session", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Five lines means the header, the dashes and exactly the three fixture rows: neither special
    // file adds a row or stops the listing.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    r = Nimbo({"export", "0a1b2c3d"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, home_.Read(".config/nimbo/sessions/0a1b2c3d.json") + "\n");
    // The id whose file is a FIFO is reported as not found.
    r = Nimbo({"export", "aaaaaaaa"});
    EXPECT_EQ(r.err, "Error: session not found: aaaaaaaa\n");
    r = Nimbo({"stats"});
    EXPECT_THAT(r.out, HasSubstr("Sessions:    3\n"));
  }
}

TEST_F(SessionCommandsTest, ImportStoresACopyUnderANewIdentifier) {
  StoreFixture();
  project_.Write("shared.json", home_.Read(".config/nimbo/sessions/12345678.json"));
  Output r = Nimbo({"import", "shared.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_THAT(r.out, StartsWith("Imported session: "));
  // "Imported session: " is 18 bytes, and the next eight are taken as the id. The following check
  // compares the whole line, so an id of another length fails there.
  const std::string id = r.out.substr(18, 8);
  EXPECT_EQ(r.out, "Imported session: " + id + " (Plan)\n");
  // Import assigns a new identifier, so the source session is left as it was.
  EXPECT_NE(id, "12345678");
  auto stored = session::ParseSession(home_.Read(".config/nimbo/sessions/" + id + ".json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Title, "Plan");
  EXPECT_EQ(stored->Messages.size(), 1u);

  // An id given as a number is not valid session data.
  project_.Write("bad.json", R"({"id": 5})");
  r = Nimbo({"import", "bad.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: invalid session data: "));
}

TEST_F(SessionCommandsTest, BrokenSettingsFailTheStoreCommandsButNotTheListings) {
  StoreFixture();
  BreakSettings();
  // Each of these commands loads settings before opening the store. The broken file makes each one
  // fail with exit 1, nothing on stdout and the load error on stderr.
  for (const auto& args : std::vector<std::vector<std::string>>{{"session", "list"},
                                                                {"session", "delete", "0a1b2c3d"},
                                                                {"export", "0a1b2c3d"},
                                                                {"stats"}}) {
    Output r = Nimbo(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_THAT(r.err, StartsWith("Error: ")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("max_tokens")) << args[0];
  }
  // The failed delete left the file in place.
  EXPECT_TRUE(platform::Exists(SessionFile("0a1b2c3d")));

  // The file is read before the settings: its own error comes first.
  Output r = Nimbo({"import", "missing.json"});
  EXPECT_EQ(r.code, 1);
  // The relative path points into the project, where no such file exists.
  EXPECT_THAT(r.err, HasSubstr("missing.json"));
  EXPECT_THAT(r.err, HasSubstr("no such file or directory"));

  // Listings that do not open the store still succeed, and the agent list still shows a coder row.
  r = Nimbo({"agent", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\ncoder "));
  EXPECT_EQ(Nimbo({"models", "anthropic"}).code, 0);
  EXPECT_EQ(Nimbo({"tools"}).code, 0);
}

TEST_F(SessionCommandsTest, StatsCountsOverAllSessions) {
  StoreFixture();
  // Totals over the three fixtures: 3 + 0 + 1 = 4 messages and 2 + 0 + 1 = 3 tool calls. Tallies
  // sort by name, so the empty agent name comes first as a row of spaces. No message holds tokens,
  // so every count is 0 and the cost prints as $0.
  Output r = Nimbo({"stats"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Nimbo Usage Statistics ===\n"
            "\n"
            "  Sessions:    3\n"
            "  Messages:    4\n"
            "  Tool calls:  3\n"
            "\n"
            "Provider usage:\n"
            "  anthropic            2 sessions\n"
            "  openai               1 sessions\n"
            "\n"
            "Model usage:\n"
            "  claude-sonnet-4-20250514                 2 sessions\n"
            "  gpt-4o                                   1 sessions\n"
            "\n"
            "Agent usage:\n"
            "                       1 sessions\n"
            "  coder                1 sessions\n"
            "  planner              1 sessions\n"
            "\n"
            "Token usage:\n"
            "  Input:        0\n"
            "  Cache write:  0\n"
            "  Cache read:   0\n"
            "  Output:       0\n"
            "  Reasoning:    0\n"
            "  Cost:         $0\n");

  // Every kind of token adds up over the sessions' messages, as stored.
  session::Session d = fixtureSession("0badf00d", "Cache", "anthropic", "claude-sonnet-4-5",
                                      "coder", "2024-03-07T10:00:00Z");
  // Each new session has one assistant message holding token counts, so the totals are sums over
  // messages.
  d.Messages.push_back({.ID = "m1",
                        .Role = session::Role::kAssistant,
                        .TokensIn = 472,
                        .TokensOut = 89,
                        .TokensCacheRead = 10000,
                        .TokensCacheWrite = 2000,
                        .Cost = 0.013251});
  session::Session e = fixtureSession("feedf00d", "Think", "google", "gemini-2.5-flash", "coder",
                                      "2024-03-07T11:00:00Z");
  e.Messages.push_back({.ID = "m1",
                        .Role = session::Role::kAssistant,
                        .TokensIn = 12472,
                        .TokensOut = 389,
                        .TokensReasoning = 300,
                        .Cost = 0.0021042});
  Store(d);
  Store(e);
  r = Nimbo({"stats"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Input 472 + 12472 = 12944, output 89 + 389 = 478, cost 0.013251 + 0.0021042 = 0.0153552,
  // printed without trailing zeros. Only this last block is compared, because the counts above now
  // cover five sessions.
  EXPECT_THAT(r.out, EndsWith("Token usage:\n"
                              "  Input:        12944\n"
                              "  Cache write:  2000\n"
                              "  Cache read:   10000\n"
                              "  Output:       478\n"
                              "  Reasoning:    300\n"
                              "  Cost:         $0.0153552\n"));
}

TEST_F(SessionCommandsTest, ModelsAndTools) {
  Output r = Nimbo({"models", "anthropic"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = platform::Split(platform::TrimSpace(r.out), "\n");
  // After trimming, one provider's models give a header, 95 dashes and a single row.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1], std::string(95, '-'));
  EXPECT_THAT(lines[2], StartsWith("anthropic              "));

  // The provider filter is case-sensitive: the upper-case name matches nothing, leaving only the
  // header and dashes.
  r = Nimbo({"models", "ANTHROPIC"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(platform::Split(platform::TrimSpace(r.out), "\n").size(), 2u);
  r = Nimbo({"models"});
  // Without a provider, all 23 models are listed below the header and dashes.
  EXPECT_EQ(platform::Split(platform::TrimSpace(r.out), "\n").size(), 2u + 23u);

  // Extra words and persistent options are accepted and change nothing.
  r = Nimbo({"tools", "extra", "words", "-m", "a/b", "--verbose"});
  EXPECT_EQ(r.code, 0) << r.err;
  lines = platform::Split(r.out, "\n");
  EXPECT_EQ(lines[0], "Name               Description");
  // Header, dashes, one line per registered tool, and the empty piece Split yields after the final
  // newline.
  EXPECT_EQ(lines.size(), tool::GetRegistry().GetAll().size() + 3);  // and the last newline
  EXPECT_THAT(r.out, HasSubstr("\nread               "));
}

TEST_F(SessionCommandsTest, AgentListStartsWithTheDefaultAgent) {
  // A default_agent in the user settings moves that agent to the first row below the dashes.
  home_.Write(".config/nimbo/nimbo.json", R"({"default_agent": "planner"})");
  for (const char* group : {"agent", "agents"}) {
    Output r = Nimbo({group, "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = platform::Split(r.out, "\n");
    ASSERT_GT(lines.size(), 3u);
    EXPECT_THAT(lines[2], StartsWith("planner        primary    30              "));
    // No agent named title is listed.
    EXPECT_THAT(r.out, Not(HasSubstr("\ntitle ")));
  }
  // The group alone runs list, because its action is list's.
  EXPECT_EQ(Nimbo({"agent"}).out, Nimbo({"agent", "list"}).out);
}

TEST_F(SessionCommandsTest, AgentCreateWritesTheFileBelowTheProject) {
  Output r = Nimbo({"agent", "create", "--name", "reviewer", "--description", "Reviews diffs."});
  EXPECT_EQ(r.code, 0) << r.err;
  // The printed path is relative to the project. The front matter holds the description and the
  // default mode, and the body is built from the name and the description.
  EXPECT_EQ(r.out, "Agent 'reviewer' created at .nimbo/agents/reviewer.md\n");
  EXPECT_EQ(project_.Read(".nimbo/agents/reviewer.md"),
            "---\ndescription: Reviews diffs.\nmode: subagent\n---\n\n"
            "You are a reviewer agent. Reviews diffs.\n");

  // Again, without a description and with an empty mode: replaced.
  r = Nimbo({"agent", "create", "--name", "reviewer", "--mode", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  // An empty description still leaves the key with a trailing space and a body ending in a space.
  // An empty --mode falls back to subagent.
  EXPECT_EQ(project_.Read(".nimbo/agents/reviewer.md"),
            "---\ndescription: \nmode: subagent\n---\n\nYou are a reviewer agent. \n");

  r = Nimbo({"agent", "create", "--name", "x", "--mode", "primary"});
  EXPECT_THAT(project_.Read(".nimbo/agents/x.md"), HasSubstr("\nmode: primary\n"));
}

TEST_F(SessionCommandsTest, AgentCreateRefusesNamesThatAreNotPlainFileNames) {
  project_.Write("sub/keep", "");
  // Each name contains a slash, is dots only, is absolute or has a space.
  for (const char* name : {"../escape", "../../.bashrc", "a/b", ".", "..", "/tmp/abs", "a b"}) {
    Output r = Nimbo({"agent", "create", "--name", name});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_THAT(r.err, StartsWith("Error: invalid agent name")) << name;
  }
  EXPECT_FALSE(platform::Exists(project_.Join(".nimbo/escape.md")));
  // Not even the agents directory was created.
  EXPECT_FALSE(platform::Exists(project_.Join(".nimbo/agents")));

  // An empty --name counts as missing and gets its own message. Leaving the option out entirely
  // also fails.
  Output r = Nimbo({"agent", "create", "--name", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: --name is required\n");
  r = Nimbo({"agent", "create"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: "));
}

}  // namespace
}  // namespace nimbo::cli
