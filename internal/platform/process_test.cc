/*
 * Runs real programs such as bash, cat, grep and env through RunProcess and LookPath, and checks
 * the results: exit codes and their texts, stream capture and merging, the working directory,
 * environment overrides, the withheld server token, feeding stdin, signal state in the child,
 * time-outs, cancellation, the output cap and start failures. Several scripts print their own PID
 * first with echo $$. The started shell leads its own process group, so that PID is also the group
 * ID, and GroupGone uses it to confirm that every member was killed. CountOpenFds compares
 * descriptor counts before and after a burst of runs to catch leaked pipe ends.
 */
#include "internal/platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/testing/test_server.h"

// Requests and replies are written with designated initializers that name
// only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The directory iterator's own open descriptor is counted as well, so only the difference between
// two counts means anything.
int CountOpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Members of a process group that are still running (zombies left for
// whoever reaps orphans do not count).
int LiveMembers(pid_t pgid) {
  int live = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'. The +2 skips it and the space after it: "1234 (sleep) S 1 1234 ..." yields state 'S',
    // ppid 1, pgrp 1234.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie ('Z') or dead ('X') entry keeps its pgrp field but is no longer running.
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// True once the group has no running member (checked for up to a second).
bool GroupGone(pid_t pgid) {
  // 100 tries 10ms apart give the one-second bound.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 to a negative pid only probes the group, and ESRCH means no process has that group
    // ID at all. Unreaped zombies still make the probe succeed, hence the /proc scan as a second
    // test.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (LiveMembers(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t FirstLinePid(const std::string& out) {
  // atoi gives 0 for an empty or non-numeric first line, which the callers' ASSERT_GT(pgid, 0)
  // rejects.
  return std::atoi(out.substr(0, out.find('\n')).c_str());
}

TEST(RunProcessTest, ExitStatusAndErrorText) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string error;  // empty: none
  };
  // A shell killed by a signal reports -1 and a "signal: " text, while exit 128 stays an ordinary
  // status and is not read as a signal.
  const Case cases[] = {
      {{"true"}, 0, ""},
      {{"bash", "-c", "exit 3"}, 3, "exit status 3"},
      {{"bash", "-c", "exit 128"}, 128, "exit status 128"},
      {{"bash", "-c", "kill -TERM $$"}, -1, "signal: terminated"},
      {{"bash", "-c", "kill -KILL $$"}, -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Context(), {.argv = c.argv});
    ASSERT_TRUE(r.has_value()) << c.argv.back() << ": " << r.error().What();
    EXPECT_EQ(r->exit_code, c.code) << c.argv.back();
    if (c.error.empty()) {
      EXPECT_FALSE(r->exit_error.has_value()) << c.argv.back();
    } else {
      ASSERT_TRUE(r->exit_error.has_value()) << c.argv.back();
      EXPECT_EQ(r->exit_error->What(), c.error);
    }
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->canceled);
  }
}

TEST(RunProcessTest, SeparateAndCombinedOutput) {
  // Writes alternate between the two streams. Separate capture must keep each stream's own order,
  // and combined capture must keep the overall write order.
  const std::string script = "echo a; echo b >&2; echo c; echo d >&2";
  auto sep = RunProcess(Context(), {.argv = {"bash", "-c", script}});
  ASSERT_TRUE(sep.has_value());
  EXPECT_EQ(sep->out, "a\nc\n");
  EXPECT_EQ(sep->err, "b\nd\n");

  auto both = RunProcess(Context(), {.argv = {"bash", "-c", script}, .combine_output = true});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->out, "a\nb\nc\nd\n");
  EXPECT_EQ(both->err, "");
}

TEST(RunProcessTest, DirectoryEnvironmentAndStdin) {
  testing::TempDir dir;
  // pwd -P prints the physical path, so the expected value is canonicalized too; a temp directory
  // reached through a symlink would otherwise differ.
  auto pwd = RunProcess(Context(), {.argv = {"pwd", "-P"}, .dir = dir.path()});
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ(pwd->out, std::filesystem::canonical(dir.path()).string() + "\n");

  testing::ScopedEnv keep("NIMBO_TEST_INHERITED", "parent");
  testing::ScopedEnv over("NIMBO_TEST_OVERRIDE", "parent");
  auto env = RunProcess(
      Context(),
      {.argv = {"bash", "-c",
                "echo \"$NIMBO_TEST_INHERITED $NIMBO_TEST_OVERRIDE $NIMBO_TEST_NEW\"; "
                "env | grep -c '^NIMBO_TEST_OVERRIDE='"},
       .env = {"NIMBO_TEST_OVERRIDE=first", "NIMBO_TEST_NEW=x", "NIMBO_TEST_OVERRIDE=child"}});
  ASSERT_TRUE(env.has_value());
  // The later "NIMBO_TEST_OVERRIDE=child" wins over both the earlier entry and the parent's value,
  // and grep -c printing 1 shows the child holds a single entry for that key.
  EXPECT_EQ(env->out, "parent child x\n1\n");
  // The API server's token never reaches a child.
  testing::ScopedEnv token("NIMBO_SERVER_TOKEN", "s3cret-token");
  auto withheld = RunProcess(Context(), {.argv = {"env"}});
  ASSERT_TRUE(withheld.has_value());
  EXPECT_EQ(withheld->out.find("s3cret-token"), std::string::npos);
  // An ordinary inherited variable must still appear, so the token check cannot pass merely
  // because the environment came through empty.
  EXPECT_NE(withheld->out.find("NIMBO_TEST_INHERITED=parent"), std::string::npos);

  // Larger than a pipe buffer, so writing and reading must interleave.
  std::string big(1 << 20, 'z');
  // 1 MiB plus three bytes; the "end" suffix shows the tail of the input was not lost.
  big += "end";
  auto cat = RunProcess(Context(), {.argv = {"cat"}, .stdin_data = big});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->out.size(), big.size());
  EXPECT_EQ(cat->out, big);

  // Without stdin_data the child reads /dev/null and sees end of input at once, so cat exits with
  // nothing instead of waiting.
  auto none = RunProcess(Context(), {.argv = {"cat"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->out, "");

  // A program that never reads its input must not raise SIGPIPE here.
  auto ignore = RunProcess(Context(), {.argv = {"true"}, .stdin_data = big});
  ASSERT_TRUE(ignore.has_value());
  EXPECT_EQ(ignore->exit_code, 0);
}

TEST(RunProcessTest, ChildGetsDefaultSignalState) {
  // The signal-watching thread blocks SIGINT/SIGTERM and a server may ignore
  // SIGPIPE; children must not inherit either, or "yes | head" never ends.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // Both changes apply to this thread only while the run lasts, and are undone before any
  // assertion so a failure cannot leave them in place.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // grep reads its own /proc/self/status, so these lines show the child's blocked and ignored sets
  // after exec.
  auto r = RunProcess(Context(), {.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  unsigned long long blocked = 0, ignored = 0;
  // The two lines appear in this order, and sscanf's spaces skip the newline between them; a count
  // of 2 shows both hex masks were parsed.
  ASSERT_EQ(std::sscanf(r->out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << r->out;
  // Only the classic signals: glibc's spawn leaves its internal real-time
  // ones ignored, which a new program's libc re-establishes anyway.
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << r->out;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r->out;
}

TEST(RunProcessTest, TimeoutKillsTheWholeGroup) {
  auto start = Clock::now();
  // The shell, a background sleep and a foreground sleep share the group, so killing only the
  // shell would leave two sleeps. Taking under 2s shows the 200ms limit fired long before 30s.
  auto r = RunProcess(Context(),
                      {.argv = {"bash", "-c", "echo $$; sleep 30 & sleep 30"}, .timeout = 200ms});
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->canceled);
  EXPECT_EQ(r->exit_code, -1);
  ASSERT_TRUE(r->exit_error.has_value());
  EXPECT_EQ(r->exit_error->What(), "signal: killed");
  pid_t pgid = FirstLinePid(r->out);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(RunProcessTest, CancellationKillsTheWholeGroup) {
  // Another thread cancels after 150ms while RunProcess blocks on a pipeline whose sleep and cat
  // must both die.
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = RunProcess(ctx, {.argv = {"bash", "-c", "echo $$; sleep 30 | cat"}});
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  pid_t pgid = FirstLinePid(r->out);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));

  // Already over: nothing starts.
  auto again = RunProcess(ctx, {.argv = {"bash", "-c", "echo started"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().What(), "context canceled");
  EXPECT_TRUE(again.error().Is(ErrorCode::kCanceled));
}

TEST(RunProcessTest, BackgroundedChildHoldingThePipeDoesNotHang) {
  auto start = Clock::now();
  // The shell exits at once, but the background sleep inherits the output pipe, so waiting for end
  // of file would block for 100s. The quick return and GroupGone show the run ended with the shell
  // and the leftover sleep was killed with its group.
  auto r = RunProcess(Context(), {.argv = {"bash", "-c", "echo $$; sleep 100 &"}});
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(took, 2s);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->exit_error.has_value());
  pid_t pgid = FirstLinePid(r->out);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(RunProcessTest, CapKeepsHeadAndTail) {
  // '%.0sx' prints one x per argument and none of the argument itself, giving HEAD, 5000 x's and
  // TAIL: 5008 bytes.
  const std::string script = "printf HEAD; printf '%.0sx' $(seq 1 5000); printf TAIL";
  auto r = RunProcess(Context(), {.argv = {"bash", "-c", script}, .max_output = 100});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->truncated);
  // Capped at exactly 100 bytes: the first 8 bytes come from the head and substr(92) reads the
  // last 8 bytes of the tail.
  ASSERT_EQ(r->out.size(), 100u);
  EXPECT_EQ(r->out.substr(0, 8), "HEADxxxx");
  EXPECT_EQ(r->out.substr(92), "xxxxTAIL");

  // Output exactly as long as the cap is not truncated; only output past it is.
  auto fits = RunProcess(Context(), {.argv = {"printf", "12345"}, .max_output = 5});
  ASSERT_TRUE(fits.has_value());
  EXPECT_FALSE(fits->truncated);
  EXPECT_EQ(fits->out, "12345");

  // A runaway stream stays bounded in memory and in the result.
  auto flood = RunProcess(
      Context(), {.argv = {"bash", "-c", "head -c 20000000 /dev/zero >&2"}, .max_output = 1000});
  ASSERT_TRUE(flood.has_value());
  EXPECT_TRUE(flood->truncated);
  // Only stderr is written here, so the cap applies to each stream on its own, and 20 MB shrink to
  // 1000 bytes.
  EXPECT_EQ(flood->err.size(), 1000u);
}

TEST(RunProcessTest, StartFailures) {
  // Start failures come back as errors, not as results carrying exit_error.
  auto missing = RunProcess(Context(), {.argv = {"nimbo-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(),
            "exec: \"nimbo-no-such-program\": executable file not found in $PATH");

  auto bad_dir = RunProcess(Context(), {.argv = {"true"}, .dir = "/nonexistent/nimbo"});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().What(), "chdir /nonexistent/nimbo: no such file or directory");
}

TEST(LookPathTest, SkipsEmptyAndRelativeEntries) {
  testing::TempDir dir;
  // bin/tool and ./tool are executable and plain/tool is not. One case lists plain before bin, so
  // a non-executable match must be skipped.
  dir.Write("bin/tool", "#!/bin/sh\necho ok\n");
  dir.Write("tool", "#!/bin/sh\necho ok\n");
  dir.Write("plain/tool", "not executable");
  ::chmod(dir.Join("bin/tool").c_str(), 0755);
  ::chmod(dir.Join("tool").c_str(), 0755);

  std::string old_cwd = std::filesystem::current_path();
  // Working from the temp directory, the relative entries "." and "bin" would find a tool if they
  // were searched; the old directory is restored afterwards.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string not_found = "exec: \"tool\": executable file not found in $PATH";
  struct Case {
    std::string path;
    std::string want;  // found path, or the error text
  };
  // The trailing-slash entry must still yield dir/bin/tool with a single slash.
  const Case cases[] = {
      {"", not_found},
      {":.:bin", not_found},  // all relative: the current directory is never searched
      {dir.Join("plain") + ":" + dir.Join("bin"), dir.Join("bin/tool")},
      {":" + dir.Join("bin") + "/", dir.Join("bin/tool")},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv path("PATH", c.path.c_str());
    auto r = LookPath("tool");
    EXPECT_EQ(r ? *r : r.error().What(), c.want) << "PATH=" << c.path;
  }
  {
    testing::ScopedEnv path("PATH", "");
    auto r = LookPath("./tool");  // a name with a slash is used as given
    EXPECT_EQ(r ? *r : r.error().What(), "./tool");
  }
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);

  // A name with a slash skips the PATH search but is still checked: a missing file gives the stat
  // error, and a non-executable one gives "permission denied".
  auto absent = LookPath("/nonexistent/git");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().What(),
            "exec: \"/nonexistent/git\": stat /nonexistent/git: no such file or directory");
  auto not_exec = LookPath(dir.Join("plain/tool"));
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error().What(), "exec: \"" + dir.Join("plain/tool") + "\": permission denied");
}

TEST(RunProcessTest, ConcurrentRunsLeakNoDescriptors) {
  // Warm up anything that opens descriptors once (locale, pidfd probing).
  ASSERT_TRUE(RunProcess(Context(), {.argv = {"true"}}).has_value());
  int before = CountOpenFds();

  // A pipe end leaked into a sibling child would keep that cat waiting for
  // end of input until the time-out.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight runs at once, each echoing its own input through cat within a 5s limit.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ok, i] {
      std::string in = "input " + std::to_string(i);
      auto r = RunProcess(Context(), {.argv = {"cat"}, .stdin_data = in, .timeout = 5s});
      // A run counts only if it ended on its own with its exact input echoed back.
      if (r && !r->timed_out && r->out == in) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);

  (void)RunProcess(Context(), {.argv = {"nimbo-no-such-program"}});
  (void)RunProcess(Context(), {.argv = {"true"}, .dir = "/nonexistent"});
  (void)RunProcess(Context(), {.argv = {"sleep", "5"}, .timeout = 50ms});
  (void)RunProcess(Context(),
                   {.argv = {"bash", "-c", "echo x; echo y >&2"}, .combine_output = true});
  // The failed-start, bad-directory, timed-out and combined-output runs above cover the other
  // paths that open pipes, and the count must still match the baseline.
  EXPECT_EQ(CountOpenFds(), before);
}

}  // namespace
}  // namespace nimbo::platform
