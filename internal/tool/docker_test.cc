/*
 * Tests for the docker tool, in three layers. BuildDockerArgs and DockerRunsProgram are checked as
 * pure functions, each against a table of JSON inputs and the argument vectors, command lines or
 * refusal texts they must give. The fixture then puts a shell-script docker alone on PATH and runs
 * the whole tool through ToolDef::Execute in a temporary working directory, so the echoed
 * directory and bracketed arguments show exactly what was run and where. A last test empties PATH
 * to show where the not-installed answer falls in the order of checks.
 */
#include "internal/tool/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <optional>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Each case is run through BuildDockerArgs alone, with no program started, and must give exactly
// the argument vector after "docker".
TEST(BuildDockerArgsTest, ArgumentVectors) {
  struct Case {
    const char* input;
    Args want;
  };
  // The table pins the defaults and orders: ps gets -a only when args is absent, since an explicit
  // empty array gives plain ps; build defaults to "."; options go before the image or container;
  // run's command is split at white space with no shell quoting, so the quote marks stay inside
  // the words; stats adds --no-stream only without args; inspect prefers container over image. For
  // stop and pull, the given args do not appear in the vector.
  const Case cases[] = {
      {R"({"operation": "ps"})", {"ps", "-a"}},
      {R"({"operation": "ps", "args": []})", {"ps"}},
      {R"({"operation": "images"})", {"images"}},
      {R"({"operation": "build"})", {"build", "."}},
      {R"({"operation": "build", "args": ["-t", "x", "."]})", {"build", "-t", "x", "."}},
      {R"({"operation": "run", "image": "alpine", "args": ["--rm"], "command": "echo hello  world"})",
       {"run", "--rm", "alpine", "echo", "hello", "world"}},
      {R"({"operation": "run", "image": "alpine", "command": "sh -c 'echo hi'"})",
       {"run", "alpine", "sh", "-c", "'echo", "hi'"}},
      {R"({"operation": "run"})", {"run"}},
      {R"({"operation": "run", "image": ""})", {"run", ""}},
      {R"({"operation": "exec", "container": "web", "command": "ls -la"})",
       {"exec", "web", "ls", "-la"}},
      {R"({"operation": "exec", "container": "web", "args": ["-it"]})", {"exec", "-it", "web"}},
      {R"({"operation": "logs", "container": "web", "args": ["-f"]})", {"logs", "-f", "web"}},
      {R"({"operation": "logs", "container": "web"})", {"logs", "web"}},
      {R"({"operation": "stop", "container": "web", "args": ["-t", 5]})", {"stop", "web"}},
      {R"({"operation": "start", "container": "web"})", {"start", "web"}},
      {R"({"operation": "restart", "container": "web"})", {"restart", "web"}},
      {R"({"operation": "rm", "container": "web", "args": ["-f"]})", {"rm", "-f", "web"}},
      {R"({"operation": "rmi", "image": "alpine"})", {"rmi", "alpine"}},
      {R"({"operation": "pull", "image": "alpine", "args": ["-q"]})", {"pull", "alpine"}},
      {R"({"operation": "push", "image": "me/app"})", {"push", "me/app"}},
      {R"({"operation": "inspect", "container": "web", "image": "alpine"})", {"inspect", "web"}},
      {R"({"operation": "inspect", "image": "alpine"})", {"inspect", "alpine"}},
      {R"({"operation": "stats", "container": "web"})", {"stats", "--no-stream", "web"}},
      {R"({"operation": "stats", "args": ["-a"]})", {"stats", "-a"}},
      {R"({"operation": "compose", "args": ["up", "-d"]})", {"compose", "up", "-d"}},
      {R"({"operation": "network"})", {"network", "ls"}},
      {R"({"operation": "volume"})", {"volume", "ls"}},
  };
  // ASSERT stops at the first refused input and prints its refusal, since comparing a vector that
  // was never built would mean nothing.
  for (const Case& c : cases) {
    auto got = BuildDockerArgs(Json::parse(c.input));
    ASSERT_TRUE(got) << c.input << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

// Operations that can start a program come back as "docker" and their arguments joined by single
// spaces, mounts and shell commands included. Inspecting or managing operations give nullopt, as
// does an operation that is not a string.
TEST(DockerRunsProgramTest, OperationsThatStartContainersAreCommandLines) {
  struct Case {
    const char* input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"operation":"run","image":"alpine","args":["-v","/:/h"],"command":"id"})",
       "docker run -v /:/h alpine id"},
      {R"({"operation":"exec","container":"web","command":"sh -c id"})",
       "docker exec web sh -c id"},
      {R"({"operation":"build"})", "docker build ."},
      {R"({"operation":"compose","args":["up"]})", "docker compose up"},
      // An operation the tool does not know is judged all the same.
      {R"({"operation":"custom","args":["run","alpine"]})", "docker custom run alpine"},
      {R"({"operation":"ps"})", std::nullopt},
      {R"({"operation":"logs","container":"web","args":["-f"]})", std::nullopt},
      {R"({"operation":"inspect","image":"alpine"})", std::nullopt},
      {R"({"operation":5})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DockerRunsProgram(Json::parse(c.input)), c.want) << c.input;
  }
}

// Each refusal names the missing parameter and the operation. A container that is not a string
// counts as missing, operation names are matched case-sensitively, and an empty name is just an
// unknown operation.
TEST(BuildDockerArgsTest, Refusals) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({"operation": "exec"})", "container parameter is required for exec"},
      {R"({"operation": "logs"})", "container parameter is required for logs"},
      {R"({"operation": "stop"})", "container parameter is required for stop"},
      {R"({"operation": "start", "container": 5})", "container parameter is required for start"},
      {R"({"operation": "restart"})", "container parameter is required for restart"},
      {R"({"operation": "rm"})", "container parameter is required for rm"},
      {R"({"operation": "rmi"})", "image parameter is required for rmi"},
      {R"({"operation": "pull"})", "image parameter is required for pull"},
      {R"({"operation": "push"})", "image parameter is required for push"},
      {R"({"operation": "inspect"})", "container or image parameter is required for inspect"},
      {R"({"operation": "PS"})", "unknown Docker operation: PS"},
      {R"({"operation": ""})", "unknown Docker operation: "},
  };
  for (const Case& c : cases) {
    auto got = BuildDockerArgs(Json::parse(c.input));
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().What(), c.message) << c.input;
  }
}

// A stand-in docker that prints its working directory and each argument in
// brackets, and ends with $FAKE_EXIT.
class DockerToolTest : public ::testing::Test {
 protected:
  // The fake prints $PWD, then every argument in brackets on one line, so empty or split arguments
  // show, then FAKE_STDERR to stderr when set, and exits with FAKE_EXIT or 0.
  void SetUp() override {
    bin_.Write("docker",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$PWD\"\n"
               "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
               "printf '\\n'\n"
               "[ -n \"$FAKE_STDERR\" ] && printf '%s\\n' \"$FAKE_STDERR\" >&2\n"
               "exit ${FAKE_EXIT:-0}\n");
    // Without the execute bit the script could not be run as the docker program.
    chmod(bin_.Join("docker").c_str(), 0755);
  }

  // Runs with a default Context and the fixture's work directory as WorkDir. An error value fails
  // the test and yields an empty ToolResult, so later checks fail on the content instead of
  // dereferencing nothing.
  ToolResult Docker(const Json& input) {
    auto r = def_.Execute(Context(), {.WorkDir = work_.path()}, input);
    EXPECT_TRUE(r) << "Docker returned an error value";
    return r ? *r : ToolResult{};
  }

  // bin_ is declared before path_ because path_'s initializer reads bin_.path(). PATH then names
  // only that directory, so no real docker can be found.
  testing::TempDir bin_;
  testing::TempDir work_;
  testing::ScopedEnv path_{"PATH", bin_.path().c_str()};
  ToolDef def_ = DockerTool();
};

// The first output line is the working directory the fake was started in, which proves the call's
// WorkDir is used; the run case shows the command split into separate words.
TEST_F(DockerToolTest, RunsDockerInTheWorkingDirectory) {
  ToolResult r = Docker({{"operation", "build"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, work_.path() + "\n[build][.]\n");

  r = Docker({{"operation", "run"}, {"image", "alpine"}, {"command", "echo hello world"}});
  EXPECT_EQ(r.Output, work_.path() + "\n[run][alpine][echo][hello][world]\n");
}

// A nonzero exit makes the result an error whose text holds the exit status and then stdout and
// stderr together, in that order here.
TEST_F(DockerToolTest, FailedRunCarriesTheOutput) {
  testing::ScopedEnv code("FAKE_EXIT", "3");
  testing::ScopedEnv err("FAKE_STDERR", "no such container");
  ToolResult r = Docker({{"operation", "logs"}, {"container", "web"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Docker error: exit status 3\nOutput: " + work_.path() +
                          "\n[logs][web]\nno such container\n");
}

// The checks run in order: a missing operation first, then an unknown name, then the operation's
// own required parameter.
TEST_F(DockerToolTest, ChecksOrder) {
  EXPECT_EQ(Docker(Json::object()).Output, "operation parameter is required");
  EXPECT_EQ(Docker({{"operation", "nope"}}).Output, "unknown Docker operation: nope");
  EXPECT_EQ(Docker({{"operation", "exec"}}).Output, "container parameter is required for exec");
}

// With docker not found, every operation that is a string gets the not-installed answer: known,
// unknown, missing its container, or empty. The install check therefore sits after the operation
// is known to be text but before its name is judged, while a non-string operation is still refused
// as missing.
TEST(DockerMissingTest, EveryTextOperationGetsTheNotInstalledMessage) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  ToolDef def = DockerTool();
  EXPECT_FALSE(isCommandAvailable("docker"));
  for (const char* op : {"ps", "nope", "exec", ""}) {
    // value() throws if Execute gave an error value instead of a ToolResult; the call here uses a
    // default ToolContext.
    ToolResult r = def.Execute(Context(), {}, Json{{"operation", op}}).value();
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Docker is not installed or not in PATH") << op;
  }
  ToolResult r = def.Execute(Context(), {}, Json{{"operation", 1}}).value();
  EXPECT_EQ(r.Output, "operation parameter is required");
}

}  // namespace
}  // namespace nimbo::tool
