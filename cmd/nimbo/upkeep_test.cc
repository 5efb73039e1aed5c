/*
 * Tests the maintenance commands against a fake installer script and a temporary home directory.
 * UpgradeTest puts a shell script first on PATH that logs its arguments and working directory,
 * writes to both streams and can sleep or exit with a chosen code, so Upgrade's output, errors and
 * interrupt handling can be checked exactly. UninstallTest points HOME at a temporary directory
 * and builds files, links and locked entries to check what is removed, kept or only warned about.
 * The last two tests run the built binary and the Main entry point to check that the commands
 * behave the same from the command line.
 */
#include "cmd/nimbo/upkeep.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/nimbo/commands.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::cli {
namespace {

using ::testing::HasSubstr;

// Reads the same link Uninstall reads, so the expected "rm" hint names the same path.
std::string Self() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(Version, PrintsTwoLines) {
  std::ostringstream out;
  PrintVersion(out);
  const std::string text = out.str();
  ASSERT_TRUE(text.ends_with('\n'));
  const std::string first = text.substr(0, text.find('\n'));
  // Drops the trailing newline: for "ab\ncd\n" (size 6) first is "ab", and substr(3, 6 - 2 - 2)
  // gives "cd".
  const std::string second = text.substr(first.size() + 1, text.size() - first.size() - 2);
  EXPECT_EQ(first, "nimbo version 2.0.0 (dev)");
  EXPECT_EQ(second.find('\n'), std::string::npos);
  // Only the shape is checked, as the compiler version depends on the build machine.
  EXPECT_TRUE(std::regex_match(
      second, std::regex(R"(Built with (GCC|Clang) \d+\.\d+\.\d+ [a-z]+/[a-z0-9]+)")))
      << second;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_TRUE(second.ends_with(" linux/amd64")) << second;
#endif
}

TEST(Upgrade, NormalizesTheTarget) {
  struct Case {
    std::string typed, installed;
  } cases[] = {
      {"latest", "latest"}, {"1.2.3", "v1.2.3"},   {"v1.2.3", "v1.2.3"},
      {"2", "v2"},          {"Latest", "vLatest"}, {"", "v"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeTarget(c.typed), c.installed) << c.typed;
}

TEST(Upgrade, BuildInstallerNamesItsMethod) {
  Installer i = BuildInstaller();
  EXPECT_FALSE(i.command.empty());
  EXPECT_FALSE(i.subcommand.empty());
  EXPECT_FALSE(i.path.empty());
  // The method must be exactly command, space, subcommand.
  EXPECT_EQ(detectInstallMethod(), i.command + " " + i.subcommand);
}

// A fake installer on PATH that records its arguments and working
// directory, prints on both streams and exits with $FAKE_EXIT.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log gets one argument per line, then the working directory; stdout and stderr both land
    // in Upgrade's combined output; FAKE_SLEEP lets a test interrupt a running installer.
    bin_.Write("fake-go",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"$FAKE_LOG\"\n"
               "pwd >> \"$FAKE_LOG\"\n"
               "echo building \"$2\"\n"
               "echo 'no such tag' >&2\n"
               "[ -n \"$FAKE_SLEEP\" ] && sleep \"$FAKE_SLEEP\"\n"
               "exit \"${FAKE_EXIT:-0}\"\n");
    ASSERT_EQ(::chmod(bin_.Join("fake-go").c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    // Prepending puts fake-go ahead of any real program; a fallback is used when PATH is unset.
    path_ = std::make_unique<testing::ScopedEnv>(
        "PATH", (bin_.path() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
    log_ = std::make_unique<testing::ScopedEnv>("FAKE_LOG", bin_.Join("log").c_str());
  }

  // The method differs from command and subcommand on purpose, showing that Upgrade prints the
  // method it is given rather than building one.
  Installer installer_{.command = "fake-go",
                       .subcommand = "install",
                       .path = "example.org/nimbo/cmd/nimbo",
                       .method = "go install"};
  testing::TempDir bin_;
  std::unique_ptr<testing::ScopedEnv> path_, log_;
};

TEST_F(UpgradeTest, RunsTheInstallerWithTheNormalizedTarget) {
  struct Case {
    std::optional<std::string> target;
    std::string shown, installed;
  } cases[] = {
      {std::nullopt, "latest", "latest"},
      {"1.2.3", "1.2.3", "v1.2.3"},
      {"v2.0.0", "v2.0.0", "v2.0.0"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto st = Upgrade(installer_, c.target, out);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(out.str(),
              "Current version: 2.0.0 (dev)\n"
              "Upgrade target:  " +
                  c.shown +
                  "\n\n"
                  "Detected installation method: go install\n"
                  "Running: fake-go install example.org/nimbo/cmd/nimbo@" +
                  c.installed +
                  "\n"
                  "Upgrade successful!\n");
    // The last line being the test's own working directory shows the installer runs where Upgrade
    // was called.
    EXPECT_EQ(bin_.Read("log"), "install\nexample.org/nimbo/cmd/nimbo@" + c.installed + "\n" +
                                    platform::WorkingDir() + "\n");
  }
}

TEST_F(UpgradeTest, AFailingInstallerFailsWithItsOutput) {
  testing::ScopedEnv exit_code("FAKE_EXIT", "3");
  std::ostringstream out;
  auto st = Upgrade(installer_, "1.2.3", out);
  ASSERT_FALSE(st);
  // The exit status comes first, then both output streams in the order the script wrote them.
  EXPECT_EQ(st.error().What(),
            "upgrade failed: exit status 3\n"
            "building example.org/nimbo/cmd/nimbo@v1.2.3\nno such tag\n");
  EXPECT_THAT(out.str(),
              HasSubstr("Running: fake-go install example.org/nimbo/cmd/nimbo@v1.2.3\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("successful")));
}

TEST_F(UpgradeTest, AnInterruptStopsTheInstaller) {
  testing::ScopedEnv slow("FAKE_SLEEP", "30");
  // The script writes the log before sleeping, so once the log exists the installer is running;
  // after at most 500 polls of 10 ms the signal is sent anyway.
  std::thread interrupter([this] {
    // The installer has started, so the signal watcher is in place.
    for (int i = 0; i < 500 && !platform::Exists(bin_.Join("log")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGINT);
  });
  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  auto st = Upgrade(installer_, std::nullopt, out);
  interrupter.join();
  // Well under the 30-second sleep, so the installer was stopped rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("upgrade failed: interrupted\n"));
}

TEST_F(UpgradeTest, AMissingInstallerFails) {
  installer_.command = "no-such-installer";
  std::ostringstream out;
  auto st = Upgrade(installer_, std::nullopt, out);
  ASSERT_FALSE(st);
  // A program that never started has no output to append, yet the Running line was already
  // printed.
  EXPECT_EQ(st.error().What(),
            "upgrade failed: exec: \"no-such-installer\": executable file not found in $PATH\n");
  EXPECT_THAT(out.str(), HasSubstr("Running: no-such-installer install "
                                   "example.org/nimbo/cmd/nimbo@latest\n"));
}

// Uninstall against a temporary HOME.
class UninstallTest : public ::testing::Test {
 protected:
  // home_ is declared before env_ and so is constructed first, which makes its path available
  // here.
  UninstallTest() : env_("HOME", home_.path().c_str()) {}

  std::string Home(std::string_view rel) const { return home_.Join(rel); }

  void MakeAll() {
    home_.Write(".config/nimbo/nimbo.json", "{}");
    home_.Write(".config/nimbo/sessions/s1.json", "{}");
    home_.Write(".local/share/nimbo/data/x", "x");
    home_.Write(".cache/nimbo/c", "c");
  }

  struct Result {
    Status status;
    std::string out, err;
  };
  Result Remove(UninstallOptions options) {
    std::ostringstream out, err;
    Status st = Uninstall(options, out, err);
    return {st, out.str(), err.str()};
  }

  std::string Tail() const {
    return "\nTo complete uninstall, remove the binary:\n  rm " + Self() +
           "\n\nNimbo has been uninstalled.\n";
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
};

TEST_F(UninstallTest, DryRunListsAndRemovesNothing) {
  home_.Write(".config/nimbo/nimbo.json", "{}");  // the others are missing: listed all the same
  Result r = Remove({.dry_run = true, .keep_config = true});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "Dry run - would remove:\n"
            "  [KEEP] " +
                Home(".config/nimbo") +
                " (Configuration)\n"
                "  [REMOVE] " +
                Home(".local/share/nimbo") +
                " (Data)\n"
                "  [REMOVE] " +
                Home(".cache/nimbo") + " (Cache)\n");
  EXPECT_TRUE(platform::Exists(Home(".config/nimbo/nimbo.json")));

  // The configuration file from the first dry run is still there and is simply rewritten.
  MakeAll();
  r = Remove({.dry_run = true});
  EXPECT_THAT(r.out, HasSubstr("  [REMOVE] " + Home(".config/nimbo") + " (Configuration)\n"));
  EXPECT_TRUE(platform::Exists(Home(".local/share/nimbo/data/x")));
  EXPECT_TRUE(platform::Exists(Home(".cache/nimbo/c")));
}

TEST_F(UninstallTest, RemovesWhatIsNotKept) {
  struct Case {
    UninstallOptions options;
    std::string lines;
  } cases[] = {
      {{},
       "Removed Configuration: " + Home(".config/nimbo") + "\n" + "Removed Data: " +
           Home(".local/share/nimbo") + "\n" + "Removed Cache: " + Home(".cache/nimbo") + "\n"},
      {{.keep_config = true, .keep_data = true},
       "Keeping Configuration: " + Home(".config/nimbo") + "\n" + "Keeping Data: " +
           Home(".local/share/nimbo") + "\n" + "Removed Cache: " + Home(".cache/nimbo") + "\n"},
      // The sessions live in the configuration directory: --keep-data does not keep them.
      {{.keep_data = true},
       "Removed Configuration: " + Home(".config/nimbo") + "\n" + "Keeping Data: " +
           Home(".local/share/nimbo") + "\n" + "Removed Cache: " + Home(".cache/nimbo") + "\n"},
  };
  for (const Case& c : cases) {
    // Recreates every file each time, since the previous case removed some of them.
    MakeAll();
    Result r = Remove(c.options);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.out, c.lines + Tail());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(platform::Exists(Home(".config/nimbo/sessions/s1.json")), c.options.keep_config);
    EXPECT_EQ(platform::Exists(Home(".local/share/nimbo/data/x")), c.options.keep_data);
    EXPECT_FALSE(platform::Exists(Home(".cache/nimbo")));
    // Only the nimbo directories go; their parents stay.
    EXPECT_TRUE(platform::IsDir(Home(".config")));  // only nimbo's own directory goes
  }
}

TEST_F(UninstallTest, NothingToRemove) {
  Result r = Remove({});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, Tail());
  // With .cache now a file, .cache/nimbo fails with ENOTDIR and is skipped without a line or
  // warning.
  home_.Write(".cache", "a file where the directory would be");
  r = Remove({});
  EXPECT_EQ(r.out, Tail());
  EXPECT_EQ(r.err, "");
}

TEST_F(UninstallTest, NeverFollowsSymbolicLinks) {
  testing::TempDir elsewhere;
  elsewhere.Write("dotfiles/nimbo.json", "{}");
  elsewhere.Write("big/keep", "k");
  ASSERT_TRUE(platform::MkdirAll(Home(".config")));
  // Links at three levels: the configuration target itself, entries inside the data directory, and
  // a dangling cache link that lstat still sees.
  ASSERT_EQ(::symlink(elsewhere.Join("dotfiles").c_str(), Home(".config/nimbo").c_str()), 0);
  home_.Write(".local/share/nimbo/own", "o");
  ASSERT_EQ(::symlink(elsewhere.Join("big").c_str(), Home(".local/share/nimbo/link").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.Join("big/keep").c_str(), Home(".local/share/nimbo/file").c_str()),
            0);
  ASSERT_TRUE(platform::MkdirAll(Home(".cache")));
  ASSERT_EQ(::symlink("/nonexistent", Home(".cache/nimbo").c_str()), 0);  // dangling

  Result r = Remove({});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Removed Configuration: " + Home(".config/nimbo") + "\n" +
                       "Removed Data: " + Home(".local/share/nimbo") + "\n" +
                       "Removed Cache: " + Home(".cache/nimbo") + "\n" + Tail());
  struct stat st {};
  EXPECT_NE(::lstat(Home(".config/nimbo").c_str(), &st), 0);
  EXPECT_NE(::lstat(Home(".local/share/nimbo").c_str(), &st), 0);
  EXPECT_NE(::lstat(Home(".cache/nimbo").c_str(), &st), 0);
  // Link targets outside HOME keep their contents.
  EXPECT_EQ(elsewhere.Read("dotfiles/nimbo.json"), "{}");
  EXPECT_EQ(elsewhere.Read("big/keep"), "k");
}

// Sets or clears the immutable attribute, which even root cannot remove
// past; false where the file system has no such attribute.
bool SetImmutable(const std::string& path, bool on) {
  // False when the file cannot be opened or either ioctl fails, e.g. on a file system without
  // these flags.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(UninstallTest, AFailedRemovalWarnsAndGoesOn) {
  MakeAll();
  const std::string stuck = Home(".config/nimbo/sessions/s1.json");
  // Non-root: a directory without write permission; root: an immutable file.
  const std::string locked_dir = Home(".config/nimbo/sessions");
  bool immutable = false;
  // Root ignores permission bits, so only the immutable flag blocks it (EPERM); for anyone else a
  // read-only sessions directory makes the unlink fail (EACCES).
  if (::geteuid() == 0) {
    immutable = SetImmutable(stuck, true);
    if (!immutable) GTEST_SKIP() << "no immutable attribute here";
  } else {
    ASSERT_EQ(::chmod(locked_dir.c_str(), 0500), 0);
  }
  Result r = Remove({});
  // Restored before any assertion, so an early ASSERT return still leaves the temporary directory
  // removable.
  if (immutable) {
    SetImmutable(stuck, false);
  } else {
    ::chmod(locked_dir.c_str(), 0755);
  }

  ASSERT_TRUE(r.status);
  // The warning names the top directory but carries the first failure from deep inside it.
  EXPECT_EQ(r.err, "Warning: could not remove " + Home(".config/nimbo") + ": unlinkat " + stuck +
                       ": " + (immutable ? "operation not permitted" : "permission denied") + "\n");
  EXPECT_EQ(r.out, "Removed Data: " + Home(".local/share/nimbo") + "\n" +
                       "Removed Cache: " + Home(".cache/nimbo") + "\n" + Tail());
  EXPECT_TRUE(platform::Exists(stuck));
  // ClearDir kept going after the stuck file, so its siblings were removed.
  EXPECT_FALSE(platform::Exists(Home(".config/nimbo/nimbo.json")));  // the rest still went
}

// The commands as a user runs them.
TEST(MaintenanceCommands, VersionNeedsNoSettingsKeyOrNetwork) {
  testing::TempDir home;
  // The executable itself, with nothing but PATH and an empty HOME.
  auto r = platform::RunProcess(Context::Background(),
                                {.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                          NIMBO_BINARY, "version"}});
  // Runs the built binary with a cleared environment holding only PATH and an empty HOME.
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->exit_error) << r->err;
  std::ostringstream want;
  PrintVersion(want);
  // The child's output must equal the in-process output byte for byte.
  EXPECT_EQ(r->out, want.str());
  EXPECT_EQ(r->err, "");
  EXPECT_FALSE(platform::Exists(home.Join(".config")));  // nothing written either
}

TEST(MaintenanceCommands, ArgumentsAndSwitchesReachTheActions) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  home.Write(".cache/nimbo/c", "c");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"upgrade", "1", "2"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
      {{"uninstall", "--dry-run", "-c", "-d"},
       0,
       "Dry run - would remove:\n"
       "  [KEEP] " +
           home.Join(".config/nimbo") +
           " (Configuration)\n"
           "  [KEEP] " +
           home.Join(".local/share/nimbo") +
           " (Data)\n"
           "  [REMOVE] " +
           home.Join(".cache/nimbo") + " (Cache)\n",
       ""},
      {{"uninstall", "--keep-config", "--keep-data"},
       0,
       "Keeping Configuration: " + home.Join(".config/nimbo") +
           "\n"
           "Keeping Data: " +
           home.Join(".local/share/nimbo") +
           "\n"
           "Removed Cache: " +
           home.Join(".cache/nimbo") +
           "\n"
           "\nTo complete uninstall, remove the binary:\n  rm " +
           Self() +
           "\n"
           "\nNimbo has been uninstalled.\n",
       ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    // Main returns the exit code: the extra upgrade argument is rejected with 1 before anything
    // runs, and -c and -d act like the long keep switches.
    EXPECT_EQ(Main(c.args, {out, err}), c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
  // Only the last case really removed anything, and the cache is what it removed.
  EXPECT_FALSE(platform::Exists(home.Join(".cache/nimbo")));
}

}  // namespace
}  // namespace nimbo::cli
