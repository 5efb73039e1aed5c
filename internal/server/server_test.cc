/*
 * Exercises the HTTP API end to end over real loopback sockets. Each test starts a Server on a
 * free port with a fake provider, then talks to it through an HTTP client, through raw socket
 * exchanges, or through a shell run as another user. The fake provider draws every reply from one
 * shared Script, whose queue, hook and counters let a test choose the model's answers, hold a call
 * until its context ends, or count calls. The fixture owns the settings, store, registry and
 * server, and its TearDown stops the server and checks how Start ended. Helpers split event
 * streams into frames and send bodies large or slow enough to test the body budget.
 */
#include "internal/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/config/providers.h"
#include "internal/platform/file.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/markdown/markdown.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/faulty_syncer.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/fileform.h"
#include "internal/tool/fuzzymatch.h"

namespace nimbo::server {
namespace {

using platform::HeaderValue;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A session's compact form, by way of its file form read back.
std::string compactOf(const session::Session& s) {
  // Parsing into ordered JSON keeps the file form's key order. Re-marshalling then yields the
  // exact compact bytes a route should send, which the tests compare byte for byte.
  return platform::Marshal(*platform::ParseOrderedJSON(*session::MarshalSession(s)));
}

// Binding port 0 lets the kernel pick an unused loopback port. getsockname reads the choice back,
// and the socket is closed so that the server can bind that port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close, or -1 when connect fails.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads until the server closes the connection.
std::string RawExchange(int port, const std::string& bytes) {
  // A failed connect gives an empty reply, which no status check accepts.
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  // Without a receive timeout, a server that keeps the connection open would block recv forever.
  // With it, the loop ends on a close (0) or on the timeout (-1) and returns what came so far.
  // MSG_NOSIGNAL makes a send to a connection the server already closed return an error instead of
  // raising SIGPIPE, which would end the test process.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// What the fake model answers, shared by every provider the server builds.
struct Script {
  // Guards replies, calls, on_call and shown_first against model calls made on server threads.
  std::mutex mu;
  // Consumed front first, one reply per model call. Once the queue is empty every call answers the
  // text "ok", so tests queue only the replies whose content matters.
  std::deque<Result<provider::MessageResponse>> replies;
  // Counts every call, cancelled ones included, because it is incremented before the hook runs.
  int calls = 0;
  // Runs at the start of every call (may block on ctx).
  std::function<void(const Context&)> on_call;
  // Atomic because it is set outside the lock, after the hook has returned.
  std::atomic<bool> saw_cancel{false};
  // Streamed before the next call's hook runs (once), as a reply that has
  // begun.
  std::string shown_first;

  // The hook is copied under the lock and run without it. A hook that blocks for seconds on ctx
  // therefore holds up neither other turns' calls nor a test reading calls.
  Result<provider::MessageResponse> Next(const Context& ctx) {
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lock(mu);
      ++calls;
      hook = on_call;
    }
    if (hook) hook(ctx);
    // Checked only after the hook: a hook that waits for ctx turns the call into a failure
    // carrying the context's error, and no queued reply is consumed.
    if (auto err = ctx.Err()) {
      saw_cancel = true;
      return Fail(*err);
    }
    std::lock_guard lock(mu);
    if (replies.empty()) return TextReply("ok");
    auto r = replies.front();
    replies.pop_front();
    return r;
  }

  // A finished text answer with fixed usage of 10 input and 5 output tokens.
  static provider::MessageResponse TextReply(std::string text) {
    provider::MessageResponse r{
        .ID = "msg_1", .Model = "fake-model", .Role = provider::Role::kAssistant};
    r.Content.push_back({.Type = provider::BlockType::kText, .Text = std::move(text)});
    r.StopReason = provider::StopReason::kEndTurn;
    r.Usage = {.InputTokens = 10, .OutputTokens = 5};
    return r;
  }
  // Its stop reason asks the engine to run the named tool and then call the model again. A turn
  // that starts with this reply therefore makes two calls.
  static provider::MessageResponse ToolReply(std::string id, std::string name, Json input) {
    provider::MessageResponse r{
        .ID = "msg_t", .Model = "fake-model", .Role = provider::Role::kAssistant};
    r.Content.push_back({.Type = provider::BlockType::kToolUse,
                         .ID = std::move(id),
                         .Name = std::move(name),
                         .Input = std::move(input)});
    r.StopReason = provider::StopReason::kToolUse;
    r.Usage = {.InputTokens = 10, .OutputTokens = 5};
    return r;
  }
};

// Both entry points take their replies from the same Script. A test's queue thus serves streaming
// and non-streaming turns alike, and its hook sees every call.
class FakeProvider : public provider::Provider {
 public:
  FakeProvider(std::string name, std::shared_ptr<Script> script)
      : name_(std::move(name)), script_(std::move(script)) {}

  Result<provider::MessageResponse> CreateMessage(const Context& ctx,
                                                  const provider::MessageRequest&) override {
    return script_->Next(ctx);
  }
  std::vector<std::string> Models() const override { return {"fake-model"}; }
  std::string Name() const override { return name_; }
  Status StreamMessage(const Context& ctx, const provider::MessageRequest&,
                       const provider::StreamCallback& cb) override {
    // shown_first is taken and cleared under the lock, so only the next stream sends it. It goes
    // out before Next runs, so when the hook then blocks, the client has already seen partial text
    // that the turn must keep.
    std::string first;
    {
      std::lock_guard lock(script_->mu);
      first = std::exchange(script_->shown_first, std::string());
    }
    if (!first.empty()) {
      (void)cb({.Type = provider::ChunkType::kMessageStart,
                .Message =
                    provider::MessageResponse{.ID = "msg_0", .Role = provider::Role::kAssistant}});
      (void)cb({.Type = provider::ChunkType::kBlockStart,
                .ContentBlock = provider::ContentBlock{.Type = provider::BlockType::kText}});
      (void)cb({.Type = provider::ChunkType::kBlockDelta,
                .Delta = provider::Delta{.Type = "text_delta", .Text = first}});
    }
    Result<provider::MessageResponse> r = script_->Next(ctx);
    // A failed call, whether cancelled or a queued failure, returns after any partial text and
    // sends no stop chunks.
    if (!r) return Fail(r.error());
    provider::MessageResponse head{
        .ID = r->ID, .Model = r->Model, .Role = provider::Role::kAssistant, .Usage = r->Usage};
    (void)cb({.Type = provider::ChunkType::kMessageStart, .Message = head});
    // Each block becomes a start chunk, deltas and a stop chunk. A text block is cut in the
    // middle: "All <done>", a newline and "bye" make 14 characters, half is 7, so the deltas are
    // "All <do" and the remaining 7 characters. Any other block, such as a tool call, is passed
    // whole in its start chunk.
    for (const provider::ContentBlock& b : r->Content) {
      if (b.Type == provider::BlockType::kText) {
        (void)cb({.Type = provider::ChunkType::kBlockStart,
                  .ContentBlock = provider::ContentBlock{.Type = provider::BlockType::kText}});
        // Two pieces, so the stream carries more than one text event.
        size_t half = b.Text.size() / 2;
        (void)cb({.Type = provider::ChunkType::kBlockDelta,
                  .Delta = provider::Delta{.Type = "text_delta", .Text = b.Text.substr(0, half)}});
        (void)cb({.Type = provider::ChunkType::kBlockDelta,
                  .Delta = provider::Delta{.Type = "text_delta", .Text = b.Text.substr(half)}});
      } else {
        (void)cb({.Type = provider::ChunkType::kBlockStart, .ContentBlock = b});
      }
      (void)cb({.Type = provider::ChunkType::kBlockStop});
    }
    (void)cb({.Type = provider::ChunkType::kMessageStop});
    return Ok();
  }

 private:
  std::string name_;
  std::shared_ptr<Script> script_;
};

tool::ToolDef EchoTool() {
  return {
      .Name = "echo",
      .Description = "Echoes its text.",
      .Parameters = Json{{"type", "object"}},
      .Execute = [](const Context&, const tool::ToolContext&,
                    const Json& in) -> Result<tool::ToolResult> {
        // A missing text field gives "echo: ". With {"text":"hi"} the output is "echo: hi", which
        // the end-to-end prompt test finds in the stored tool result.
        return tool::ToolResult{.Output = "echo: " + tool::InputString(in, "text").value_or("")};
      }};
}

// The frames of an event stream, each without its final blank line.
std::vector<std::string> Frames(std::string_view body) {
  // Given "data: a", a blank line, "data: b", a blank line and then "data: c", this yields "data:
  // a" and "data: b". A trailing frame without its blank line is still arriving and is left out,
  // which lets stream readers count complete frames.
  std::vector<std::string> out;
  for (;;) {
    size_t end = body.find("\n\n");
    if (end == std::string_view::npos) break;
    out.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 2);
  }
  return out;
}

// Skips the six characters of "data: ". A frame that is not JSON records a failure and yields null
// JSON, so the caller's comparisons fail instead of dereferencing an empty result.
Json FrameJSON(const std::string& frame) {
  EXPECT_THAT(frame, StartsWith("data: "));
  auto j = platform::ParseJSON(frame.substr(6));
  EXPECT_TRUE(j.has_value()) << frame;
  return j ? *j : Json();
}

class ServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh free port, and the listed origin is the only one the cross-origin
  // checks let through. The provider named broken gets a key, so a prompt on it passes the key
  // check and reaches the factory's refusal, a 500, rather than the 401 of a missing key.
  void SetUp() override {
    port_ = FreePort();
    cfg_.provider = "anthropic";
    cfg_.default_agent = "coder";
    cfg_.max_tokens = 1000;
    cfg_.theme = "dark";
    cfg_.auto_title = true;
    cfg_.streaming = true;
    cfg_.session_dir = home_.Join("sessions");
    cfg_.server.hostname = "127.0.0.1";
    cfg_.server.port = port_;
    cfg_.server.cors = {"http://app.example"};
    cfg_.provider_config["broken"].api_key = "k";
    registry_.Register(EchoTool());
  }

  void TearDown() override { StopServer(); }

  void StartServer(Options opts = {}) {
    // The store gets disk_ as its syncer, so a test can make the store's writes fail on demand.
    ASSERT_TRUE(platform::MkdirPrivate(cfg_.session_dir));
    auto store = session::NewStore(
        cfg_.session_dir,
        {.indexFile = session::DefaultIndexFile(cfg_.session_dir), .syncer = &disk_});
    ASSERT_TRUE(store.has_value()) << store.error().What();
    store_ = std::move(*store);
    settings_ = std::make_unique<engine::SharedConfig>(cfg_);
    opts.out = &out_;
    // Unless a test brings its own factory, this one records each key it is given and builds a
    // FakeProvider over the shared Script. It refuses only the provider named broken.
    if (!opts.create_provider) {
      opts.create_provider = [this](
                                 const std::string& name,
                                 std::string key) -> Result<std::unique_ptr<provider::Provider>> {
        if (name == "broken") return Fail("provider broken cannot be built");
        std::lock_guard lock(keys_mu_);
        keys_seen_.push_back(key);
        return std::make_unique<FakeProvider>(name, script_);
      };
    }
    // The Options defaults here stand for "not chosen". A 30 s heartbeat becomes 100 ms, so stream
    // tests see beats quickly, and the body limit becomes 4096 bytes, so a 5000-byte body exceeds
    // it. A test therefore cannot ask for exactly those default values.
    if (opts.heartbeat == 30000ms) opts.heartbeat = 100ms;
    if (opts.max_body_bytes == kMaxBodyBytes) opts.max_body_bytes = 4096;
    srv_ = New(*settings_, *store_, registry_, std::move(opts));
    // Start blocks, so it runs on its own thread. Its Status is collected in StopServer.
    serving_ = std::async(std::launch::async, [this] { return srv_->Start(); });
    // Polls /health every 10 ms, for up to 500 tries (about five seconds). Any HTTP answer means
    // the server listens, including a 401 from a server that wants a token. A Start that has
    // already returned, as on a listening error, ends the wait early.
    for (int i = 0; i < 500; ++i) {
      // Any answer will do: a server that wants a token says 401.
      auto r = client_.Do(Context(), {.url = URL("/health")});
      if (r) return;
      if (serving_.wait_for(0ms) == std::future_status::ready) break;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server did not come up";
  }

  // Idempotent, because srv_ is reset at the end. TearDown calls it for every test, so each test
  // also checks that Start failed with exactly kServerClosed, rather than succeeding or failing
  // otherwise.
  void StopServer() {
    if (!srv_) return;
    (void)srv_->Stop();
    if (serving_.valid()) {
      Status st = serving_.get();
      EXPECT_FALSE(st.has_value());
      if (!st) {
        EXPECT_EQ(st.error().What(), kServerClosed);
      }
    }
    srv_.reset();
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Adds Content-Type: application/json only to a non-empty body that has none, so an empty POST
  // arrives without it, as the post-without-body case needs. A failed exchange is recorded and
  // returns a default response.
  HttpResponse Call(std::string method, std::string_view path, std::string body = "",
                    platform::Headers headers = {}) {
    if (!body.empty() && HeaderValue(headers, "Content-Type").empty()) {
      headers.emplace_back("Content-Type", "application/json");
    }
    auto r = client_.Do(Context(), {.method = std::move(method),
                                    .url = URL(path),
                                    .headers = std::move(headers),
                                    .body = std::move(body)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().What());
    return r ? *r : HttpResponse{};
  }

  // Besides status and type, every JSON answer must end with a newline. A body that does not parse
  // records a failure and gives null JSON.
  Json CallJSON(std::string method, std::string_view path, std::string body = "",
                int want_status = 200) {
    HttpResponse r = Call(std::move(method), path, std::move(body));
    EXPECT_EQ(r.status_code, want_status) << path << ": " << r.body;
    EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/json") << path;
    EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << path;
    auto j = platform::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }

  std::string NewSession(std::string provider = "anthropic") {
    // Created directly in the store, without the API, so route tests start from a known session
    // whose ID the routes take.
    auto s = store_->Create("coder", "fake-model", provider);
    EXPECT_TRUE(s.has_value());
    return (*s)->ID;
  }

  testing::TempDir home_;
  // Initialized after home_, whose path it uses, because fields are initialized in declaration
  // order. HOME points into the temporary directory, so the settings-file check in
  // ListingsAndSettings looks there.
  testing::ScopedEnv env_home_{"HOME", home_.path().c_str()};
  testing::ScopedEnv env_key_{"ANTHROPIC_API_KEY", "sk-test"};
  // A null value unsets the variable, so a session on that provider has no key and its prompt gets
  // 401.
  testing::ScopedEnv env_groq_{"GROQ_API_KEY", nullptr};
  // Unset, so Serve reads no token, and StartServer's servers have one only when a test passes it
  // in Options.
  testing::ScopedEnv env_token_{"NIMBO_SERVER_TOKEN", nullptr};
  config::Config cfg_ = config::EmptyConfig();
  tool::Registry registry_;
  // Shared with every FakeProvider the factory builds, so it outlives providers a server thread
  // may still hold.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::mutex keys_mu_;
  std::vector<std::string> keys_seen_;  // guarded by keys_mu_
  // Declared before store_, so it is destroyed after the store that holds a pointer to it.
  testing::FaultySyncer disk_;  // the store's syncs
  std::unique_ptr<session::Store> store_;
  std::unique_ptr<engine::SharedConfig> settings_;
  std::ostringstream out_;
  // Declared after settings_ and store_, which it refers to, so it is destroyed before them even
  // when TearDown has not reset it.
  std::unique_ptr<Server> srv_;
  std::future<Status> serving_;
  HttpClient client_;
  int port_ = 0;
};

TEST_F(ServerTest, HealthHeadersAndListeningLine) {
  StartServer();
  HttpResponse r = Call("GET", "/health");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"2.0\"}\n");
  EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/json");
  // The cross-origin method and header lists are sent on every answer, even one to a request
  // without an Origin header.
  EXPECT_EQ(HeaderValue(r.headers, "Access-Control-Allow-Methods"),
            "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(HeaderValue(r.headers, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
  // No origin asked, none echoed; never "*".
  EXPECT_EQ(HeaderValue(r.headers, "Access-Control-Allow-Origin"), "");
  // For a loopback server, Start writes one listening line with the bound address and nothing
  // else. A network address adds a warning, as NetworkAddressNeedsToken shows.
  EXPECT_EQ(out_.str(),
            "Nimbo API server listening on http://127.0.0.1:" + std::to_string(port_) + "\n");
}

TEST_F(ServerTest, RouterAnswers) {
  StartServer();
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
    std::string body_has;
  };
  // A preflight is answered 200 with an empty body before routing, even for a path no route has.
  // Paths match exactly, so a trailing slash gives 404. A known path with the wrong method gives
  // 405, and Allow lists the methods of every pattern that matches, with HEAD added for GET. For
  // example, PUT /session/import matches both /session/import (POST) and /session/{id} (GET,
  // DELETE).
  const Case cases[] = {
      {"OPTIONS", "/no/such/path", 200, "", ""},
      {"GET", "/session/", 404, "", "404 page not found"},
      {"GET", "/nope", 404, "", "404 page not found"},
      {"GET", "/health/", 404, "", "404 page not found"},
      {"POST", "/health", 405, "GET, HEAD", "Method Not Allowed"},
      {"PATCH", "/session/abc", 405, "DELETE, GET, HEAD", "Method Not Allowed"},
      {"PUT", "/session/import", 405, "DELETE, GET, HEAD, POST", "Method Not Allowed"},
      // A literal segment beats {id} only for the method that has it.
      {"GET", "/session/import", 404, "", "session not found: import"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(c.method, c.path);
    EXPECT_EQ(r.status_code, c.status) << c.method << " " << c.path;
    EXPECT_EQ(HeaderValue(r.headers, "Allow"), c.allow) << c.method << " " << c.path;
    if (c.body_has.empty()) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    } else {
      EXPECT_THAT(r.body, HasSubstr(c.body_has)) << c.method << " " << c.path;
    }
    EXPECT_EQ(HeaderValue(r.headers, "Access-Control-Allow-Methods"),
              "GET, POST, PUT, DELETE, OPTIONS");
  }

  // HEAD is served by the GET handler, with the body dropped and the headers kept.
  HttpResponse head = Call("HEAD", "/health");
  EXPECT_EQ(head.status_code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(HeaderValue(head.headers, "Content-Type"), "application/json");
}

TEST_F(ServerTest, CreateSessionDefaults) {
  StartServer();
  const std::string openaiModel = config::DefaultModels().at("openai").id;
  const std::string anthropicModel = config::DefaultModels().at("anthropic").id;
  struct Case {
    std::string setting_model;  // PUT /config first
    std::string body;
    std::string agent, model, provider;
  };
  // Each case first sets the model setting (empty in all but the last case), then creates a
  // session. An empty or unparsable body, or one with a field of the wrong type such as a numeric
  // agent, is ignored as a whole. A provider named without a model takes that provider's default
  // model, or the fallback model when the table lacks the provider. A set model setting wins over
  // the provider's default.
  const Case cases[] = {
      {"", "", "coder", anthropicModel, "anthropic"},
      {"", "not json", "coder", anthropicModel, "anthropic"},
      {"", "{\"agent\":5,\"provider\":\"openai\"}", "coder", anthropicModel, "anthropic"},
      {"", "{\"provider\":\"openai\"}", "coder", openaiModel, "openai"},
      {"", "{\"provider\":\"nosuch\"}", "coder", config::kFallbackModel, "nosuch"},
      {"", "{\"agent\":\"planner\",\"model\":\"m\"}", "planner", "m", "anthropic"},
      {"set-model", "{\"provider\":\"openai\"}", "coder", "set-model", "openai"},
  };
  for (const Case& c : cases) {
    Call("PUT", "/config", "{\"model\":\"" + c.setting_model + "\"}");
    HttpResponse r =
        Call("POST", "/session", c.body,
             c.body == "not json" ? platform::Headers{{"Content-Type", "application/json"}}
                                  : platform::Headers{});
    ASSERT_EQ(r.status_code, 201) << c.body << ": " << r.body;
    EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/json");
    Json s = *platform::ParseJSON(r.body);
    EXPECT_EQ(s["agent"], c.agent) << c.body;
    EXPECT_EQ(s["model"], c.model) << c.body;
    EXPECT_EQ(s["provider"], c.provider) << c.body;
    EXPECT_TRUE(session::ValidID(s["id"].get<std::string>()));
    auto stored = store_->Get(s["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    // The answer is the stored session in compact form, followed by a newline.
    EXPECT_EQ(r.body, compactOf(**stored) + "\n");
  }
}

TEST_F(ServerTest, SessionRoutes) {
  StartServer();
  const std::string a = NewSession();
  // The pause makes the two sessions' times differ. b is then updated again by its messages, so it
  // is listed first.
  std::this_thread::sleep_for(2ms);
  const std::string b = NewSession();
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(store_->AddMessage(b, {.Role = session::Role::kUser, .Content = text}).has_value());
  }

  Json list = CallJSON("GET", "/session");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);  // most recently updated first
  EXPECT_EQ(list[0]["messages"], 3);
  EXPECT_EQ(list[1]["id"], a);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  // A listing entry is a summary without the messages: it carries their count under messages, and
  // its keys come in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "created_at", "id", "messages", "model",
                                            "status", "title", "updated_at"}));
  EXPECT_EQ(list[0]["status"], "idle");
  EXPECT_EQ(list[0]["created_at"], (*store_->Get(b))->CreatedAt.FormatRFC3339Nano());

  HttpResponse got = Call("GET", "/session/" + b);
  EXPECT_EQ(got.status_code, 200);
  EXPECT_EQ(got.body, compactOf(**store_->Get(b)) + "\n");

  Json msgs = CallJSON("GET", "/session/" + b + "/messages");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2]["content"], "three");

  // A fork without a body copies every message and names its source as parent_id. at_message 2
  // keeps the first two messages, and an at_message that is not a number is ignored, so the whole
  // session is copied.
  Json forkAll = CallJSON("POST", "/session/" + b + "/fork", "", 201);
  EXPECT_EQ(forkAll["messages"].size(), 3u);
  EXPECT_EQ(forkAll["parent_id"], b);
  Json forkTwo = CallJSON("POST", "/session/" + b + "/fork", "{\"at_message\":2}", 201);
  EXPECT_EQ(forkTwo["messages"].size(), 2u);
  Json forkBad = CallJSON("POST", "/session/" + b + "/fork", "{\"at_message\":\"x\"}", 201);
  EXPECT_EQ(forkBad["messages"].size(), 3u);

  Json compacted = CallJSON("POST", "/session/" + b + "/compact");
  EXPECT_EQ(compacted, (Json{{"status", "compacted"}}));

  HttpResponse del = Call("DELETE", "/session/" + a);
  EXPECT_EQ(del.status_code, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(HeaderValue(del.headers, "Content-Type"), "");
  EXPECT_FALSE(store_->Get(a).has_value());

  // Unknown sessions, the second delete among them.
  struct Case {
    std::string method, path;
    int status;
  };
  // After the delete, a is unknown to every route. Lookups answer 404, but fork and compact report
  // the missing session as a 500 with the same message. An encoded path containing slashes stays
  // one segment and is taken as an ID that does not exist; its body is not compared.
  const Case unknown[] = {
      {"GET", "/session/" + a, 404},
      {"DELETE", "/session/" + a, 404},
      {"GET", "/session/" + a + "/messages", 404},
      {"GET", "/session/" + a + "/export", 404},
      {"POST", "/session/" + a + "/fork", 500},
      {"POST", "/session/" + a + "/compact", 500},
      {"GET", "/session/..%2F..%2Fetc%2Fpasswd", 404},
  };
  for (const Case& c : unknown) {
    HttpResponse r = Call(c.method, c.path);
    EXPECT_EQ(r.status_code, c.status) << c.method << " " << c.path;
    if (c.path.find("passwd") == std::string::npos) {
      EXPECT_EQ(r.body, "{\"error\":\"session not found: " + a + "\"}\n")
          << c.method << " " << c.path;
    }
  }
}

TEST_F(ServerTest, ExportThenImport) {
  StartServer();
  const std::string id = NewSession();
  ASSERT_TRUE(
      store_->AddMessage(id, {.Role = session::Role::kUser, .Content = "a <b> & c"}).has_value());

  // The export is the session file's bytes unchanged, offered as a download named after the
  // session.
  HttpResponse ex = Call("GET", "/session/" + id + "/export");
  EXPECT_EQ(ex.status_code, 200);
  EXPECT_EQ(HeaderValue(ex.headers, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderValue(ex.headers, "Content-Disposition"),
            "attachment; filename=nimbo-session-" + id + ".json");
  auto file = platform::ReadFile(cfg_.session_dir + "/" + id + ".json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(ex.body, *file);

  HttpResponse im = Call("POST", "/session/import", ex.body);
  ASSERT_EQ(im.status_code, 201) << im.body;
  Json imported = *platform::ParseJSON(im.body);
  Json original = *platform::ParseJSON(ex.body);
  // Import stores a copy under a new ID with a new updated_at; every other field must match the
  // export.
  EXPECT_NE(imported["id"], original["id"]);
  for (const char* key : {"id", "updated_at"}) {
    imported.erase(key);
    original.erase(key);
  }
  EXPECT_EQ(imported, original);
  // What `nimbo export` writes, the final newline with it, or white space
  // an editor left.
  for (const std::string& end : {std::string(session::form::kExportEnd), std::string(" \t\r\n")}) {
    HttpResponse again = Call("POST", "/session/import", ex.body + end);
    ASSERT_EQ(again.status_code, 201) << again.body;
    Json copy = *platform::ParseJSON(again.body);
    for (const char* key : {"id", "updated_at"}) copy.erase(key);
    EXPECT_EQ(copy, original);
  }

  HttpResponse bad = Call("POST", "/session/import", "this is not json");
  // Data that does not parse is the client's fault and gets 400, while a failure to write is the
  // server's and gets 500.
  EXPECT_EQ(bad.status_code, 400);
  EXPECT_THAT(bad.body, StartsWith("{\"error\":\"invalid session data: "));

  // The server's own failure to write the session is a 500, as for
  // POST /session.
  disk_.Fail([](platform::SyncStage, const std::string&) { return EIO; });
  HttpResponse unwritten = Call("POST", "/session/import", ex.body);
  disk_.Fail(nullptr);
  EXPECT_EQ(unwritten.status_code, 500);
  EXPECT_THAT(unwritten.body, HasSubstr("input/output error"));
}

TEST_F(ServerTest, ListingsAndSettings) {
  StartServer();
  Json info = CallJSON("GET", "/info");
  // /info reports the settings' agent and provider, and the provider's default model when none is
  // set.
  EXPECT_EQ(info, (Json{{"agent", "coder"},
                        {"model", config::DefaultModels().at("anthropic").id},
                        {"name", "nimbo"},
                        {"provider", "anthropic"},
                        {"version", "2.0.0"}}));

  HttpResponse models = Call("GET", "/model");
  Json table = *platform::ParseJSON(models.body);
  EXPECT_EQ(table.size(), config::DefaultModels().size());
  EXPECT_THAT(models.body, HasSubstr("\"anthropic\":{\"id\":\"" +
                                     config::DefaultModels().at("anthropic").id + "\",\"name\":"));

  // There are seven built-in agents, none with a tools list set; the coder agent is a primary one
  // limited to 50 steps.
  Json agents = CallJSON("GET", "/agent");
  EXPECT_EQ(agents.size(), 7u);
  bool sawCoder = false;
  for (const Json& a : agents) {
    EXPECT_TRUE(a["tools"].is_null()) << a.dump();
    if (a["name"] == "coder") {
      sawCoder = true;
      EXPECT_EQ(a["mode"], "primary");
      EXPECT_EQ(a["steps"], 50);
    }
  }
  EXPECT_TRUE(sawCoder);

  // The registry holds only the echo tool registered in SetUp, and a tool's parameters are not
  // part of the listing.
  EXPECT_EQ(CallJSON("GET", "/tool"),
            (Json::array({Json{{"description", "Echoes its text."}, {"name", "echo"}}})));
  Json providers = CallJSON("GET", "/provider");
  EXPECT_NE(std::find(providers.begin(), providers.end(), "anthropic"), providers.end());
  EXPECT_EQ(CallJSON("GET", "/project"), (Json{{"directory", platform::WorkingDir()}}));

  // Settings: only strings of the four keys change anything, in memory only.
  EXPECT_EQ(CallJSON("PUT", "/config", "{\"model\":5,\"streaming\":false}"),
            (Json{{"status", "updated"}}));
  // The ignored PUT still answered updated; the settings keep SetUp's values and the provider's
  // default model.
  Json before = CallJSON("GET", "/config");
  EXPECT_EQ(before, (Json{{"auto_title", true},
                          {"compaction", false},
                          {"default_agent", "coder"},
                          {"model", config::DefaultModels().at("anthropic").id},
                          {"provider", "anthropic"},
                          {"snapshot", false},
                          {"streaming", true},
                          {"theme", "dark"}}));
  // Only a JSON object or null is accepted, and null changes nothing.
  EXPECT_EQ(CallJSON("PUT", "/config", "not json", 400), (Json{{"error", "Invalid JSON"}}));
  EXPECT_EQ(CallJSON("PUT", "/config", "[1]", 400), (Json{{"error", "Invalid JSON"}}));
  CallJSON("PUT", "/config", "null");
  CallJSON("PUT", "/config", "{\"theme\":\"x\",\"default_agent\":\"planner\"}");
  Json after = CallJSON("GET", "/config");
  EXPECT_EQ(after["theme"], "x");
  EXPECT_EQ(after["default_agent"], "planner");
  EXPECT_EQ(CallJSON("GET", "/info")["agent"], "planner");
  // The settings file under the temporary HOME was never created.
  EXPECT_FALSE(platform::Exists(home_.Join(".config/nimbo/nimbo.json")));
}

TEST_F(ServerTest, RefusesRequestsFromWhereItMustNotBeReached) {
  StartServer();
  const std::string port = std::to_string(port_);
  const std::string big(5000, 'x');
  struct Case {
    std::string name, method, path;
    platform::Headers headers;
    std::string body;
    int status;
  };
  // Host must name a loopback address with the server's own port, and Origin must be listed, for
  // preflights too. POST and PUT bodies must be JSON; parameters such as charset are allowed, but
  // a content encoding is not. The 5000-byte body is above the 4096-byte limit StartServer sets.
  // An empty POST has no body to check and creates a session.
  const Case cases[] = {
      {"foreign host", "GET", "/health", {{"Host", "evil.example:" + port}}, "", 403},
      {"right name, wrong port", "GET", "/health", {{"Host", "127.0.0.1:1"}}, "", 403},
      {"localhost", "GET", "/health", {{"Host", "localhost:" + port}}, "", 200},
      {"ipv6 loopback", "GET", "/health", {{"Host", "[::1]:" + port}}, "", 200},
      {"foreign origin", "GET", "/session", {{"Origin", "http://evil.example"}}, "", 403},
      {"foreign origin preflight",
       "OPTIONS",
       "/session",
       {{"Origin", "http://evil.example"}},
       "",
       403},
      {"listed origin", "GET", "/health", {{"Origin", "http://app.example"}}, "", 200},
      {"form post",
       "POST",
       "/session",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "agent=x",
       415},
      {"text put", "PUT", "/config", {{"Content-Type", "text/plain"}}, "{\"theme\":\"y\"}", 415},
      {"json with charset",
       "PUT",
       "/config",
       {{"Content-Type", "application/json; charset=utf-8"}},
       "{}",
       200},
      {"compressed body",
       "POST",
       "/session",
       {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
       "{}",
       415},
      {"oversize body", "POST", "/session/import", {}, big, 413},
      {"post without body", "POST", "/session", {}, "", 201},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status_code, c.status) << c.name << ": " << r.body;
    // No answer, refused or not, may allow every origin, and error answers are JSON too.
    EXPECT_NE(HeaderValue(r.headers, "Access-Control-Allow-Origin"), "*") << c.name;
    if (c.status >= 400) {
      EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/json") << c.name;
    }
  }
  HttpResponse listed = Call("GET", "/health", "", {{"Origin", "http://app.example"}});
  EXPECT_EQ(HeaderValue(listed.headers, "Access-Control-Allow-Origin"), "http://app.example");
  // The refused text/plain PUT left the theme as SetUp set it.
  EXPECT_EQ(CallJSON("GET", "/config")["theme"], "dark");
  // The server still answers after the refused bodies.
  EXPECT_EQ(Call("GET", "/health").status_code, 200);
}

TEST_F(ServerTest, NetworkAddressNeedsToken) {
  // A network address without a token: Start refuses before listening and writes nothing.
  cfg_.server.hostname = "0.0.0.0";
  {
    auto store = session::NewStore(cfg_.session_dir);
    ASSERT_TRUE(store.has_value());
    engine::SharedConfig settings(cfg_);
    std::ostringstream out;
    auto srv = New(settings, **store, registry_, {.out = &out});
    Status st = srv->Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().What(), HasSubstr("NIMBO_SERVER_TOKEN"));
    EXPECT_EQ(out.str(), "");
  }

  // With a token, the listening line carries a warning that the server is reachable from the
  // network.
  StartServer({.auth_token = "s3cret"});
  EXPECT_THAT(out_.str(), HasSubstr("reachable from the network"));
  struct Case {
    std::string name, method;
    platform::Headers headers;
    int status;
  };
  // The token must match whole, so a prefix is refused, while the scheme word is matched
  // regardless of case. With a valid token any Host is accepted on a network address, and a
  // preflight needs no token. Every refusal carries WWW-Authenticate: Bearer.
  const Case cases[] = {
      {"no token", "GET", {}, 401},
      {"wrong token", "GET", {{"Authorization", "Bearer nope"}}, 401},
      {"token prefix", "GET", {{"Authorization", "Bearer s3cre"}}, 401},
      {"other scheme", "GET", {{"Authorization", "Basic s3cret"}}, 401},
      {"token", "GET", {{"Authorization", "Bearer s3cret"}}, 200},
      {"any host with token",
       "GET",
       {{"Authorization", "bearer s3cret"}, {"Host", "example.net:1"}},
       200},
      {"preflight", "OPTIONS", {{"Origin", "http://app.example"}}, 200},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(c.method, "/session", "", c.headers);
    EXPECT_EQ(r.status_code, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(HeaderValue(r.headers, "WWW-Authenticate"), "Bearer");
    }
  }
}

// With a token set, a loopback server answers no route without it: every
// local process reaches loopback, another user's too.
// Every route, for the tests that check none answers: each that changes
// something is there (create, delete, prompt, fork, import, config).
std::vector<std::pair<std::string, std::string>> EveryRoute(const std::string& id) {
  // The unknown path is listed too, so even a 404 is withheld until the caller is allowed.
  return {
      {"GET", "/health"},
      {"GET", "/info"},
      {"GET", "/session"},
      {"POST", "/session"},
      {"GET", "/session/" + id},
      {"DELETE", "/session/" + id},
      {"GET", "/session/" + id + "/messages"},
      {"POST", "/session/" + id + "/prompt"},
      {"POST", "/session/" + id + "/fork"},
      {"POST", "/session/" + id + "/compact"},
      {"GET", "/session/" + id + "/export"},
      {"POST", "/session/import"},
      {"GET", "/provider"},
      {"GET", "/model"},
      {"GET", "/agent"},
      {"GET", "/tool"},
      {"GET", "/config"},
      {"PUT", "/config"},
      {"GET", "/events"},
      {"GET", "/project"},
      {"GET", "/no-such-route"},
  };
}

std::string BodyFor(const std::string& method) {
  // POST and PUT get a JSON body, so what refuses them is the caller check, not the content-type
  // or empty-body checks.
  return method == "GET" || method == "DELETE" ? "" : "{\"message\":\"hi\"}";
}

TEST_F(ServerTest, LoopbackServerWithATokenRefusesEveryRouteWithoutIt) {
  StartServer({.auth_token = "s3cret"});
  const std::string id = NewSession();
  // A wrong token and no token are both 401 on every route. The one session made above remains, so
  // no route that changes the store ran.
  for (const auto& [method, path] : EveryRoute(id)) {
    const std::string body = BodyFor(method);
    HttpResponse r = Call(method, path, body, {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(r.status_code, 401) << method << " " << path;
    r = Call(method, path, body);
    EXPECT_EQ(r.status_code, 401) << method << " " << path;
  }
  EXPECT_EQ(store_->List().size(), 1u);  // nothing was created, nothing deleted
  EXPECT_EQ(Call("GET", "/health", "", {{"Authorization", "Bearer s3cret"}}).status_code, 200);

  // Another local user, as the machine's own accounts reach it.
  if (::geteuid() != 0 || !platform::LookPath("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  // The rest runs a process under another uid, which needs root and the setpriv tool; otherwise
  // the test is skipped here. Connection: close makes the server end the connection after its
  // answer, so cat in the shell ends and the process returns.
  const std::string request = fmt::format(
      "POST /session HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      port_);
  platform::Command other;
  // bash takes the argument after the script as $0. The request thus travels as $0, is printed
  // into a TCP connection on descriptor 3, and the answer is read back from it.
  other.argv = {
      "setpriv",
      "--reuid=65534",
      "--regid=65534",
      "--clear-groups",
      "bash",
      "-c",
      fmt::format("exec 3<>/dev/tcp/127.0.0.1/{} && printf '%s' \"$0\" >&3 && cat <&3", port_),
      request};
  other.dir = "/";
  other.timeout = 20s;
  auto ran = platform::RunProcess(Context(), other);
  ASSERT_TRUE(ran) << ran.error().What();
  // The server's answer to the other user's request, as read back by the shell.
  EXPECT_THAT(ran->out, StartsWith("HTTP/1.1 401")) << ran->out << ran->err;
  EXPECT_EQ(store_->List().size(), 1u);
}

// Without a token, a loopback server answers only the user it runs as:
// another account of the machine gets 403 on every route and changes
// nothing, while the owner's own clients need nothing more.
TEST_F(ServerTest, LoopbackServerWithoutATokenAnswersOnlyItsOwnUser) {
  if (::geteuid() != 0 || !platform::LookPath("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  StartServer();
  const std::string id = NewSession();
  // A queued reply, so that a prompt from the other user would reach the model and show up in
  // calls.
  script_->replies.push_back(Script::TextReply("ran"));
  const std::vector<std::pair<std::string, std::string>> routes = EveryRoute(id);

  // One shell as uid 65534 sends each request on a connection of its own
  // and prints the status line it got back.
  platform::Command other;
  // Each request is one argument, and "bash" fills $0, so the loop over $@ sees only requests.
  // Every connection carries one request, and head -n 1 prints just its status line, giving one
  // line per route.
  other.argv = {"setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                "bash",
                "-c",
                fmt::format("for r in \"$@\"; do exec 3<>/dev/tcp/127.0.0.1/{} || exit 1; "
                            "printf '%s' \"$r\" >&3; head -n 1 <&3; exec 3<&-; done",
                            port_),
                "bash"};
  for (const auto& [method, path] : routes) {
    const std::string body = BodyFor(method);
    other.argv.push_back(
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    method, path, port_, body.size(), body));
  }
  other.dir = "/";
  other.timeout = 60s;
  auto ran = platform::RunProcess(Context(), other);
  ASSERT_TRUE(ran) << ran.error().What();
  // Status lines keep their CR after the split on LF, which StartsWith does not mind. More lines
  // than routes are allowed.
  const std::vector<std::string> statuses = platform::Split(ran->out, "\n");
  ASSERT_GE(statuses.size(), routes.size()) << ran->out << ran->err;
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_THAT(statuses[i], StartsWith("HTTP/1.1 403"))
        << routes[i].first << " " << routes[i].second;
  }
  EXPECT_EQ(store_->List().size(), 1u);  // nothing created, forked, imported or deleted
  {
    std::lock_guard lock(script_->mu);
    EXPECT_EQ(script_->calls, 0) << "a prompt of another user reached the model";
  }

  // The owner: same routes, answered.
  EXPECT_EQ(Call("GET", "/session/" + id).status_code, 200);
  // The owner's requests succeed without a token.
  EXPECT_EQ(Call("POST", "/session", "{}").status_code, 201);
  EXPECT_EQ(store_->List().size(), 2u);
}

TEST_F(ServerTest, PromptStreamsTurnEndToEnd) {
  StartServer();
  const std::string id = NewSession();
  // The first reply calls echo. The second ends the turn with text whose "<", ">" and newline must
  // survive the event stream.
  script_->replies.push_back(Script::ToolReply("call_1", "echo", Json{{"text", "hi"}}));
  script_->replies.push_back(Script::TextReply("All <done>\nbye"));

  HttpResponse r = Call("POST", "/session/" + id + "/prompt", "{\"message\":\"say hi\"}");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(HeaderValue(r.headers, "Cache-Control"), "no-cache");
  // The provider was built once, with the key taken from the environment.
  EXPECT_EQ(keys_seen_, std::vector<std::string>{"sk-test"});

  std::vector<std::string> frames = Frames(r.body);
  ASSERT_GE(frames.size(), 4u) << r.body;
  std::vector<std::string> types;
  std::string text;
  for (const std::string& f : frames) {
    // JSON escapes the newline, so no frame spans lines, and the serializer writes ">" as an
    // escape sequence, as the body check shows.
    EXPECT_EQ(f.find('\n'), std::string::npos) << f;
    Json ev = FrameJSON(f);
    types.push_back(ev["type"]);
    if (ev["type"] == "text") text += ev["content"].get<std::string>();
    if (ev["type"] == "tool_start") {
      EXPECT_EQ(ev["tool_name"], "echo");
      EXPECT_EQ(ev["tool_id"], "call_1");
    }
  }
  EXPECT_EQ(text, "All <done>\nbye");
  EXPECT_THAT(r.body, HasSubstr("\\u003e\\nbye"));
  EXPECT_NE(std::find(types.begin(), types.end(), "tool_start"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "tool_end"), types.end());
  // One "done", the stream's last frame.
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1) << r.body;
  // Nothing follows the final done frame.
  EXPECT_THAT(r.body, ::testing::EndsWith("}\n\ndata: {\"type\":\"done\"}\n\n"));

  auto s = store_->Get(id);
  ASSERT_TRUE(s.has_value());
  // A turn with one tool call stores four messages: the prompt, the assistant's tool call, the
  // tool result and the answer.
  ASSERT_EQ((*s)->Messages.size(), 4u);
  EXPECT_EQ((*s)->Messages[0].Content, "say hi");
  EXPECT_EQ((*s)->Messages[2].Parts.at(0).Content, "echo: hi");
  EXPECT_EQ((*s)->Status, session::StatusType::kIdle);
}

TEST_F(ServerTest, PromptFailures) {
  StartServer();
  const std::string id = NewSession();
  const std::string groq = NewSession("groq");
  const std::string broken = NewSession("broken");
  struct Case {
    std::string name, path, body;
    int status;
    std::string error;
  };
  // Anything refused before the stream begins is answered as one JSON error. A body that is not
  // JSON, a non-string message or no body gives 400; an unknown session 404; a provider without a
  // key 401; a failing factory 500. An object without message passes the body check.
  const Case cases[] = {
      {"not json", "/session/" + id + "/prompt", "{", 400, "Invalid request body"},
      {"message not text", "/session/" + id + "/prompt", "{\"message\":1}", 400,
       "Invalid request body"},
      {"no body", "/session/" + id + "/prompt", "", 400, "Invalid request body"},
      {"unknown session", "/session/0badf00d/prompt", "{}", 404, "session not found: 0badf00d"},
      {"no key", "/session/" + groq + "/prompt", "{}", 401, config::MissingKeyMessage("groq")},
      {"provider fails", "/session/" + broken + "/prompt", "{}", 500,
       "provider broken cannot be built"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status_code, c.status) << c.name;
    EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.body, platform::Marshal(Json{{"error", c.error}}) + "\n") << c.name;
    if (c.status == 401) {
      EXPECT_EQ(HeaderValue(r.headers, "Cache-Control"), "no-cache");
    }
  }
  // The refused prompt stored nothing on the session without a key.
  EXPECT_TRUE((*store_->Get(groq))->Messages.empty());

  // A model failure that is not retried: the engine's event, the route's,
  // then the closing frame.
  script_->replies.push_back(Fail("invalid_request_error: bad model"));
  // The stream still starts with 200, so the model's error reaches the client as frames.
  HttpResponse r = Call("POST", "/session/" + id + "/prompt", "{\"message\":\"\"}");
  EXPECT_EQ(r.status_code, 200);
  std::vector<std::string> frames = Frames(r.body);
  ASSERT_EQ(frames.size(), 3u) << r.body;
  EXPECT_EQ(FrameJSON(frames[0]),
            (Json{{"type", "error"}, {"content", "invalid_request_error: bad model"}}));
  EXPECT_EQ(FrameJSON(frames[1]),
            (Json{{"type", "error"}, {"content", "LLM error: invalid_request_error: bad model"}}));
  EXPECT_EQ(frames[2] + "\n\n", "data: {\"type\":\"done\"}\n\n");
}

// A client that goes away cancels the turn, mid-stream or mid-tool: it
// ends within seconds, the tool returns, the session is idle, and the text
// the client was shown stays stored.
TEST_F(ServerTest, ClientDisconnectCancelsTurn) {
  struct Case {
    std::string name;
    std::string waitFor;  // the frame type after which the client leaves
    std::vector<session::Role> roles;
    session::StopReason finish;  // of the stored reply
  };
  // mid-stream: the call streams shown_first and then blocks on its context; the client leaves at
  // the first text frame, and the stored answer keeps that text, finished as interrupted.
  // mid-tool: the reply is text plus a call of the wait tool, and the client leaves at tool_start;
  // the tool sees the cancellation, and its result is stored as a third message.
  const Case cases[] = {
      {"mid-stream",
       "text",
       {session::Role::kUser, session::Role::kAssistant},
       session::StopReason::kInterrupted},
      {"mid-tool",
       "tool_start",
       {session::Role::kUser, session::Role::kAssistant, session::Role::kUser},
       session::StopReason::kToolUse},
  };
  std::atomic<bool> toolRunning{false}, toolSawCancel{false};
  registry_.Register({.Name = "wait",
                      .Description = "Waits for the turn's end.",
                      .Parameters = Json{{"type", "object"}},
                      .Execute = [&](const Context& ctx, const tool::ToolContext&,
                                     const Json&) -> Result<tool::ToolResult> {
                        toolRunning = true;
                        // Waits up to ten seconds, twice the test's bound, so only a cancellation
                        // ends it in time.
                        ctx.WaitFor(10s);
                        toolSawCancel = ctx.Done();
                        toolRunning = false;
                        return tool::ToolResult{.Output = "stopped"};
                      }});
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewSession();
    if (c.name == "mid-stream") {
      // Set before the prompt starts, so no call can be reading it.
      script_->shown_first = "half an answer";
      script_->on_call = [&](const Context& ctx) { ctx.WaitFor(10s); };
    } else {
      script_->on_call = nullptr;
      provider::MessageResponse r = Script::ToolReply("call_w", "wait", Json::object());
      r.Content.insert(r.Content.begin(),
                       {.Type = provider::BlockType::kText, .Text = "waiting now"});
      script_->replies.push_back(r);
    }
    script_->saw_cancel = false;
    // The client's own context: cancelling it ends the client's request, which is how the client
    // goes away.
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::promise<void> seen;
    std::thread client([&, ctx = ctx] {
      bool once = false;
      std::string got;
      (void)client_.Do(ctx,
                       {.method = "POST",
                        .url = URL("/session/" + id + "/prompt"),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = "{\"message\":\"wait\"}"},
                       {.on_data = [&](std::string_view d) {
                         got += d;
                         // The promise is set once, at the first chunk holding a frame of the
                         // awaited type; setting a promise twice would throw.
                         const std::string frame = "\"type\":\"" + c.waitFor + "\"";
                         if (!once && got.find(frame) != std::string::npos) {
                           once = true;
                           seen.set_value();
                         }
                         return true;
                       }});
    });
    ASSERT_EQ(seen.get_future().wait_for(5s), std::future_status::ready);
    // The session is busy while the turn runs.
    EXPECT_EQ((*store_->Get(id))->Status, session::StatusType::kBusy);
    const auto t0 = std::chrono::steady_clock::now();
    cancel();
    client.join();

    // Allows up to five seconds for the session to become idle again.
    bool idle = false;
    for (int i = 0; i < 500 && !idle; ++i) {
      idle = (*store_->Get(id))->Status == session::StatusType::kIdle;
      if (!idle) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(idle);
    // Measured from the cancel, and well under the ten seconds the hook or the tool would
    // otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(toolRunning);
    if (c.name == "mid-tool") {
      EXPECT_TRUE(toolSawCancel);
    }
    const auto s = *store_->Get(id);
    std::vector<session::Role> roles;
    for (const auto& m : s->Messages) roles.push_back(m.Role.value());
    EXPECT_EQ(roles, c.roles);
    ASSERT_GE(s->Messages.size(), 2u);
    EXPECT_EQ(s->Messages[1].Content, c.name == "mid-stream" ? "half an answer" : "waiting now");
    EXPECT_EQ(s->Messages[1].FinishReason, c.finish);
  }
}

TEST_F(ServerTest, EventRouteConnectsAndBeats) {
  StartServer();
  std::string body;
  int beats = 0;
  // The first frame is connected, and each later one is a heartbeat. Returning false after the
  // second heartbeat stops the read, which with StartServer's 100 ms heartbeat takes about 0.2 s.
  auto r = client_.Do(Context(), {.url = URL("/events")}, {.on_data = [&](std::string_view chunk) {
                        body.append(chunk);
                        beats = static_cast<int>(Frames(body).size()) - 1;
                        return beats < 2;
                      }});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(HeaderValue(r->headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(HeaderValue(r->headers, "Connection"), "keep-alive");
  // Heartbeats are comment lines, which event-stream clients skip.
  EXPECT_EQ(body, "data: {\"type\":\"connected\"}\n\n: heartbeat\n\n: heartbeat\n\n");
}

TEST_F(ServerTest, ConcurrentPromptsKeepTheStoreWhole) {
  // Without streaming, each reply arrives as one text frame, so a prompt gives exactly two frames
  // with done, and three prompts per session make six.
  cfg_.streaming = false;
  StartServer();
  constexpr int kSessions = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(NewSession());
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    // Eight sessions with one client thread each, every thread sending three prompts in sequence,
    // so turns on different sessions overlap.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto r =
            client_.Do(Context(), {.method = "POST",
                                   .url = URL("/session/" + ids[i] + "/prompt"),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = "{\"message\":\"m" + std::to_string(round) + "\"}"});
        if (r) bodies[i] += r->body;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Per prompt: the whole reply's text (not streamed) and the stream's one
  // "done".
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(Frames(bodies[i]).size(), 6u) << bodies[i];
  }
  // What the files say, read back by a fresh store.
  auto reopened = session::NewStore(cfg_.session_dir);
  // A fresh store reads the files, so each session must hold all six messages in order on disk,
  // not only in the serving store's memory.
  ASSERT_TRUE(reopened.has_value());
  for (const std::string& id : ids) {
    auto s = (*reopened)->Get(id);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ((*s)->Messages.size(), 6u);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ((*s)->Messages[2 * round].Content, "m" + std::to_string(round));
      EXPECT_EQ((*s)->Messages[2 * round + 1].Role, session::Role::kAssistant);
    }
  }
}

TEST_F(ServerTest, StopClosesIdleKeepAliveConnectionsAtOnce) {
  StartServer();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  // Two pipelined requests share one keep-alive connection; reading until /info's answer leaves
  // that connection idle and open.
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\n\r\nGET /info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("\"name\":\"nimbo\"") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(got, HasSubstr("{\"status\":\"ok\",\"version\":\"2.0\"}"));

  const auto t0 = std::chrono::steady_clock::now();
  // An idle connection is closed at once rather than waited on, so Stop succeeds well within its
  // five-second grace.
  EXPECT_TRUE(srv_->Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // the server closed it
  ::close(fd);
  // Calls Stop again, then collects Start's kServerClosed.
  StopServer();
}

TEST_F(ServerTest, BodiesWithoutLengthAndChunkedBodies) {
  StartServer();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // No Content-Length and no chunks: no body, not "read until close".
  std::string noLength =
      RawExchange(port_, "POST /session HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_THAT(noLength, StartsWith("HTTP/1.1 201"));

  // The body goes in 1000-byte chunks, each led by its size in hex. 100 x's make a 114-byte body,
  // sent as one chunk of size 72. 10000 x's make 10014 bytes, over the 4096-byte limit, so that
  // request gets 413 although it declared no length.
  auto chunked = [&](size_t size) {
    std::string body = "{\"message\":\"" + std::string(size, 'x') + "\"}";
    std::string req = "PUT /config HTTP/1.1\r\n" + host +
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 1000) {
      std::string piece = body.substr(at, 1000);
      req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    req += "0\r\n\r\n";
    return RawExchange(port_, req);
  };
  EXPECT_THAT(chunked(100), StartsWith("HTTP/1.1 200"));
  std::string tooLong = chunked(10000);
  EXPECT_THAT(tooLong, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(tooLong, HasSubstr("{\"error\":\"Request body too large\"}"));
}

TEST_F(ServerTest, AmbiguousFramingIsRefusedBeforeAnyHandler) {
  StartServer();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string post =
      "POST /session HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string error;
  };
  // Each request is answered with a JSON error and the connection is closed. None creates a
  // session, and the server keeps answering normal requests.
  const Case cases[] = {
      {"two Host headers", "GET /health HTTP/1.1\r\n" + host + "Host: evil\r\n\r\n", "400",
       "Duplicate Host header"},
      {"length and chunks",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400",
       "Content-Length and Transfer-Encoding together not allowed"},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "400",
       "Duplicate Content-Length header"},
      {"a list as length", post + "Content-Length: 2, 2\r\n\r\n{}", "400",
       "Invalid Content-Length"},
      {"a negative length", post + "Content-Length: -1\r\n\r\n{}", "400", "Invalid Content-Length"},
      {"blank before the colon", post + "Content-Length : 2\r\n\r\n{}", "400",
       "Malformed header line"},
      {"a folded line", "GET /health HTTP/1.1\r\n" + host + "X-A: 1\r\n continued\r\n\r\n", "400",
       "Folded header lines not allowed"},
      {"a blank before the method", " POST /session HTTP/1.1\r\n" + host + "\r\n", "400",
       "Malformed request line"},
      {"a blank too many in the request line", "GET  /health HTTP/1.1\r\n" + host + "\r\n", "400",
       "Malformed request line"},
      {"header over the limit",
       "GET /health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", "431",
       "Request header fields too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = RawExchange(port_, c.request);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + c.status));
    EXPECT_THAT(reply, HasSubstr("{\"error\":\"" + c.error + "\"}"));
    EXPECT_EQ(store_->List().size(), 0u);
    EXPECT_EQ(Call("GET", "/health").status_code, 200);
  }

  // The body of a GET is consumed, not taken for the next request.
  const std::string hidden = "GET /info HTTP/1.1\r\n" + host + "\r\n";
  // This GET's Content-Length covers a whole second request. The server must read those bytes as
  // the body and discard them, then answer the request that follows, so /project is answered and
  // /info never is.
  const std::string reply =
      RawExchange(port_, "GET /health HTTP/1.1\r\n" + host +
                             fmt::format("Content-Length: {}\r\n\r\n", hidden.size()) + hidden +
                             "GET /project HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("\"directory\""));
  EXPECT_THAT(reply, Not(HasSubstr("\"name\":\"nimbo\"")));
}

// The inputs that once crashed, froze or slipped past a check, each held to
// its bound: a model's reply drawn by the Markdown renderer, an edit of a
// one-line file, requests whose header lines end in a bare LF (all three
// were served before), and a tool call without arguments stored and read
// back. Work is counted by each reader's own counter, not by the clock.
TEST_F(ServerTest, HostileInputsStayWithinTheirBounds) {
  StartServer();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string post =
      "POST /session HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Renders and reads the renderer's own work counter. The output must stay under 8, and the work
  // under 32, units per input character, and the given text must appear.
  auto markdown = [](const std::string& text, std::string_view shown) {
    auto r = markdown::Renderer::Create({.width = 80, .style = "dark"});
    const uint64_t before = markdown::RenderWorkDone();
    auto out = (*r)->Render(text);
    const uint64_t work = markdown::RenderWorkDone() - before;
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_THAT(*out, HasSubstr(shown));
    EXPECT_LT(out->size(), 8 * text.size());
    EXPECT_LT(work, 32 * text.size());
  };
  // A request with a header line ending in a bare LF gets a single 400 and nothing more. A second
  // status line in the reply would mean the bytes behind it were taken for another request. The
  // session count must not change.
  auto refused = [&](const std::string& request) {
    const size_t sessions = store_->List().size();
    const std::string reply = RawExchange(port_, request);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(reply, HasSubstr("{\"error\":\"Header line without CR LF\"}"));
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << reply;
    EXPECT_EQ(store_->List().size(), sessions);
  };
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"quotes 20,000 deep", [&] { markdown(repeat(">", 20000) + " x", ">>>>"); }},
      {"emphasis nested 4,000 deep",
       [&] { markdown(repeat("**", 4000) + "x" + repeat("**", 4000), "x"); }},
      {"a table of 2,000 columns, shown as its text",
       [&] {
         markdown(repeat("| a ", 2000) + "|\n" + repeat("|---", 2000) + "|\n" +
                      repeat("| b ", 2000) + "|\n",
                  "| a | a |");
       }},
      {"a 192 KB one-line edit",
       [&] {
         // About 192 KiB of one repeated fragment. find is that text with one character near the
         // middle replaced by a character the text lacks, so the match must fail, with work under
         // 64 units per character of both inputs.
         std::string content;
         while (content.size() < 192 * 1024) content += R"({"id": 1, "ok": true}, )";
         std::string find = content;
         find[find.size() / 2 + 3] = '#';
         const uint64_t before = tool::fuzzyWorkDone();
         auto r = tool::FuzzyReplace(content, find, "X", false);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().What(), tool::kNotFoundMessage);
         EXPECT_LT(tool::fuzzyWorkDone() - before, 64 * (content.size() + find.size()));
       }},
      {"a length, then chunks behind a bare LF",
       [&] {
         // Behind the bare LF, the second header would turn a declared length into chunked
         // framing.
         refused(post + "Content-Length: 2\r\n\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
       }},
      {"a second Host behind a bare LF",
       [&] { refused("GET /health HTTP/1.1\r\n" + host + "\nHost: evil\r\n\r\n"); }},
      {"a second length behind a bare LF",
       [&] {
         const std::string hidden = "GET /info HTTP/1.1\r\n" + host + "\r\n";
         // Here the second, longer length would make the hidden request part of the body; only one
         // answer may come back.
         refused(post + "Content-Length: 2\r\n\n" +
                 fmt::format("Content-Length: {}\r\n\r\n", hidden.size() + 2) + "{}" + hidden);
       }},
      {"a tool call without arguments, stored and read back",
       [&] {
         // A tool call whose input is an empty object is written as {} and read back as an empty
         // object.
         session::Session s;
         s.Messages.push_back(
             session::Message{.Role = session::Role::kAssistant,
                              .Parts = {session::Part{.Type = session::PartType::kToolUse,
                                                      .ToolName = "ls",
                                                      .ToolInput = Json::object()}}});
         auto text = session::MarshalSession(s);
         ASSERT_TRUE(text) << text.error().What();
         EXPECT_THAT(*text, HasSubstr(R"("tool_input": {})"));
         auto back = session::ParseSession(*text);
         ASSERT_TRUE(back) << back.error().What();
         EXPECT_EQ(back->Messages.at(0).Parts.at(0).ToolInput, Json::object());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// The peak resident size of this process, in bytes, since the last reset.
size_t PeakResidentBytes() {
  auto status = platform::ReadFile("/proc/self/status");
  // Returns 0 when the file is unreadable or lacks the line, which the caller rejects. VmHWM is
  // given in kB, hence the factor 1024; std::stoull skips the blanks before the number.
  if (!status) return 0;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status->substr(at + 6)) * 1024;
}

// Sends a POST of `length` bytes from a small buffer, `pause` before the
// last byte, and gives the status line of the reply ("" when the server cut
// the connection first).
std::string SendLargeBody(int port, std::string_view path, size_t length,
                          std::chrono::milliseconds pause = 0ms) {
  // For length 10, the header block carries x, the first body byte. The loop sends 8 spaces and
  // stops with one byte left, and after the pause a last space completes the body. The body is
  // thus x followed by spaces and never valid JSON, so a fully read import gets 400.
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  // A 20-second receive timeout ends the wait when the server never answers.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\nx",
      path, port, length);
  // One 1 MiB buffer shared by every call, so sending 60 MiB costs the client no more memory than
  // that.
  static const std::string spaces(1 << 20, ' ');
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
  for (size_t left = length - 1; sent && left > 1;) {
    // A send can be partial, so left counts down by what went out. A failed send stops the body
    // early, leaving the server to answer or to cut the connection.
    const ssize_t n = ::send(fd, spaces.data(), std::min(left - 1, spaces.size()), MSG_NOSIGNAL);
    if (n <= 0)
      sent = false;
    else
      left -= static_cast<size_t>(n);
  }
  std::this_thread::sleep_for(pause);
  if (sent) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Only the status line, or an empty string when nothing arrived before the close or the timeout.
  return got.substr(0, got.find("\r\n"));
}

TEST_F(ServerTest, ParallelLargeBodiesStayWithinTheBudget) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The peak it measures would hold the sanitizer's shadow of every body.
  GTEST_SKIP() << "resident memory is not measured under a sanitizer";
#endif
  Options opts;
  // Each body is 60 MiB, under the 61 MiB limit, and eight of them make 480 MiB against a 256 MiB
  // budget. Four take 240 MiB, while a fifth would need 300. The process may grow by at most the
  // budget plus 48 MiB. At least four bodies must be read whole and refused as not JSON; the rest
  // may get 503 or be cut off.
  opts.max_body_bytes = size_t{61} << 20;
  StartServer(opts);
  // Resets the peak to the present size.
  const int refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(refs, 0);
  ASSERT_EQ(::write(refs, "5", 1), 1);
  ::close(refs);
  // The peak right after the reset, the baseline for measuring growth.
  const size_t before = PeakResidentBytes();
  ASSERT_GT(before, 0u);

  constexpr int kBodies = 8;
  std::vector<std::string> statuses(kBodies);
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back(
        [&, i] { statuses[i] = SendLargeBody(port_, "/session/import", size_t{60} << 20); });
  }
  for (auto& t : senders) t.join();

  const size_t grown = PeakResidentBytes() - before;
  EXPECT_LT(grown, kBodyBudgetBytes + (size_t{48} << 20)) << grown / (1 << 20) << " MiB";
  int read = 0;
  for (const std::string& s : statuses) {
    // Read whole and refused as no session, or turned away while the budget
    // stayed full.
    EXPECT_THAT(
        s, ::testing::AnyOf("HTTP/1.1 400 Bad Request", "HTTP/1.1 503 Service Unavailable", ""));
    read += s == "HTTP/1.1 400 Bad Request";
  }
  EXPECT_GE(read, 4);
  EXPECT_EQ(Call("GET", "/health").status_code, 200);
}

TEST_F(ServerTest, FullBodyBudgetGives503UntilItIsFreed) {
  Options opts;
  opts.max_body_bytes = 1 << 20;
  opts.body_budget_bytes = 1 << 20;
  // The budget and the limit are both 1 MiB, and a body waits only 100 ms for room.
  opts.body_wait = 100ms;
  StartServer(opts);
  // Holds the whole budget while its last byte is late.
  std::future<std::string> holder = std::async(
      std::launch::async, [&] { return SendLargeBody(port_, "/session/import", 1 << 20, 1000ms); });
  // After 300 ms, the holder's body, all but its last byte sent, fills the budget.
  std::this_thread::sleep_for(300ms);
  HttpResponse busy = Call("POST", "/session/import", "{}");
  // Even a two-byte body finds no room within the 100 ms it may wait, and is told to retry in one
  // second.
  EXPECT_EQ(busy.status_code, 503);
  EXPECT_EQ(HeaderValue(busy.headers, "Retry-After"), "1");
  EXPECT_EQ(busy.body,
            "{\"error\":\"Server busy: too many request bodies are being read at once; retry "
            "later\"}\n");
  // Once complete, the held body is read and refused as not JSON, freeing the budget, so the next
  // import is stored.
  EXPECT_EQ(holder.get(), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Call("POST", "/session/import", "{}").status_code, 201);
}

TEST_F(ServerTest, ConcurrentPromptsOnOneSessionTakeWholeTurnsInTurn) {
  cfg_.streaming = false;
  // Every model call waits for a ticket; each turn makes two (a tool call,
  // then the answer), and the replies come in call order, so a turn gets
  // its own pair only if no other turn's call comes between.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, inCall = 0, mostInCall = 0, tickets = 0;
  // Counts the calls that entered and tracks the most calls in progress at once. Each call is held
  // until the test hands out a ticket or the call's context ends; a cancelled waiter leaves
  // without taking a ticket.
  script_->on_call = [&](const Context& ctx) {
    std::unique_lock lock(mu);
    ++entered;
    mostInCall = std::max(mostInCall, ++inCall);
    cv.notify_all();
    while (tickets == 0 && !ctx.Done()) cv.wait_for(lock, 10ms);
    if (tickets > 0) --tickets;
    --inCall;
  };
  constexpr int kPrompts = 4;
  for (int i = 0; i < kPrompts; ++i) {
    // Two replies per turn, in call order. If another turn's call came between a turn's two calls,
    // that turn would store someone else's tool call or answer.
    script_->replies.push_back(
        Script::ToolReply("call_" + std::to_string(i), "echo", Json{{"text", std::to_string(i)}}));
    script_->replies.push_back(Script::TextReply("answer"));
  }
  StartServer();
  const std::string id = NewSession();
  auto prompt = [&](const Context& ctx, const std::string& text) {
    return client_.Do(ctx, {.method = "POST",
                            .url = URL("/session/" + id + "/prompt"),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = "{\"message\":\"" + text + "\"}"});
  };
  std::atomic<int> done{0};
  std::vector<std::string> bodies(kPrompts);
  std::vector<std::thread> prompts;
  for (int i = 0; i < kPrompts; ++i) {
    prompts.emplace_back([&, i] {
      auto r = prompt(Context(), "p" + std::to_string(i));
      if (r) bodies[i] = r->body;
      ++done;
      cv.notify_all();
    });
  }
  // Pending counts the prompts holding or waiting for the session's turn; it is polled up to 1000
  // times, 5 ms apart.
  auto waitPending = [&](int n) {
    for (int i = 0; i < 1000 && store_->Turns().Pending(id) != n; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return store_->Turns().Pending(id) == n;
  };
  // All four are queued before any ticket is given: one holds the turn and waits in its first
  // model call, and three wait for the turn.
  ASSERT_TRUE(waitPending(kPrompts));
  // A prompt whose client goes away while it waits leaves no trace.
  {
    // A fifth prompt joins the queue. Cancelling its client takes it off again before it runs,
    // leaving no message behind.
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::thread gone([&, ctx = ctx] { (void)prompt(ctx, "gone"); });
    ASSERT_TRUE(waitPending(kPrompts + 1));
    cancel();
    gone.join();
    ASSERT_TRUE(waitPending(kPrompts));
  }

  // Reads the status from the file rather than the store, so the check covers what is on disk; an
  // unreadable file yields the status parsed from "unreadable" instead.
  auto fileStatus = [&] {
    auto data = platform::ReadFile(cfg_.session_dir + "/" + id + ".json");
    auto s = data ? session::ParseSession(*data) : Result<session::Session>(Fail("unreadable"));
    return s ? s->Status : platform::Kind<session::StatusType>::Parse("unreadable");
  };
  for (int ended = 1; ended <= kPrompts; ++ended) {
    SCOPED_TRACE(ended);
    std::unique_lock lock(mu);
    // Two tickets let the running turn make both its calls and finish, and the test waits for that
    // prompt's client to return.
    tickets += 2;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done == ended; }));
    // The next turn has started (its first call waits) or none is left.
    if (ended < kPrompts) {
      // Then it waits for the next turn's first call, so the status read below is that turn's busy
      // state and not the gap between turns. After the first turn, done is 1 and entered must
      // reach 3.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == 2 * ended + 1; }));
    }
    const session::StatusType want =
        ended < kPrompts ? session::StatusType::kBusy : session::StatusType::kIdle;
    EXPECT_EQ(fileStatus(), want);
    EXPECT_EQ((*store_->Get(id))->Status, want);
    EXPECT_EQ(store_->StatusManager().IsBusy(id), ended < kPrompts);
  }
  for (auto& t : prompts) t.join();
  // Never more than one model call was in progress on the session.
  EXPECT_EQ(mostInCall, 1);
  for (const std::string& body : bodies) {
    std::vector<std::string> frames = Frames(body);
    ASSERT_GE(frames.size(), 2u) << body;
    EXPECT_EQ(FrameJSON(frames.back())["type"], "done") << body;
    // done is each stream's last frame, and it appears only there.
    EXPECT_NE(FrameJSON(frames[frames.size() - 2])["type"], "done") << body;
  }

  // Whole turns one after another: prompt, tool call, its result, answer.
  const session::SessionPtr s = *store_->Get(id);
  ASSERT_EQ(s->Messages.size(), size_t{4 * kPrompts});
  std::set<std::string> prompted;
  for (size_t t = 0; t < kPrompts; ++t) {
    const auto& m = s->Messages;
    SCOPED_TRACE(t);
    EXPECT_EQ(m[4 * t].Role, session::Role::kUser);
    // The prompts ran in no fixed order, so their texts are compared as a set.
    prompted.insert(m[4 * t].Content);
    EXPECT_EQ(m[4 * t + 1].Role, session::Role::kAssistant);
    ASSERT_EQ(m[4 * t + 1].Parts.size(), 1u);
    EXPECT_EQ(m[4 * t + 1].Parts[0].Type, session::PartType::kToolUse);
    EXPECT_EQ(m[4 * t + 2].Role, session::Role::kUser);
    ASSERT_EQ(m[4 * t + 2].Parts.size(), 1u);
    EXPECT_EQ(m[4 * t + 2].Parts[0].ToolID, m[4 * t + 1].Parts[0].ToolID);
    EXPECT_EQ(m[4 * t + 3].Role, session::Role::kAssistant);
    EXPECT_EQ(m[4 * t + 3].Content, "answer");
  }
  EXPECT_EQ(prompted, (std::set<std::string>{"p0", "p1", "p2", "p3"}));
}

TEST_F(ServerTest, StopBeforeStart) {
  auto store = session::NewStore(cfg_.session_dir);
  ASSERT_TRUE(store.has_value());
  engine::SharedConfig settings(cfg_);
  std::ostringstream out;
  auto srv = New(settings, **store, registry_, {.out = &out});
  // Stop before Start succeeds, and Start then returns kServerClosed at once without listening.
  EXPECT_TRUE(srv->Stop().has_value());
  Status st = srv->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), kServerClosed);
}

TEST_F(ServerTest, PortTakenIsAListeningError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  // The blocking socket sets both reuse options, yet the server's bind to the port must still
  // fail. Start reports the listen address, with bind as the failing step.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  auto store = session::NewStore(cfg_.session_dir);
  ASSERT_TRUE(store.has_value());
  engine::SharedConfig settings(cfg_);
  std::ostringstream out;
  auto srv = New(settings, **store, registry_, {.out = &out});
  Status st = srv->Start();
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(),
              HasSubstr("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: "));
  EXPECT_THAT(out.str(), StartsWith("Nimbo API server listening on"));
}

// The serve command end to end: a signal shuts it down within the grace
// period although an event stream stays open.
// SIGTERM, and SIGHUP as a hang-up, start the shutdown.
TEST_F(ServerTest, ServeShutsDownOnSignal) {
  // SIGTERM is tested with an open event stream and a second signal; SIGHUP without a stream, so
  // its promise is set at once.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    std::ostringstream out;
    std::promise<Status> result;
    std::thread serve([&] { result.set_value(Serve(cfg_, out)); });
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      auto r = client_.Do(Context(), {.url = URL("/health")});
      up = r && r->status_code == 200;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);

    // An open event stream holds the shutdown to its limit (once is enough).
    std::promise<void> connected;
    std::thread stream([&] {
      // set_value returns void, so returning its result is valid and ends the thread at once.
      if (signal != SIGTERM) return connected.set_value();
      bool once = false;
      (void)client_.Do(Context(), {.url = URL("/events")}, {.on_data = [&](std::string_view) {
                         if (!once) connected.set_value();
                         once = true;
                         return true;
                       }});
    });
    ASSERT_EQ(connected.get_future().wait_for(5s), std::future_status::ready);

    // Timed from here. The signal is sent to this process, where Serve's watcher receives it and
    // starts the shutdown.
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(::getpid(), signal);
    if (signal == SIGTERM) {
      // A second signal during the shutdown (held by the stream) does not
      // end the process.
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), SIGINT);
    }
    auto f = result.get_future();
    // The open stream holds the shutdown for the five-second grace, so the test waits up to seven
    // seconds and expects under six from the signal.
    ASSERT_EQ(f.wait_for(7s), std::future_status::ready);
    Status st = f.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    serve.join();
    stream.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), kServerClosed);
    EXPECT_THAT(out.str(), HasSubstr("listening on http://127.0.0.1:"));
    // The shutdown line ends the output, so the second signal printed nothing.
    EXPECT_THAT(out.str(), ::testing::EndsWith("\nShutting down server...\n"));
  }
}

}  // namespace
}  // namespace nimbo::server
