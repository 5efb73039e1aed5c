// Heavy libraries stay out of the commands that do not need them: Qt comes
// only with the highlighting module, the HTTP library only with the server
// module, which `nimbo serve` alone opens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Modules, StartWithoutHeavyLibraries) {
  for (const char* cmd : {"version", "--help"}) {
    // The dynamic loader lists every object it maps, dlopen'ed ones included.
    auto r = platform::RunProcess(Context::Background(),
                                  {.argv = {NIMBO_BINARY, cmd}, .env = {"LD_DEBUG=libs"}});
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_FALSE(r->exit_error) << r->err;
    ASSERT_THAT(r->err, HasSubstr("calling init:")) << "the loader printed nothing";
    std::vector<std::string> heavy = {"libcpp-httplib",  "nimbo-server", "libssl",    "libQt5",
                                      "nimbo-highlight", "libcurl",      "libstdc++", "libgcc_s"};
#if NIMBO_WITHOUT_LIBM
    // The optimised build calls nothing in libm, so it is not linked
    // (cmd/nimbo/link-without-libm). A new call into it (std::pow,
    // std::sqrt, ...) brings it back to every start: avoid the call, or take
    // libm off this list.
    heavy.push_back("libm.so");
#endif
    for (const std::string& lib : heavy) {
      EXPECT_THAT(r->err, Not(HasSubstr(lib))) << cmd << " maps " << lib;
    }
  }
}

TEST(Modules, ServeWithoutItsModule) {
  // A copy of the executable in a directory of its own has no module beside it.
  testing::TempDir dir;
  std::string exe = dir.Join("nimbo");
  std::filesystem::copy_file(NIMBO_BINARY, exe);
  auto r = platform::RunProcess(Context::Background(), {.argv = {exe, "serve"}, .dir = dir.path()});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "Error: module " + dir.Join("nimbo-server.so") + ": file not found\n");
}

TEST(Modules, ServeThroughItsModule) {
  testing::TempDir dir;
  int port = testing::FreePort();
  ASSERT_NE(port, 0);
  // Start, read the settings once it listens (the persistent options reach
  // the module), then stop it as a user would.
  const char* script = R"(
    "$1" serve -m openai/gpt-4o -a planner >out 2>err & pid=$!
    for _ in $(seq 400); do grep -q listening out && break; sleep 0.05; done
    exec 3<>/dev/tcp/127.0.0.1/$2
    printf 'GET /config HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$2" >&3
    tr -d '\r' <&3 | sed -n '1p;$p'
    kill -INT $pid; wait $pid; echo "exit $?"; cat out err)";
  std::string cfg = R"({"session_dir":")" + dir.Join("sessions") +
                    R"(","snapshot":false,"server":{"hostname":"127.0.0.1","port":)" +
                    std::to_string(port) + "}}";
  auto r = platform::RunProcess(
      Context::Background(),
      {.argv = {"bash", "-c", script, "serve", NIMBO_BINARY, std::to_string(port)},
       .dir = dir.path(),
       .env = {"HOME=" + dir.path(), "NIMBO_CONFIG_CONTENT=" + cfg},
       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_THAT(r->out, ::testing::StartsWith("HTTP/1.1 200 OK\n{"));
  for (const char* part :
       {R"("default_agent":"planner")", R"("model":"gpt-4o")", R"("provider":"openai")"}) {
    EXPECT_THAT(r->out, HasSubstr(part));
  }
  EXPECT_THAT(r->out, HasSubstr("\nexit 1\nNimbo API server listening on http://127.0.0.1:" +
                                std::to_string(port) +
                                "\n\nShutting down server...\nError: http: Server closed\n"))
      << r->err;
}

}  // namespace
}  // namespace nimbo
