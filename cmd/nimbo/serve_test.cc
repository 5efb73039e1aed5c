// `nimbo serve`'s own options, through the built executable and its module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/testing/child.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// --port, when given, is where the server listens, over the settings'
// `server.port`; without it the settings' port holds; a number that is no
// port is refused before anything listens.
TEST(Serve, ThePortOptionWinsOverTheSettings) {
  // The temporary directory is the child's HOME and working directory, and it holds the session
  // and managed-settings directories, so nothing outside it is read or written.
  testing::TempDir dir;
  const int settings_port = testing::FreePort();
  // The option port is drawn again until it differs from the settings port; otherwise the option
  // cases would pass even if the option were ignored.
  int option_port = testing::FreePort();
  while (option_port == settings_port) option_port = testing::FreePort();
  ASSERT_NE(settings_port, 0);
  ASSERT_NE(option_port, 0);
  // The settings reach the child through NIMBO_CONFIG_CONTENT, which sets a loopback hostname and
  // the settings port that the no-option case expects.
  const std::string cfg = R"({"session_dir":")" + dir.Join("sessions") +
                          R"(","snapshot":false,"server":{"hostname":"127.0.0.1","port":)" +
                          std::to_string(settings_port) + "}}";
  const std::vector<std::string> env = {"HOME=" + dir.path(), "NIMBO_CONFIG_CONTENT=" + cfg,
                                        "NIMBO_TEST_MANAGED_CONFIG_DIR=" + dir.Join("managed")};
  struct Case {
    std::vector<std::string> args;
    int port;
  };
  // The long and short spellings must both win over the settings, and bare `serve` must fall back
  // to them.
  const Case cases[] = {
      {{"serve", "--port", std::to_string(option_port)}, option_port},
      {{"serve", "-P", std::to_string(option_port)}, option_port},
      {{"serve"}, settings_port},
  };
  for (const Case& c : cases) {
    // The trace is the last argument: the port number for the option cases, or "serve" for the
    // bare one.
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv = {NIMBO_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::Child n({.argv = argv, .env = env, .dir = dir.path()});
    ASSERT_TRUE(n.Started());
    const std::string want =
        "Nimbo API server listening on http://127.0.0.1:" + std::to_string(c.port) + "\n";
    EXPECT_TRUE(n.WaitForOut(want, 30s)) << n.Out() << n.Err();
    // Once the listening line has appeared, SIGINT stops the server, and exit status 1 is what the
    // test expects after that stop.
    n.Signal(SIGINT);
    EXPECT_EQ(n.Wait(30s), 1) << n.Err();
  }

  // "0" and "65536" lie just outside the 1 to 65535 range that serveAction checks, and "-1" is
  // negative. The check comes before the module is loaded, so each exits 1 with an empty stdout.
  for (const char* port : {"0", "65536", "-1"}) {
    SCOPED_TRACE(port);
    testing::Child n(
        {.argv = {NIMBO_BINARY, "serve", "--port", port}, .env = env, .dir = dir.path()});
    ASSERT_TRUE(n.Started());
    EXPECT_EQ(n.Wait(30s), 1);
    EXPECT_EQ(n.Out(), "");
    EXPECT_THAT(n.Err(), HasSubstr(std::string("Error: invalid --port ") + port +
                                   ": a port is a number from 1 to 65535"));
  }
}

}  // namespace
}  // namespace nimbo::cli
