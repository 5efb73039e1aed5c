// `nimbo run` end to end: the built executable against the scripted
// chat-completions server, as a user would run it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/child.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/session.h"

namespace nimbo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = platform::Json;

// The executable's command line: `args` after it, and `as` (setpriv, to run
// it as another user) in front.
std::vector<std::string> NimboArgv(const std::vector<std::string>& args,
                                   const std::vector<std::string>& as = {}) {
  std::vector<std::string> argv = as;
  argv.push_back(NIMBO_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

std::string TextChunk(const std::string& text, const char* finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", {{"content", text}}}};
  choice["finish_reason"] = finish ? Json(finish) : Json(nullptr);
  return Data({{"id", "c1"}, {"choices", Json::array({choice})}});
}

// One streamed tool call, whole, at position `index`.
std::string ToolCallChunk(int index, const std::string& id, const std::string& name,
                          const Json& args) {
  Json call = {{"index", index},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return Data({{"id", "c1"},
               {"choices", Json::array({{{"index", 0},
                                         {"delta", {{"tool_calls", Json::array({call})}}},
                                         {"finish_reason", nullptr}}})}});
}

std::string Finish(const char* reason) {
  return Data(
             {{"id", "c1"},
              {"choices",
               Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})},
              {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}) +
         "data: [DONE]\n\n";
}

testing::ScriptedReply Stream(std::vector<std::string> chunks,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = std::move(chunks),
          .chunk_delay = delay,
          .content_length = false};
}

class RunEndToEnd : public ::testing::Test {
 protected:
  std::vector<std::string> Env(bool with_key = true) const {
    std::vector<std::string> env = {
        "HOME=" + home_.path(),
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "GITLAB_API_URL=" + srv_.URL() + "/api/v4/ai/v1",
        "NIMBO_TEST_MANAGED_CONFIG_DIR=" + home_.Join("managed"),
    };
    if (with_key) env.push_back("GITLAB_TOKEN=glpat-test");
    return env;
  }
  // `out_limit` and `terminal`: as testing::Child::Options has them.
  std::unique_ptr<testing::Child> Start(const std::vector<std::string>& args, bool with_key = true,
                                        size_t out_limit = SIZE_MAX, bool terminal = false) {
    auto n = std::make_unique<testing::Child>(testing::Child::Options{.argv = NimboArgv(args),
                                                                      .env = Env(with_key),
                                                                      .dir = project_.path(),
                                                                      .out_limit = out_limit,
                                                                      .terminal = terminal});
    EXPECT_TRUE(n->Started());
    return n;
  }
  std::string SessionDir() const { return home_.Join(".config/nimbo/sessions"); }
  // The one session file's content, decoded.
  session::Session OnlySession() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(SessionDir()))
      files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    auto data = platform::ReadFile(files[0].string());
    EXPECT_TRUE(data);
    auto s = session::ParseSession(*data);
    EXPECT_TRUE(s) << (s ? "" : s.error().What());
    return s ? *s : session::Session{};
  }

  testing::TempDir home_;
  testing::TempDir project_;
  testing::ScriptedServer srv_;
};

TEST_F(RunEndToEnd, MultiStepTurnWritesReadsAndRunsACommand) {
  srv_.Enqueue(Stream({
      TextChunk("Let me do that."),
      ToolCallChunk(0, "call_w", "write", {{"path", "hello.txt"}, {"content", "hi there\n"}}),
      ToolCallChunk(1, "call_r", "read", {{"path", "hello.txt"}}),
      ToolCallChunk(2, "call_b", "bash", {{"command", "wc -c < hello.txt"}}),
      Finish("tool_calls"),
  }));
  srv_.Enqueue(Stream({TextChunk("Wrote "), TextChunk("hello.txt."), Finish("stop")}));

  auto n = Start({"run", "-m", "gitlab/duo-test", "write", "a  file"});
  ASSERT_EQ(n->Wait(), 0) << n->Err();
  EXPECT_EQ(n->Out(), "Let me do that.Wrote hello.txt.\n");
  EXPECT_EQ(n->Err(), "\n> write\n\n> read\n\n> bash\n");
  EXPECT_EQ(project_.Read("hello.txt"), "hi there\n");

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/api/v4/ai/v1/chat/completions");
    EXPECT_EQ(r.Header("Authorization"), "Bearer glpat-test");
  }
  Json first = Json::parse(reqs[0].body);
  EXPECT_EQ(first["model"], "duo-test");
  EXPECT_EQ(first["messages"].back()["content"], "write a  file");
  // The tool results go back with the identifiers of their calls.
  Json second = Json::parse(reqs[1].body);
  std::map<std::string, std::string> results;
  for (const Json& m : second["messages"]) {
    if (m.value("role", "") == "tool") results[m["tool_call_id"]] = m["content"];
  }
  ASSERT_EQ(results.size(), 3u) << second.dump();
  EXPECT_THAT(results["call_r"], HasSubstr("hi there"));
  EXPECT_THAT(results["call_b"], HasSubstr("9"));

  session::Session s = OnlySession();
  EXPECT_EQ(s.Status, session::StatusType::kIdle);
  EXPECT_EQ(s.Agent, "coder");
  EXPECT_EQ(s.Model, "duo-test");
  EXPECT_EQ(s.Provider, "gitlab");
  std::vector<session::Role> roles;
  for (const auto& m : s.Messages) roles.push_back(m.Role.value());
  // Snapshots are on by default: the patch names the file the tools wrote.
  EXPECT_THAT(roles, ::testing::ElementsAre(session::Role::kUser, session::Role::kAssistant,
                                            session::Role::kUser, session::Role::kSystem,
                                            session::Role::kAssistant));
  EXPECT_THAT(s.Messages[3].Parts.at(0).PatchFiles, ::testing::ElementsAre(HasSubstr("hello.txt")));
  EXPECT_EQ(s.Messages[4].Content, "Wrote hello.txt.");
  ASSERT_TRUE(s.Summary);
  EXPECT_EQ(s.Summary->ToolCalls, 3);
}

// The same reply streamed (the default) and whole: what is printed, its
// counts, the cost made of them and the overflow test must not depend on
// the way it came. The
// streamed counts come in a last chunk of their own, as the services send
// them.
TEST_F(RunEndToEnd, StreamedAndWholeRepliesCountAlike) {
  struct Case {
    std::string name;
    int64_t input;
    bool overflow;  // the model's window is 200000 less a 16384 output reserve
  };
  const Case cases[] = {{"within the window", 1234, false}, {"above the window", 190000, true}};
  for (bool streaming : {true, false}) {
    for (const Case& c : cases) {
      const std::string what = c.name + (streaming ? ", streamed" : ", whole");
      std::filesystem::remove_all(SessionDir());
      const Json usage = {{"prompt_tokens", c.input}, {"completion_tokens", 56}};
      // Above the window a tool call would run but for the overflow.
      Json call = {{"index", 0},
                   {"id", "call_r"},
                   {"type", "function"},
                   {"function", {{"name", "read"}, {"arguments", R"({"path":"a.txt"})"}}}};
      if (streaming) {
        std::vector<std::string> chunks = {TextChunk("Counted.")};
        if (c.overflow) chunks.push_back(ToolCallChunk(0, "call_r", "read", {{"path", "a.txt"}}));
        chunks.push_back(Data(
            {{"id", "c1"},
             {"choices", Json::array({{{"index", 0},
                                       {"delta", Json::object()},
                                       {"finish_reason", c.overflow ? "tool_calls" : "stop"}}})},
             {"usage", nullptr}}));
        chunks.push_back(Data({{"id", "c1"}, {"choices", Json::array()}, {"usage", usage}}) +
                         "data: [DONE]\n\n");
        srv_.Enqueue(Stream(chunks));
      } else {
        Json message = {{"role", "assistant"}, {"content", "Counted."}};
        if (c.overflow) message["tool_calls"] = Json::array({call});
        srv_.EnqueueBody(Json{
            {"id", "c1"},
            {"choices", Json::array({{{"index", 0},
                                      {"message", message},
                                      {"finish_reason", c.overflow ? "tool_calls" : "stop"}}})},
            {"usage", usage}}.dump());
      }
      std::vector<std::string> env = Env();
      env.push_back(std::string("NIMBO_STREAMING=") + (streaming ? "true" : "false"));
      const size_t before = srv_.RequestCount();
      testing::Child n({.argv = NimboArgv({"run", "-m", "gitlab/duo-chat-sonnet-4-5", "count"}),
                        .env = env,
                        .dir = project_.path()});
      ASSERT_EQ(n.Wait(), 0) << what << ": " << n.Err();
      // The answer is printed whichever way it came (a whole reply at once);
      // a turn that ends for compaction prints no closing line and runs no
      // tool.
      EXPECT_EQ(n.Out(), std::string("Counted.") + (c.overflow ? "" : "\n")) << what;
      EXPECT_EQ(n.Err(), "") << what;
      EXPECT_EQ(srv_.RequestCount() - before, 1u) << what;
      if (streaming) {
        EXPECT_EQ(Json::parse(srv_.Requests().back().body)["stream_options"],
                  (Json{{"include_usage", true}}))
            << what;
      }

      const double cost = (static_cast<double>(c.input) * 3 + 56.0 * 15) / 1e6;
      session::Session s = OnlySession();
      ASSERT_EQ(s.Messages.size(), 2u) << what;
      const session::Message& m = s.Messages[1];
      EXPECT_EQ(m.TokensIn, c.input) << what;
      EXPECT_EQ(m.TokensOut, 56) << what;
      EXPECT_DOUBLE_EQ(m.Cost, cost) << what;
      ASSERT_TRUE(s.Summary) << what;
      EXPECT_EQ(s.Summary->TokensIn, c.input) << what;
      EXPECT_EQ(s.Summary->TokensOut, 56) << what;
      EXPECT_DOUBLE_EQ(s.Summary->TotalCost, cost) << what;
    }
  }
}

TEST_F(RunEndToEnd, MissingKeyCreatesNoSession) {
  auto n = Start({"run", "-m", "gitlab/duo-test", "hi"}, /*with_key=*/false);
  EXPECT_EQ(n->Wait(), 1);
  EXPECT_EQ(n->Out(), "");
  EXPECT_EQ(n->Err(),
            "Error: no API key for gitlab. Run 'nimbo auth login' to set up authentication.\n\n"
            "Or set environment variable:\n  export GITLAB_TOKEN=your-api-key\n");
  EXPECT_FALSE(std::filesystem::exists(SessionDir()));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(RunEndToEnd, HTTP400IsReportedTwice) {
  srv_.EnqueueBody(
      R"({"error":{"message":"model duo-test is not supported","type":"invalid_request_error"}})",
      "application/json", 400);
  auto n = Start({"run", "-m", "gitlab/duo-test", "hi"});
  EXPECT_EQ(n->Wait(), 1);
  EXPECT_EQ(n->Out(), "");
  const std::string err = n->Err();
  // "\nError: <text>\n" from the printer, then main's "Error: LLM error: <text>\n".
  ASSERT_THAT(err, StartsWith("\nError: gitlab stream error: "));
  const size_t end = err.find('\n', 1);
  const std::string text = err.substr(8, end - 8);
  EXPECT_THAT(text, HasSubstr("400"));
  EXPECT_EQ(err, fmt::format("\nError: {}\nError: LLM error: {}\n", text, text));
  EXPECT_EQ(srv_.RequestCount(), 1u);
  EXPECT_EQ(OnlySession().Status, session::StatusType::kIdle);
}

// Text from the model and from the service's error reaches a terminal with
// its controls shown, never obeyed; a pipe gets the bytes as they came.
TEST_F(RunEndToEnd, ControlsShownOnATerminalAndKeptInAPipe) {
  const std::string answer =
      "Note \x1b]52;c;RU5U\x07\x1b]0;TITLE\x07\x1b[2J\xc2\x9b"
      "1;1H if (a\u202E } x";
  const std::string tool = "\x1b[31mls\x1b]0;T\x1b\\";
  const std::string error = "bad \x1b]0;ERR\x07\x1b[H model";
  for (bool terminal : {false, true}) {
    srv_.Enqueue(Stream({TextChunk(answer.substr(0, 20)), TextChunk(answer.substr(20)),
                         ToolCallChunk(0, "call_x", tool, Json::object()), Finish("tool_calls")}));
    srv_.EnqueueBody(
        Json{{"error", {{"message", error}, {"type", "invalid_request_error"}}}}.dump(),
        "application/json", 400);
    auto n = Start({"run", "-m", "gitlab/duo-test", "hi"}, true, SIZE_MAX, terminal);
    EXPECT_EQ(n->Wait(), 1);
    const std::string out = n->Out(), err = n->Err();
    if (!terminal) {
      EXPECT_EQ(out, answer);
      EXPECT_THAT(err, HasSubstr("\n> " + tool + "\n"));
      EXPECT_THAT(err, HasSubstr(error));
      continue;
    }
    EXPECT_EQ(out, "Note ␛]52;c;RU5U␇␛]0;TITLE␇␛[2J␛[1;1H if (a⟨RLO⟩ } x");
    EXPECT_THAT(err, HasSubstr("\n> ␛[31mls␛]0;T␛\\\n"));
    EXPECT_THAT(err, HasSubstr("\nError: "));
    EXPECT_THAT(err, HasSubstr("Error: LLM error: "));
    EXPECT_THAT(err, HasSubstr("bad ␛]0;ERR␇␛[H model"));
    for (const std::string& s : {out, err}) {
      EXPECT_EQ(s.find_first_of("\x1b\x07\r"), std::string::npos) << ::testing::PrintToString(s);
      EXPECT_EQ(s.find("\xc2\x9b"), std::string::npos);
    }
  }
}

// The other commands that print stored text go the same way: the guard is
// on the process's streams, not in each command.
TEST_F(RunEndToEnd, SessionTitlesShownOnATerminalAndKeptInAPipe) {
  {
    auto store = session::NewStore(SessionDir());
    ASSERT_TRUE(store);
    auto s = (*store)->Create("coder", "duo-test", "gitlab");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*store)->UpdateTitle((*s)->ID, "t\x1b]0;X\x07\u2066y"));
  }
  for (bool terminal : {false, true}) {
    auto n = Start({"session", "list"}, true, SIZE_MAX, terminal);
    EXPECT_EQ(n->Wait(), 0) << n->Err();
    EXPECT_THAT(n->Out(), HasSubstr(terminal ? "t␛]0;X␇⟨LRI⟩y" : "t\x1b]0;X\x07\u2066y"));
  }
}

// SIGINT, SIGTERM and SIGHUP (a hang-up: the terminal closed) each end the
// turn within seconds, mid-stream and mid-tool: the tool's processes are
// killed, the session is idle, and the text shown so far is stored. A
// second signal does not kill the process before the turn has wound down.
TEST_F(RunEndToEnd, SignalsEndTheTurnAndKeepWhatWasShown) {
  // Writes its pid, then a tick every tenth of a second until killed.
  const std::string loop = "echo $$ > tool.pid; while :; do echo t >> ticks; sleep 0.1; done";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool midTool : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", ::strsignal(sig), midTool ? "mid-tool" : "mid-stream"));
      std::filesystem::remove_all(SessionDir());
      std::filesystem::remove(project_.Join("tool.pid"));
      if (midTool) {
        srv_.Enqueue(
            Stream({TextChunk("working "), ToolCallChunk(0, "call_b", "bash", {{"command", loop}}),
                    Finish("tool_calls")}));
      } else {
        srv_.Enqueue(
            Stream({TextChunk("partial "), TextChunk("more"), TextChunk("never"), Finish("stop")},
                   std::chrono::milliseconds(2000)));
      }
      auto n = Start({"run", "-m", "gitlab/duo-test", "hi"});
      if (midTool) {
        bool running = false;
        for (int i = 0; i < 400 && !running; ++i) {
          running = !platform::ReadFile(project_.Join("tool.pid")).value_or("").empty();
          if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(running) << n->Err();
      } else {
        ASSERT_TRUE(n->WaitForOut("partial", std::chrono::seconds(10))) << n->Err();
      }
      const auto t0 = std::chrono::steady_clock::now();
      n->Signal(sig);
      n->Signal(sig);
      EXPECT_EQ(n->Wait(), 1);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
      EXPECT_THAT(n->Err(), HasSubstr("context canceled"));

      session::Session s = OnlySession();
      EXPECT_EQ(s.Status, session::StatusType::kIdle);
      ASSERT_GE(s.Messages.size(), 2u);
      EXPECT_EQ(s.Messages[0].Content, "hi");
      EXPECT_EQ(s.Messages[1].Role, session::Role::kAssistant);
      if (midTool) {
        EXPECT_EQ(s.Messages[1].Content, "working ");
        // The tool's shell is gone, and nothing ticks on.
        const pid_t pid = std::stoi(project_.Read("tool.pid"));
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
          gone = ::kill(pid, 0) != 0 && errno == ESRCH;
          if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << pid;
        const std::string ticks = project_.Read("ticks");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(project_.Read("ticks"), ticks);
      } else {
        EXPECT_EQ(n->Out(), "partial ");
        EXPECT_EQ(s.Messages.size(), 2u);
        EXPECT_EQ(s.Messages[1].Content, "partial ");
        EXPECT_EQ(s.Messages[1].FinishReason, session::StopReason::kInterrupted);
      }
    }
  }
}

// As a second local user, a file of another user's with mode 0600 cannot
// be read; a recorded file a tool turns into a FIFO cannot be either. The
// snapshots leave them out and record the rest: each step's patch names
// what the step changed, and each such file is named once on standard
// error, the turn going on to succeed.
TEST_F(RunEndToEnd, FilesTheSnapshotsCannotReadAreNamedOnceAndTheRestRecorded) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root, to run Nimbo as another user";
  }
  constexpr uid_t kOther = 65534;
  project_.Write("secret.txt", "root's own\n");
  project_.Write("t.txt", "recorded\n");
  for (const auto* dir : {&home_, &project_}) {
    ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir->path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0);
    }
    ASSERT_EQ(::chown(dir->path().c_str(), kOther, kOther), 0);
  }
  ASSERT_EQ(::lchown(project_.Join("secret.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(project_.Join("secret.txt").c_str(), 0600), 0);

  srv_.Enqueue(
      Stream({ToolCallChunk(0, "call_1", "bash",
                            {{"command", "rm t.txt && mkfifo t.txt && echo x > made.txt"}}),
              Finish("tool_calls")}));
  srv_.Enqueue(Stream({ToolCallChunk(0, "call_2", "bash", {{"command", "echo y > more.txt"}}),
                       Finish("tool_calls")}));
  srv_.Enqueue(Stream({TextChunk("Done."), Finish("stop")}));
  testing::Child n({.argv = NimboArgv({"run", "-m", "gitlab/duo-test", "go"},
                                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"}),
                    .env = Env(),
                    .dir = project_.path()});
  ASSERT_EQ(n.Wait(), 0) << n.Err();
  EXPECT_EQ(n.Out(), "Done.\n");

  std::vector<std::string> reports;
  for (const std::string& line : platform::Split(n.Err(), "\n")) {
    if (line.starts_with("Error: ")) reports.push_back(line);
  }
  ASSERT_EQ(reports.size(), 2u) << n.Err();
  EXPECT_THAT(reports[0], HasSubstr("cannot read"));
  EXPECT_THAT(reports[0], HasSubstr(project_.Join("secret.txt")));
  EXPECT_THAT(reports[1], HasSubstr(project_.Join("t.txt")));
  EXPECT_THAT(reports[1], Not(HasSubstr("secret.txt")));

  session::Session s = OnlySession();
  std::vector<std::vector<std::string>> patches;
  for (const auto& m : s.Messages) {
    if (m.Role == session::Role::kSystem) patches.push_back(m.Parts.at(0).PatchFiles);
  }
  EXPECT_THAT(patches, ::testing::ElementsAre(::testing::ElementsAre(project_.Join("made.txt")),
                                              ::testing::ElementsAre(project_.Join("more.txt"))));
  EXPECT_EQ(s.Status, session::StatusType::kIdle);
}

// The git processes a run starts, through a git on PATH that logs each:
// with snapshots off, the repository is found once and its configuration
// read once, for the prompt and the Git tool alike.
TEST_F(RunEndToEnd, GitIsAskedEachFactOnce) {
  const auto real = platform::LookPath("git");
  ASSERT_TRUE(real);
  testing::TempDir bin;
  bin.Write("git",
            fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec {} \"$@\"\n", bin.Join("log"), *real));
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  const auto git = [&](const std::string& script) {
    testing::Child c({.argv = {"/bin/sh", "-ec", script},
                      .env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"},
                      .dir = project_.path()});
    ASSERT_TRUE(c.Started());
    ASSERT_EQ(c.Wait(), 0) << c.Err();
  };
  git("git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m a");
  // A file changed in the last moment is asked about again, as its times
  // could hide a further change: the repository's files are older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  home_.Write(".config/nimbo/nimbo.json", R"({"snapshot": false, "permission": {"bash": "deny"}})");
  const auto runs = [&] {
    std::vector<std::string> lines = platform::Split(platform::Trim(bin.Read("log"), "\n"), "\n");
    (void)platform::Remove(bin.Join("log"));
    return lines;
  };
  const auto nimbo = [&](const std::string& prompt) {
    std::vector<std::string> env = Env();
    for (std::string& e : env) {
      if (e.starts_with("PATH=")) e.insert(5, bin.path() + ":");
    }
    testing::Child n({.argv = NimboArgv({"run", "-m", "gitlab/duo-test", prompt}),
                      .env = env,
                      .dir = project_.path()});
    ASSERT_EQ(n.Wait(), 0) << n.Err();
  };

  srv_.Enqueue(Stream({TextChunk("Hello."), Finish("stop")}));
  nimbo("hi");
  // Found, its configuration, then the prompt's branch and status.
  const std::vector<std::string> alone = runs();
  EXPECT_LE(alone.size(), 4u) << platform::JoinStrings(alone, "\n");

  srv_.Enqueue(
      Stream({ToolCallChunk(0, "call_g", "Git", {{"operation", "log"}}), Finish("tool_calls")}));
  srv_.Enqueue(Stream({TextChunk("Logged."), Finish("stop")}));
  nimbo("log");
  const std::vector<std::string> withLog = runs();
  EXPECT_LE(withLog.size(), 5u) << platform::JoinStrings(withLog, "\n");
  EXPECT_EQ(std::count_if(withLog.begin(), withLog.end(),
                          [](const std::string& l) { return l.starts_with("rev-parse"); }),
            1);
}

// Later runs over a tree an earlier run recorded: a state adds only what
// changed, and git never walks the whole tree, also when git's settings
// come from the environment, as a harness that keeps git from the user's
// files gives them. Counted through a git on PATH that logs each run.
TEST_F(RunEndToEnd, LaterRunsAddOnlyWhatChanged) {
  const auto real = platform::LookPath("git");
  ASSERT_TRUE(real);
  testing::TempDir bin;
  bin.Write("git",
            fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec {} \"$@\"\n", bin.Join("log"), *real));
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) project_.Write(fmt::format("d{}/f{}.txt", i % 4, i), "x\n");
  home_.Write(".config/nimbo/nimbo.json", R"({"snapshot": true})");
  const auto nimbo = [&] {
    std::vector<std::string> env = Env();
    for (std::string& e : env) {
      if (e.starts_with("PATH=")) e.insert(5, bin.path() + ":");
    }
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.push_back("GIT_CONFIG_GLOBAL=" + home_.Join("gitconfig"));
    testing::Child n({.argv = NimboArgv({"run", "-m", "gitlab/duo-test", "go"}),
                      .env = env,
                      .dir = project_.path()});
    ASSERT_EQ(n.Wait(), 0) << n.Err();
  };
  // Snapshot git runs, and among them the adds of the whole tree.
  const auto runs = [&] {
    std::vector<std::string> snap;
    for (const std::string& l : platform::Split(bin.Read("log"), "\n")) {
      if (l.find("/snapshot ") != std::string::npos) snap.push_back(l);
    }
    (void)platform::Remove(bin.Join("log"));
    return snap;
  };
  const auto wholeTree = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" add ") != std::string::npos && l.ends_with(" -- .");
    });
  };
  const auto turn = [&](const std::string& content) {
    srv_.Enqueue(
        Stream({ToolCallChunk(0, "call_w", "write", {{"path", "d1/new.txt"}, {"content", content}}),
                Finish("tool_calls")}));
    srv_.Enqueue(
        Stream({ToolCallChunk(0, "call_l", "bash", {{"command", "ls"}}), Finish("tool_calls")}));
    srv_.Enqueue(Stream({TextChunk("Done."), Finish("stop")}));
    nimbo();
  };
  turn("one\n");  // records the tree
  (void)runs();
  // Older than the margin within which a directory's times are not trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  turn("two\n");
  const std::vector<std::string> later = runs();
  EXPECT_EQ(wholeTree(later), 0) << platform::JoinStrings(later, "\n");
  // The settings, and one add of the file written.
  EXPECT_LE(later.size(), 2u) << platform::JoinStrings(later, "\n");

  // A turn that changes nothing adds nothing.
  srv_.Enqueue(
      Stream({ToolCallChunk(0, "call_l", "bash", {{"command", "ls"}}), Finish("tool_calls")}));
  srv_.Enqueue(Stream({TextChunk("Done."), Finish("stop")}));
  nimbo();
  const std::vector<std::string> quiet = runs();
  EXPECT_EQ(
      std::count_if(quiet.begin(), quiet.end(),
                    [](const std::string& l) { return l.find(" add ") != std::string::npos; }),
      0)
      << platform::JoinStrings(quiet, "\n");
}

// `nimbo run` killed in the middle of its turn leaves the session "busy" in
// its file, naming the process. Once the process has gone, a listing and an
// open read the session idle, with the prompt it had stored.
TEST_F(RunEndToEnd, ASessionLeftBusyByAKilledRunReadsIdle) {
  srv_.Enqueue(Stream({TextChunk("partial "), TextChunk("never"), Finish("stop")},
                      std::chrono::milliseconds(3000)));
  auto n = Start({"run", "-m", "gitlab/duo-test", "hi"});
  ASSERT_TRUE(n->WaitForOut("partial", std::chrono::seconds(15))) << n->Err();
  const session::Session during = OnlySession();
  EXPECT_EQ(during.Status, session::StatusType::kBusy);
  ASSERT_TRUE(during.Holder.has_value());
  n->Signal(SIGKILL);
  EXPECT_EQ(n->Wait(), -1);
  EXPECT_EQ(OnlySession().Status, session::StatusType::kBusy);  // the file as the process left it

  auto list = Start({"session", "list", "--format", "json"});
  ASSERT_EQ(list->Wait(), 0) << list->Err();
  const Json rows = Json::parse(list->Out());
  ASSERT_EQ(rows.size(), 1u) << list->Out();
  EXPECT_EQ(rows[0]["status"], "idle");

  auto store = session::NewStore(SessionDir());
  ASSERT_TRUE(store);
  auto s = (*store)->Get(during.ID);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Status, session::StatusType::kIdle);
  ASSERT_GE((*s)->Messages.size(), 1u);
  EXPECT_EQ((*s)->Messages[0].Content, "hi");
}

TEST_F(RunEndToEnd, OutputClosedMidTurnEndsTheTurnCleanly) {
  srv_.Enqueue(
      Stream({TextChunk("hello"), TextChunk(" world"), TextChunk(" and more"), Finish("stop")},
             std::chrono::milliseconds(200)));
  auto n = Start({"run", "-m", "gitlab/duo-test", "hi"}, true, 5);
  EXPECT_EQ(n->Wait(), 1) << n->Err();
  EXPECT_EQ(n->Out(), "hello");
  EXPECT_THAT(n->Err(), HasSubstr("context canceled"));
  session::Session s = OnlySession();
  EXPECT_EQ(s.Status, session::StatusType::kIdle);
  ASSERT_GE(s.Messages.size(), 1u);
  EXPECT_EQ(s.Messages[0].Content, "hi");
}

TEST_F(RunEndToEnd, KilledMidTurnLeavesDecodableFilesAndNoStaleTemporaries) {
  // Every reply asks for one more command, so the turn keeps writing its
  // session until it is killed, at a different point each time.
  srv_.Enqueue(
      Stream({ToolCallChunk(0, "call_b", "bash", {{"command", "true"}}), Finish("tool_calls")}));
  srv_.SetRepeatLast(true);
  for (int i = 0; i < 20; ++i) {
    const size_t before = srv_.RequestCount();
    auto n = Start({"run", "-m", "gitlab/duo-test", "loop"});
    ASSERT_TRUE(srv_.WaitForRequests(before + 1 + i % 4, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
    n->Signal(SIGKILL);
    n->Wait();
  }

  namespace fs = std::filesystem;
  size_t sessions = 0;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::directory_iterator(SessionDir())) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".json")) {
      auto data = platform::ReadFile(e.path().string());
      ASSERT_TRUE(data);
      EXPECT_TRUE(session::ParseSession(*data)) << name;
      ++sessions;
    } else {
      // Whatever a kill left behind, made older than the cleanup age.
      fs::last_write_time(e.path(), old);
    }
  }
  EXPECT_EQ(sessions, 20u);
  ASSERT_TRUE(session::NewStore(SessionDir()));
  for (const auto& e : fs::directory_iterator(SessionDir())) {
    EXPECT_TRUE(e.path().filename().string().ends_with(".json")) << e.path();
  }
}

}  // namespace
}  // namespace nimbo::cli
