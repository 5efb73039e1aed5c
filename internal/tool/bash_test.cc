/*
 * Tests the bash tool by running real bash commands in a fresh temporary directory, which the
 * fixture passes as the working directory, and checking the exact answer text and error flag.
 * Tests that start a background `sleep` have it write its pid to bg.pid, then poll /proc until
 * that process is gone, which shows the whole process group was killed.
 */
#include "internal/tool/bash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Must equal the marker BuildOutput places between the kept head and tail.
constexpr std::string_view kMarker = "\n\n... (output truncated) ...\n\n";

// A zombie counts as gone: it runs nothing and only waits to be reaped.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold ')', so the state letter is read two bytes after the
  // last one; a line without that letter counts as alive.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Background jobs die with the shell's group; give the kernel a moment.
bool GoneSoon(pid_t pid) {
  // Polls every 10 ms, at most 100 times, so a process has about one second to disappear.
  for (int i = 0; i < 100 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

class BashToolTest : public ::testing::Test {
 protected:
  ToolResult Bash(const Json& input, const Context& ctx = Context(),
                  std::optional<std::string> work_dir = std::nullopt) {
    // An empty optional means the fixture's temp dir; an explicit empty string is passed through,
    // and the tool resolves it to the process's own working directory.
    auto r = def_.Execute(ctx, {.WorkDir = work_dir.value_or(dir_.path())}, input);
    EXPECT_TRUE(r) << "bash returned an error value";
    return r ? *r : ToolResult{};
  }
  pid_t BackgroundPid() {
    // Parses the pid that the command's `echo $! > bg.pid` wrote.
    return static_cast<pid_t>(std::stol(std::string(platform::TrimSpace(dir_.Read("bg.pid")))));
  }

  testing::TempDir dir_;
  ToolDef def_ = BashTool();
};

TEST_F(BashToolTest, CommandIsRequired) {
  // Null input, a missing key, an empty string, a number and a null all fail alike: only a
  // non-empty string is taken as a command.
  for (const Json& input : {Json(), Json::object(), Json{{"command", ""}}, Json{{"command", 7}},
                            Json{{"command", nullptr}}}) {
    ToolResult r = Bash(input);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: command is required") << input.dump();
  }
}

TEST_F(BashToolTest, Answers) {
  struct Case {
    std::string command;
    std::string output;
    bool is_error = false;
  };
  // stderr follows one '\n' even when stdout is empty, so a stderr-only answer starts with a
  // newline. Whitespace-only output becomes "(no output)", but any other output is kept verbatim.
  // A shell killed by a signal reports exit code -1.
  const Case cases[] = {
      {"echo a; echo b >&2", "a\n\nb\n"},
      {"echo b >&2", "\nb\n"},
      // Captured apart: all of stdout, then all of stderr.
      {"echo e1 >&2; echo o1; echo e2 >&2; echo o2", "o1\no2\n\ne1\ne2\n"},
      {"printf '  \\n \\n\\t'", "(no output)"},
      {"true", "(no output)"},
      {"printf ' x '", " x "},
      {"cat", "(no output)"},  // stdin is empty, so nothing waits for input
      {"echo out; echo err >&2; exit 3", "Command failed (exit code 3):\nout\n\nerr\n", true},
      {"exit 1", "Command failed (exit code 1):\n", true},
      {"echo dying; kill -9 $$", "Command failed (exit code -1):\ndying\n", true},
      {"no-such-command-here",
       "Command failed (exit code 127):\n\nbash: line 1: "
       "no-such-command-here: command not found\n",
       true},
  };
  for (const Case& c : cases) {
    ToolResult r = Bash(Json{{"command", c.command}, {"description", "ignored"}});
    EXPECT_EQ(r.Output, c.output) << c.command;
    EXPECT_EQ(r.IsError, c.is_error) << c.command;
  }
}

TEST_F(BashToolTest, OutputCap) {
  auto run = [](std::string_view stream, char ch, size_t n) {
    // Builds a command that prints exactly n copies of ch, to stderr when stream is " >&2".
    return fmt::format("head -c {} /dev/zero | tr '\\0' '{}'{}", n, ch, stream);
  };
  struct Case {
    std::string command;
    std::string output;
  };
  const std::string h(51200, 'h'), t(51200, 't');
  // The joined text is stdout, '\n', stderr, cut to its first and last 51200 bytes when over
  // 102400. For 100 'o', '\n', 200000 'e', the head is 100 + 1 + 51099 = 51200 bytes; for 200000
  // 'o', '\n', 10 'e', the tail is 51189 + 1 + 10 = 51200 bytes.
  const Case cases[] = {
      {run("", 'x', 102400), std::string(102400, 'x')},
      // One byte more: the middle byte goes.
      {run("", 'h', 51200) + "; printf M; " + run("", 't', 51200), h + std::string(kMarker) + t},
      // The cut is made on the joined text, across the two streams.
      {run("", 'o', 60000) + "; " + run(" >&2", 'e', 60000),
       std::string(51200, 'o') + std::string(kMarker) + std::string(51200, 'e')},
      {run("", 'o', 100) + "; " + run(" >&2", 'e', 200000),
       std::string(100, 'o') + "\n" + std::string(51099, 'e') + std::string(kMarker) +
           std::string(51200, 'e')},
      {run("", 'o', 200000) + "; " + run(" >&2", 'e', 10),
       std::string(51200, 'o') + std::string(kMarker) + std::string(51189, 'o') + "\n" +
           std::string(10, 'e')},
      // Joined, the two streams are one byte over the cap.
      {run("", 'o', 51200) + "; " + run(" >&2", 'e', 51200),
       std::string(51200, 'o') + std::string(kMarker) + std::string(51200, 'e')},
  };
  for (const Case& c : cases) {
    ToolResult r = Bash(Json{{"command", c.command}});
    EXPECT_FALSE(r.IsError) << c.command;
    // Sizes are compared first and the texts with EXPECT_TRUE, so a mismatch does not print two
    // 100 KB strings.
    EXPECT_EQ(r.Output.size(), c.output.size()) << c.command;
    EXPECT_TRUE(r.Output == c.output) << c.command;
  }
}

TEST_F(BashToolTest, TimeOutKillsTheGroupAndKeepsOutputBounded) {
  // `yes` never stops printing; only the head and tail of the cap are kept.
  auto start = std::chrono::steady_clock::now();
  // A timeout of 1.9 is cut to 1 second, as the expected header shows.
  ToolResult r = Bash(Json{{"command", "sleep 100 & echo $! > bg.pid; yes"}, {"timeout", 1.9}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Command timed out after 1 seconds.\nPartial output:\ny\ny\n"));
  const size_t header =
      std::string_view("Command timed out after 1 seconds.\nPartial output:\n").size();
  // `yes` overflows the cap, so the answer is the header, the 51200-byte head, the marker and the
  // 51200-byte tail.
  EXPECT_EQ(r.Output.size(), header + 51200 + kMarker.size() + 51200);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(GoneSoon(BackgroundPid()));
}

TEST_F(BashToolTest, ZeroTimeoutRunsNothing) {
  // 0.5 truncates to a zero timeout, which fails at once without starting bash; 0.0 is not
  // positive, so the default applies.
  for (const Json& timeout : {Json(0.5), Json(0.0)}) {
    ToolResult r = Bash(Json{{"command", "touch ran"}, {"timeout", timeout}});
    if (timeout.get<double>() == 0.0) {
      // Not greater than zero: the default applies and the command runs.
      EXPECT_FALSE(r.IsError);
      EXPECT_TRUE(platform::Exists(dir_.Join("ran")));
      continue;
    }
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Command timed out after 0 seconds.\nPartial output:\n");
    EXPECT_FALSE(platform::Exists(dir_.Join("ran")));
  }
  // A number sent as text is no number: the default applies, not 1 second.
  ToolResult r = Bash(Json{{"command", "sleep 1.1; echo slept"}, {"timeout", "1"}});
  // The 1.1 s sleep only finishes because the text "1" was ignored and the 120 s default applied.
  EXPECT_EQ(r.Output, "slept\n");
}

TEST_F(BashToolTest, CancellationKillsTheGroup) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  ToolResult r =
      Bash(Json{{"command", "sleep 100 & echo $! > bg.pid; echo started; sleep 100"}}, ctx);
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Command cancelled:\nstarted\n") << "a cancel is no failure of the command";
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(GoneSoon(BackgroundPid()));

  // Already cancelled: nothing starts.
  ToolResult again = Bash(Json{{"command", "touch ran"}}, ctx);
  EXPECT_EQ(again.Output, "Command cancelled:\n");
  EXPECT_FALSE(platform::Exists(dir_.Join("ran")));
}

TEST_F(BashToolTest, BackgroundJobDoesNotHoldTheCall) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits after `echo done` while its background job still runs; the call returns
  // without waiting for it, and the job is still killed with the group.
  ToolResult r = Bash(Json{{"command", "sleep 100 & echo $! > bg.pid; echo done"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "done\n");
  EXPECT_TRUE(GoneSoon(BackgroundPid()));
}

TEST_F(BashToolTest, CommandsRunInTheirOwnSessionWithoutATerminal) {
  // The session id of the shell is its own pid, and /dev/tty cannot be opened.
  ToolResult r = Bash(Json{{"command",
                            "test \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" && echo leader; "
                            "(: < /dev/tty) 2>/dev/null && echo tty || echo notty"}});
  // "leader" shows the shell began a new session; "notty" shows it has no controlling terminal.
  EXPECT_EQ(r.Output, "leader\nnotty\n");
}

TEST_F(BashToolTest, WorkingDirectory) {
  EXPECT_EQ(Bash(Json{{"command", "pwd"}}).Output, dir_.path() + "\n");
  EXPECT_EQ(Bash(Json{{"command", "pwd"}}, Context(), "").Output, platform::WorkingDir() + "\n");

  ToolResult missing = Bash(Json{{"command", "pwd"}}, Context(), dir_.Join("missing"));
  EXPECT_TRUE(missing.IsError);
  // A missing directory stops the process from starting, which reports exit code -1 and no text.
  EXPECT_EQ(missing.Output, "Command failed (exit code -1):\n");
}

TEST_F(BashToolTest, BashNotOnPath) {
  // With PATH holding only the empty temp dir, bash cannot be found and nothing starts.
  testing::ScopedEnv path("PATH", dir_.path().c_str());
  ToolResult r = Bash(Json{{"command", "echo hi"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Command failed (exit code -1):\n");
}

}  // namespace
}  // namespace nimbo::tool
