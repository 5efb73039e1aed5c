/*
 * Exercises HttpClient end to end against a ScriptedServer on loopback, which sends queued replies
 * and records each request it receives for later assertions. Each case enqueues replies and calls
 * Do, either buffered or through a BodySink. It then checks the response, the error text and code,
 * and what the server recorded. The exact error wordings asserted here are the ones callers
 * classify by, and several cases check that a URL's query never reaches an error. Timing bounds
 * cover cancellation, time-outs and streaming, and a descriptor count checks that failed transfers
 * release their sockets.
 */
#include "internal/platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/platform/testing/test_server.h"

// Requests and replies are written with designated initializers that name
// only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;

// Casting to unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which
// would be undefined behaviour.
std::string ToLowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // Binding to port zero lets the kernel pick a free port, and getsockname reads which one. The
  // socket is closed without ever listening, so a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClientTest, SendsRequestAndReadsWholeResponse) {
  ScriptedServer srv;
  srv.Enqueue({.status = 201,
               .headers = {{"Content-Type", "application/json"}, {"X-Trace", "t1"}},
               .body_chunks = {"{\"ok\":", "true}"}});
  HttpClient client;
  auto r = client.Do(
      Context(),
      {.method = "POST",
       .url = srv.URL() + "/v1/messages?beta=true",
       .headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "k"}, {"X-Empty", ""}},
       .body = "{\"q\":1}"});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(r->status, "201 Created");
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // HeaderValue matches names case-insensitively, so "x-trace" finds the server's "X-Trace". An
  // absent name gives an empty string, not an error.
  EXPECT_EQ(HeaderValue(r->headers, "x-trace"), "t1");
  EXPECT_EQ(HeaderValue(r->headers, "X-Missing"), "");

  ASSERT_EQ(srv.RequestCount(), 1u);
  auto req = srv.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/messages?beta=true");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.query, "beta=true");
  EXPECT_EQ(req.body, "{\"q\":1}");
  EXPECT_EQ(req.Header("x-api-key"), "k");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The server must see no Expect header, so the body goes out without waiting for an interim 100
  // Continue.
  EXPECT_EQ(req.Header("Expect"), "");
  bool saw_empty = false;
  // A header with an empty value must still reach the server under its name, not be dropped.
  for (const auto& [k, v] : req.headers) saw_empty |= (k == "X-Empty" && v.empty());
  EXPECT_TRUE(saw_empty);
}

// A failed reply's body is kept up to the limit, cut at a character and
// marked; a success body is kept whole.
TEST(HttpClientTest, ErrorBodiesAreBounded) {
  // 3 MiB is far past kMaxErrorBody (64 KiB). The 500 case shows the cut, and the 200 case shows
  // that success bodies have no bound.
  const std::string big(3 * 1024 * 1024, 'x');
  // "é" straddles the limit: the cut must not split it.
  const std::string straddle = std::string(kMaxErrorBody - 1, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Straddle: 65535 "a" bytes put the two-byte character at bytes 65536–65537. Keeping both would
  // pass 65536, so the cut falls before them, leaving 65535 bytes plus the mark. The 429 body is
  // exactly the limit, so nothing more arrives and no mark is added.
  const Case cases[] = {
      {500, big, std::string(kMaxErrorBody, 'x') + std::string(kTruncatedMark)},
      {400, straddle, std::string(kMaxErrorBody - 1, 'a') + std::string(kTruncatedMark)},
      {429, std::string(kMaxErrorBody, 'y'), std::string(kMaxErrorBody, 'y')},
      {200, big, big},
  };
  HttpClient client;
  for (const Case& c : cases) {
    ScriptedServer srv;
    // Several chunks, so the bound holds across pieces of body.
    std::vector<std::string> chunks;
    // 40000-byte slices turn the 3 MiB body into 79 chunks, and the 65536 limit falls inside the
    // second chunk, not at a chunk boundary.
    for (size_t i = 0; i < c.body.size(); i += 40000) chunks.push_back(c.body.substr(i, 40000));
    srv.Enqueue({.status = c.status, .body_chunks = chunks});
    auto r = client.Do(Context(), {.url = srv.URL() + "/"});
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->status_code, c.status);
    // Comparing sizes first gives a readable failure. EXPECT_TRUE on == avoids printing megabytes
    // of body.
    EXPECT_EQ(r->body.size(), c.want.size()) << c.status;
    EXPECT_TRUE(r->body == c.want) << c.status;
  }
}

TEST(HttpClientTest, MethodsAndBodies) {
  ScriptedServer srv;
  // With repeat-last set, the single queued "ok" reply answers every request in the loop and the
  // HEAD after it.
  srv.SetRepeatLast(true);
  srv.EnqueueBody("ok");
  HttpClient client;
  struct Case {
    std::string method, body;
  };
  // An empty POST and the bodies on PUT and PATCH check that the method is sent as given, with or
  // without a body.
  const Case cases[] = {{"GET", ""}, {"DELETE", ""}, {"PUT", "x=1"}, {"PATCH", "{}"}, {"POST", ""}};
  for (const auto& c : cases) {
    auto r = client.Do(Context(), {.method = c.method, .url = srv.URL() + "/m", .body = c.body});
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().What();
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, cases[i].method);
    EXPECT_EQ(reqs[i].body, cases[i].body);
    // No form content type is made up for a body the caller did not type.
    EXPECT_EQ(reqs[i].Header("Content-Type"), "") << cases[i].method;
  }
  auto head = client.Do(Context(), {.method = "HEAD", .url = srv.URL() + "/h"});
  ASSERT_TRUE(head.has_value()) << head.error().What();
  // HEAD must return, with an empty body, although the same reply carries "ok" for the other
  // methods.
  EXPECT_EQ(head->body, "");
}

TEST(HttpClientTest, StatusTextFromServerOrTable) {
  ScriptedServer srv;
  srv.Enqueue({.status = 429, .reason = "-", .body_chunks = {"slow down"}});
  srv.Enqueue({.status = 429, .reason = "Custom Words", .body_chunks = {"x"}});
  srv.Enqueue({.status = 503});
  HttpClient client;
  // Expectations follow the queue's order: a reason that yields the table phrase, the server's own
  // words kept as sent, and a reply setting none that gets the table phrase.
  for (std::string want :
       {"429 Too Many Requests", "429 Custom Words", "503 Service Unavailable"}) {
    auto r = client.Do(Context(), {.url = srv.URL() + "/"});
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->status, want);
  }
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  // 599 is not in the table, so StatusText gives an empty string rather than a made-up phrase.
  EXPECT_EQ(StatusText(599), "");
}

TEST(HttpClientTest, StreamsBodyAsItArrives) {
  ScriptedServer srv;
  // Three chunks 150 ms apart, with no Content-Length, spread the body over at least 300 ms.
  srv.Enqueue({.status = 200,
               .body_chunks = {"data: a\n\n", "data: b\n\n", "data: c\n\n"},
               .chunk_delay = 150ms,
               .content_length = false});
  std::vector<std::string> events;
  std::vector<std::string> pieces;
  Clock::duration first_at{};
  auto start = Clock::now();
  BodySink sink{.on_response =
                    [&](const HttpResponse& resp) {
                      events.push_back("response " + resp.status);
                      return true;
                    },
                .on_data =
                    [&](std::string_view chunk) {
                      // Records when the first piece arrived, relative to start, to compare with
                      // the total time below.
                      if (pieces.empty()) first_at = Clock::now() - start;
                      pieces.emplace_back(chunk);
                      events.push_back("data");
                      return true;
                    }};
  auto r = HttpClient().Do(Context(), {.url = srv.URL() + "/stream"}, sink);
  auto total = Clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->body, "");
  // At least two pieces shows the body was not handed over in one piece at the end. Reads may join
  // chunks that arrive together, so no exact count is asserted.
  ASSERT_GE(pieces.size(), 2u);
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "data: a\n\ndata: b\n\ndata: c\n\n");
  // The first piece came before the server had sent the last one.
  EXPECT_LT(first_at + 200ms, total);
  // on_response runs exactly once, before any data, with the status text already filled in.
  EXPECT_EQ(events.front(), "response 200 OK");
  EXPECT_EQ(std::count(events.begin(), events.end(), "response 200 OK"), 1);
}

TEST(HttpClientTest, SinkSeesEmptyBodiesAndCanStop) {
  ScriptedServer srv;
  // A 204 has no body, yet on_response must still be called once.
  srv.Enqueue({.status = 204});
  srv.Enqueue({.status = 200,
               .body_chunks = {"first", "second"},
               .chunk_delay = 5s,
               .content_length = false});
  int responses = 0;
  BodySink count{.on_response = [&](const HttpResponse&) { return ++responses, true; }};
  auto empty = HttpClient().Do(Context(), {.url = srv.URL() + "/"}, count);
  ASSERT_TRUE(empty.has_value()) << empty.error().What();
  EXPECT_EQ(responses, 1);

  std::string got;
  // The comma expression appends the chunk and then returns false, stopping the transfer after the
  // first piece.
  BodySink stop{.on_data = [&](std::string_view c) { return got += c, false; }};
  auto start = Clock::now();
  auto r = HttpClient().Do(Context(), {.url = srv.URL() + "/"}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // A stop from the sink is not an error: Do returns the response so far, with its status.
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(got, "first");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpClientTest, CancellationAbortsAHungTransferAtOnce) {
  ScriptedServer srv;
  // The buffered round takes the hang before headers. The streaming round takes "part" followed by
  // a 30 s stall.
  srv.Enqueue({.hang = true});
  srv.Enqueue({.status = 200,
               .body_chunks = {"part", "never"},
               .chunk_delay = 30s,
               .content_length = false});
  for (bool streaming : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::atomic<Clock::rep> canceled_at{0};
    // The server's request count is cumulative across rounds, hence 2 in the second. The 100 ms
    // sleep lets the transfer settle into waiting before cancel fires.
    std::thread canceller([&srv, &canceled_at, cancel = cancel, streaming] {
      srv.WaitForRequests(streaming ? 2 : 1, 5s);
      std::this_thread::sleep_for(100ms);
      canceled_at = Clock::now().time_since_epoch().count();
      cancel();
    });
    std::string got;
    BodySink sink{.on_data = [&](std::string_view c) { return got += c, true; }};
    // The "key=secret" query must not appear in the error, and the method is worded "Post" in the
    // expected text below.
    auto r = HttpClient().Do(ctx, {.method = "POST", .url = srv.URL() + "/v1?key=secret"}, sink);
    auto returned_at = Clock::now().time_since_epoch().count();
    canceller.join();
    ASSERT_FALSE(r.has_value());
    // Aborted on the cancel itself, not at the transfer's next wake-up.
    auto lag = Clock::duration(returned_at - canceled_at.load());
    EXPECT_LT(lag, 75ms);
    EXPECT_EQ(r.error().What(), "Post \"" + srv.URL() + "/v1\": context canceled");
    EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
    // Bytes handed to the sink before the cancel stay delivered. Cancelling does not undo them.
    EXPECT_EQ(got, streaming ? "part" : "");
  }

  // A context already over sends nothing.
  auto [done, cancel] = Context::WithCancel(Context());
  cancel();
  size_t before = srv.RequestCount();
  auto r = HttpClient().Do(done, {.url = srv.URL() + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  // An unchanged request count shows that no connection was made.
  EXPECT_EQ(srv.RequestCount(), before);
}

TEST(HttpClientTest, TimeoutsReadAsTimeouts) {
  ScriptedServer srv;
  // The third reply, another hang, serves the context-deadline case below the loop.
  srv.Enqueue({.hang = true});
  srv.Enqueue(
      {.status = 200, .body_chunks = {"a", "b"}, .chunk_delay = 30s, .content_length = false});
  srv.Enqueue({.hang = true});
  HttpClient client({.timeout = 200ms});
  for (int i = 0; i < 2; ++i) {  // awaiting headers, then in the body
    auto start = Clock::now();
    auto r = client.Do(Context(), {.url = srv.URL() + "/x?key=secret"});
    ASSERT_FALSE(r.has_value());
    // 2 s is far above the 200 ms time-out yet far below the 30 s chunk delay, so it separates a
    // working time-out from none, including one that stops mid-body.
    EXPECT_LT(Clock::now() - start, 2s);
    std::string text = r.error().What();
    // Only the substring "timeout", in any case, is promised, matching the header's wording.
    EXPECT_NE(ToLowerAscii(text).find("timeout"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));
  }

  // A context deadline is the caller's, not a transport time-out.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 100ms);
  auto r = HttpClient().Do(ctx, {.url = srv.URL() + "/x"});
  ASSERT_FALSE(r.has_value());
  // Both end by the clock, but a context deadline has its own wording and kDeadlineExceeded rather
  // than kTimeout.
  EXPECT_EQ(r.error().What(), "Get \"" + srv.URL() + "/x\": context deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrorCode::kDeadlineExceeded));
}

TEST(HttpClientTest, TransportFailureTexts) {
  int port = ClosedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Both the query and the "#frag" fragment must be dropped from the error, which reads "Post",
  // the URL, then the dial failure.
  auto refused =
      HttpClient().Do(Context(), {.method = "POST", .url = base + "/v1/messages?key=secret#frag"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "Post \"" + base + "/v1/messages\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");

  ScriptedServer srv;
  srv.Enqueue({.reset = true});
  // The second reply closes after one chunk, short of its Content-Length, which gives "unexpected
  // EOF". The third has no length, so the close ends the body at "abc".
  srv.Enqueue({.status = 200, .body_chunks = {"abc", "def"}, .close_after_chunks = 1});
  srv.Enqueue({.status = 200,
               .body_chunks = {"abc", "def"},
               .content_length = false,
               .close_after_chunks = 1});
  auto reset = HttpClient().Do(Context(), {.url = srv.URL() + "/r?key=secret"});
  ASSERT_FALSE(reset.has_value());
  EXPECT_NE(reset.error().What().find("connection reset by peer"), std::string::npos)
      << reset.error().What();
  EXPECT_EQ(reset.error().What().find("secret"), std::string::npos);

  // Short of its Content-Length the body is an error; without one, closing
  // the connection is its end.
  auto short_body = HttpClient().Do(Context(), {.url = srv.URL() + "/s"});
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().What(), "Get \"" + srv.URL() + "/s\": unexpected EOF");
  auto closed = HttpClient().Do(Context(), {.url = srv.URL() + "/c"});
  ASSERT_TRUE(closed.has_value()) << closed.error().What();
  EXPECT_EQ(closed->body, "abc");

  // A CR LF in a value would start a second header line, so the client must refuse it. A count of
  // 3 (reset, short, closed) shows nothing was sent.
  auto bad_header = HttpClient().Do(
      Context(), {.url = srv.URL() + "/", .headers = {{"X-Key", "a\r\nX-Injected: 1"}}});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_EQ(srv.RequestCount(), 3u);
}

TEST(HttpClientTest, RedirectsStayOnHttp) {
  ScriptedServer target;
  target.EnqueueBody("landed", "text/plain");
  ScriptedServer srv;
  // An absolute Location on a second server shows redirects cross hosts and the final response is
  // the target's.
  srv.Enqueue({.status = 302, .headers = {{"Location", target.URL() + "/final"}}});
  auto followed = HttpClient().Do(Context(), {.url = srv.URL() + "/start"});
  ASSERT_TRUE(followed.has_value()) << followed.error().What();
  EXPECT_EQ(followed->status, "200 OK");
  EXPECT_EQ(followed->body, "landed");
  ASSERT_EQ(target.RequestCount(), 1u);
  EXPECT_EQ(target.Requests()[0].path, "/final");

  // Each non-http scheme in a Location is refused with "unsupported protocol scheme"; the scheme
  // alone decides.
  for (std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    srv.Enqueue({.status = 302, .headers = {{"Location", location}}});
    auto r = HttpClient().Do(Context(), {.url = srv.URL() + "/start"});
    ASSERT_FALSE(r.has_value()) << location;
    EXPECT_NE(r.error().What().find("unsupported protocol scheme"), std::string::npos)
        << r.error().What();
  }
  // A file URL is refused as the first request too, not only as a redirect target.
  auto file = HttpClient().Do(Context(), {.url = "file:///etc/passwd"});
  EXPECT_FALSE(file.has_value());

  srv.SetRepeatLast(true);
  // With repeat-last, the same 301 to "/again" answers every hop without end. max_redirects = 3
  // ends it, and the error names the first URL.
  srv.Enqueue({.status = 301, .headers = {{"Location", "/again"}}});
  auto loop = HttpClient({.max_redirects = 3}).Do(Context(), {.url = srv.URL() + "/loop"});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().What(), "Get \"" + srv.URL() + "/loop\": stopped after 3 redirects");
}

TEST(HttpClientTest, LeaksNoDescriptors) {
  // Lists /proc/self/fd, so the case needs Linux. The iterator's own descriptor is counted both
  // times, so the counts stay comparable.
  auto count_fds = [] {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  (void)HttpClient().Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(ClosedPort())});
  int before = count_fds();
  {
    ScriptedServer srv;
    srv.EnqueueBody("a");
    srv.Enqueue({.reset = true});
    // The replies cover a success, a reset and a hang ended by a 50 ms time-out. The server is
    // destroyed at the block's end, before the second count.
    srv.Enqueue({.hang = true});
    (void)HttpClient().Do(Context(), {.url = srv.URL()});
    (void)HttpClient().Do(Context(), {.url = srv.URL()});
    (void)HttpClient({.timeout = 50ms}).Do(Context(), {.url = srv.URL()});
  }
  EXPECT_EQ(count_fds(), before);
}

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  // Letters, digits and "-_.~" pass through both. Paths keep "=&$+:@" but escape "/", "?", ",",
  // ";" and "!*'()". Other bytes are escaped one by one in upper-case hex.
  const Case cases[] = {
      {"", "", ""},
      {"a b", "a+b", "a%20b"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
      {"$+,:;@", "%24%2B%2C%3A%3B%40", "$+%2C:%3B@"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

// The scripted server itself: keep-alive, chunked request bodies, an empty
// queue, and a fast Stop while a reply hangs.
TEST(ScriptedServerTest, ServesSeveralRequestsOnOneConnection) {
  ScriptedServer srv;
  srv.EnqueueBody("one", "text/plain");
  // A raw socket sends two pipelined requests on one connection, the first chunked, without the
  // client's own framing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string reqs =
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), 0), static_cast<ssize_t>(reqs.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\none"), std::string::npos) << got;
  // Only "one" was queued, so the second request finds an empty queue and gets a 500 with "no
  // scripted reply".
  EXPECT_NE(got.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("no scripted reply"), std::string::npos) << got;
  auto recorded = srv.Requests();
  ASSERT_EQ(recorded.size(), 2u);
  // The two chunks are joined into one body: "abc" then "de".
  EXPECT_EQ(recorded[0].body, "abcde");
  EXPECT_EQ(recorded[0].query, "x=1");
  EXPECT_EQ(recorded[1].path, "/b");
}

TEST(ScriptedServerTest, StopEndsHangingReplies) {
  // The server is held in a unique_ptr so reset can destroy it mid-test while the client thread is
  // still blocked.
  auto srv = std::make_unique<ScriptedServer>();
  srv->Enqueue({.hang = true});
  std::thread client([url = srv->URL()] {
    auto r = HttpClient().Do(Context(), {.url = url + "/"});
    EXPECT_FALSE(r.has_value());
  });
  // Waiting for the request first means the stop meets a reply that is already hanging.
  ASSERT_TRUE(srv->WaitForRequests(1, 5s));
  auto start = Clock::now();
  srv.reset();
  client.join();
  // The default client has no time-out, so only the server's destruction can end the hang within
  // this second.
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace nimbo::platform
