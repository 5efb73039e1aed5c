// Several Nimbo processes on one session store, as a user runs them: two
// `nimbo serve` (an editor's and another), and `nimbo run`, against the
// scripted chat-completions server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/testing/child.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/session.h"

namespace nimbo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = platform::Json;

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

std::string TextChunk(const std::string& text) {
  Json choice = {{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}};
  return Data({{"id", "c1"}, {"choices", Json::array({choice})}});
}

std::string Finish() {
  return Data(
             {{"id", "c1"},
              {"choices",
               Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}}}}) +
         "data: [DONE]\n\n";
}

// An answer whose pieces come `gap` apart.
testing::ScriptedReply Answer(const std::string& text, std::chrono::milliseconds gap = 0ms) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = {TextChunk(text), TextChunk(" (end)"), Finish()},
          .chunk_delay = gap,
          .content_length = false};
}

// The "data:" frames of a prompt's stream, decoded.
std::vector<Json> Events(const std::string& body) {
  std::vector<Json> out;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find("\n\n", at);
    auto j = platform::ParseJSON(body.substr(at + 6, end - at - 6));
    if (j) out.push_back(*j);
    at = end == std::string::npos ? body.size() : end;
  }
  return out;
}

class SharedStore : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"HOME=" + home_.path(),
            "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "GITLAB_API_URL=" + model_.URL() + "/api/v4/ai/v1",
            "GITLAB_TOKEN=glpat-test",
            "NIMBO_TEST_MANAGED_CONFIG_DIR=" + home_.Join("managed"),
            R"(NIMBO_CONFIG_CONTENT={"snapshot":false,"server":{"hostname":"127.0.0.1"}})"};
  }
  // A `nimbo serve` on a port of its own; its base URL.
  struct Server {
    std::unique_ptr<testing::Child> child;
    std::string url;
  };
  Server Serve() {
    const int port = testing::FreePort();
    Server s{.child = std::make_unique<testing::Child>(testing::Child::Options{
                 .argv = {NIMBO_BINARY, "serve", "--port", std::to_string(port)},
                 .env = Env(),
                 .dir = project_.path()}),
             .url = fmt::format("http://127.0.0.1:{}", port)};
    EXPECT_TRUE(s.child->Started());
    EXPECT_TRUE(s.child->WaitForOut("listening on", 30s)) << s.child->Err();
    return s;
  }
  platform::HttpResponse Call(const Server& s, std::string method, const std::string& path,
                              std::string body = "") {
    platform::Headers h;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = client_.Do(Context::Background(), {.method = std::move(method),
                                                .url = s.url + path,
                                                .headers = std::move(h),
                                                .body = std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? *r : platform::HttpResponse{};
  }
  std::string NewSession(const Server& s) {
    auto r = Call(s, "POST", "/session", R"({"provider":"gitlab","model":"duo-test"})");
    EXPECT_EQ(r.status_code, 201) << r.body;
    auto j = platform::ParseJSON(r.body);
    return j ? (*j)["id"].get<std::string>() : "";
  }
  std::set<std::string> Listed(const Server& s) {
    std::set<std::string> out;
    auto r = Call(s, "GET", "/session");
    auto j = platform::ParseJSON(r.body);
    if (j) {
      for (const Json& row : *j) out.insert(row["id"].get<std::string>());
    }
    return out;
  }
  std::string SessionFile(const std::string& id) const {
    return home_.Join(".config/nimbo/sessions/" + id + ".json");
  }
  // The session as its file holds it.
  session::Session OnDisk(const std::string& id) const {
    auto data = platform::ReadFile(SessionFile(id));
    EXPECT_TRUE(data) << id;
    auto s = data ? session::ParseSession(*data) : Result<session::Session>(session::Session{});
    EXPECT_TRUE(s);
    return s ? *s : session::Session{};
  }
  static std::vector<std::string> Contents(const session::Session& s) {
    std::vector<std::string> out;
    for (const session::Message& m : s.Messages)
      out.push_back(std::string(m.Role.Text()) + ":" + m.Content);
    return out;
  }
  static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing::TempDir home_;
  testing::TempDir project_;
  testing::ScriptedServer model_;
  platform::HttpClient client_;
};

// Both servers prompt one session within 0.3 s while the model takes its
// time: the second is refused at once with a 409 naming the first server's
// process, and the session keeps the first turn whole, prompt and answer.
// Once the turn has ended the second server's prompt runs, after it.
TEST_F(SharedStore, ASecondServersTurnOnAHeldSessionIsRefusedAndNothingIsLost) {
  Server a = Serve(), b = Serve();
  const std::string id = NewSession(a);
  model_.Enqueue(Answer("first answer", 700ms));
  platform::HttpResponse first;
  std::thread t(
      [&] { first = Call(a, "POST", "/session/" + id + "/prompt", R"({"message":"one"})"); });
  ASSERT_TRUE(model_.WaitForRequests(1, 10s));
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  platform::HttpResponse second =
      Call(b, "POST", "/session/" + id + "/prompt", R"({"message":"two"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // at once, not after the turn
  t.join();

  EXPECT_EQ(second.status_code, 409) << second.body;
  EXPECT_THAT(second.body, HasSubstr(fmt::format(
                               "session {} is busy: a turn runs in another process (pid ", id)));
  EXPECT_THAT(second.body, HasSubstr("nimbo serve"));
  ASSERT_EQ(first.status_code, 200);
  const std::vector<Json> events = Events(first.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  for (const Json& e : events) EXPECT_NE(e["type"], "error") << e.dump();
  EXPECT_EQ(Contents(OnDisk(id)),
            (std::vector<std::string>{"user:one", "assistant:first answer (end)"}));

  // Free again: b's turn follows a's in the same file, and each server
  // shows all of it.
  model_.Enqueue(Answer("second answer"));
  platform::HttpResponse again =
      Call(b, "POST", "/session/" + id + "/prompt", R"({"message":"two"})");
  EXPECT_EQ(again.status_code, 200) << again.body;
  const std::vector<std::string> all = {"user:one", "assistant:first answer (end)", "user:two",
                                        "assistant:second answer (end)"};
  EXPECT_EQ(Contents(OnDisk(id)), all);
  for (const Server* s : {&a, &b}) {
    auto r = Call(*s, "GET", "/session/" + id + "/messages");
    auto j = platform::ParseJSON(r.body);
    ASSERT_TRUE(j) << r.body;
    EXPECT_EQ(j->size(), all.size()) << r.body;
  }
}

// A session deleted through one server while the other runs a turn on it:
// the turn ends with "session not found", and the file never comes back.
TEST_F(SharedStore, ASessionDeletedMidTurnIsNotWrittenBack) {
  Server a = Serve(), b = Serve();
  const std::string id = NewSession(a);
  model_.Enqueue(Answer("too late", 500ms));
  platform::HttpResponse turn;
  std::thread t(
      [&] { turn = Call(a, "POST", "/session/" + id + "/prompt", R"({"message":"hi"})"); });
  ASSERT_TRUE(model_.WaitForRequests(1, 10s));
  EXPECT_EQ(Call(b, "DELETE", "/session/" + id).status_code, 204);
  t.join();

  EXPECT_EQ(turn.status_code, 200);
  EXPECT_THAT(turn.body, HasSubstr("session not found: " + id));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(platform::Exists(SessionFile(id)));
  // Nor does a later change through the first server bring it back.
  EXPECT_EQ(Call(a, "POST", "/session/" + id + "/prompt", R"({"message":"again"})").status_code,
            404);
  EXPECT_EQ(Call(a, "GET", "/session/" + id).status_code, 404);
  EXPECT_FALSE(platform::Exists(SessionFile(id)));
  EXPECT_FALSE(Listed(a).contains(id));
}

// Sessions made through one server, or by `nimbo run`, are listed by the
// other within a second; deleted ones leave its listing as soon.
TEST_F(SharedStore, ListingsShowWhatOtherProcessesMadeAndDeleted) {
  Server a = Serve(), b = Serve();
  EXPECT_TRUE(Listed(b).empty());
  const std::string made = NewSession(a);
  EXPECT_TRUE(Within(1000ms, [&] { return Listed(b).contains(made); }));

  model_.Enqueue(Answer("ran"));
  testing::Child run({.argv = {NIMBO_BINARY, "run", "-m", "gitlab/duo-test", "hello"},
                      .env = Env(),
                      .dir = project_.path()});
  ASSERT_EQ(run.Wait(60s), 0) << run.Err();
  std::set<std::string> byRun;
  EXPECT_TRUE(Within(1000ms, [&] {
    byRun = Listed(b);
    return byRun.size() == 2;
  }));
  byRun.erase(made);
  ASSERT_EQ(byRun.size(), 1u);
  const std::string ran = *byRun.begin();
  auto r = Call(a, "GET", "/session/" + ran + "/messages");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_THAT(r.body, HasSubstr("hello"));

  EXPECT_EQ(Call(b, "DELETE", "/session/" + made).status_code, 204);
  EXPECT_TRUE(Within(1000ms, [&] { return !Listed(a).contains(made); }));
  EXPECT_EQ(Listed(a), (std::set<std::string>{ran}));
}

// The server running a turn is killed (kill -9) in the middle of it: the
// other server's next turn on the session runs, and keeps the prompt the
// killed one had stored.
TEST_F(SharedStore, AKilledHolderNeverBlocksTheNextTurn) {
  Server a = Serve(), b = Serve();
  const std::string id = NewSession(a);
  model_.Enqueue({.hang = true});
  // Its connection dies with it.
  std::thread t([&] {
    (void)client_.Do(Context::Background(), {.method = "POST",
                                             .url = a.url + "/session/" + id + "/prompt",
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = R"({"message":"cut"})"});
  });
  ASSERT_TRUE(model_.WaitForRequests(1, 10s));
  EXPECT_EQ(Call(b, "POST", "/session/" + id + "/prompt", R"({"message":"not yet"})").status_code,
            409);
  a.child->Signal(SIGKILL);
  a.child->Wait(10s);
  t.join();

  model_.Enqueue(Answer("after the kill"));
  platform::HttpResponse r = Call(b, "POST", "/session/" + id + "/prompt", R"({"message":"next"})");
  EXPECT_EQ(r.status_code, 200) << r.body;
  const std::vector<Json> events = Events(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  const session::Session s = OnDisk(id);
  EXPECT_EQ(Contents(s),
            (std::vector<std::string>{"user:cut", "user:next", "assistant:after the kill (end)"}));
  EXPECT_EQ(s.Status, session::StatusType::kIdle);
}

}  // namespace
}  // namespace nimbo::cli
