/*
 * Drives the WebSearch tool through its Execute, with one ScriptedServer standing in for every
 * back end because Options points all four base URLs at it. Each test queues replies, calls
 * Search, and checks both the Markdown report and the request the server recorded: path, query
 * string and headers. The fixture's ScopedEnv members keep all four key variables unset unless a
 * test sets one itself, so the runner's own environment cannot change the outcomes. The tests
 * cover input checks, missing keys, each provider's request shape and field mapping, empty and
 * malformed replies, key redaction, the request timeout and DuckDuckGo's placeholder hits.
 */
#include "internal/tool/websearch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every back end is played by one scripted server.
class WebSearchTest : public ::testing::Test {
 protected:
  // Execute should return a value even on failure, since failures arrive as error ToolResults; if
  // it does not, the test records a failure and continues with an empty result.
  ToolResult Search(const Json& input) {
    auto r = def_.Execute(Context(), {}, input);
    EXPECT_TRUE(r) << "WebSearch returned an error value";
    return r ? *r : ToolResult{};
  }
  // The 5 s timeout keeps a broken test from hanging; RequestsHaveATimeLimit overrides it with a
  // shorter one.
  WebSearchOptions Options() {
    return WebSearchOptions{.duckduckgo_url = srv_.URL(),
                            .brave_url = srv_.URL(),
                            .google_url = srv_.URL(),
                            .bing_url = srv_.URL(),
                            .timeout = 5s};
  }

  testing::ScriptedServer srv_;
  // Passing nullptr keeps the variable unset while the fixture lives, which the missing-key test
  // depends on.
  testing::ScopedEnv brave_{"BRAVE_API_KEY", nullptr};
  testing::ScopedEnv google_{"GOOGLE_API_KEY", nullptr};
  testing::ScopedEnv cx_{"GOOGLE_SEARCH_ENGINE_ID", nullptr};
  testing::ScopedEnv bing_{"BING_API_KEY", nullptr};
  // Declared after srv_, so the server exists when Options reads its URL.
  ToolDef def_ = WebSearchTool(Options());
};

// Null input, an empty query and a numeric query all give the same message; the unknown provider
// is echoed lowercased, and no request reaches the server.
TEST_F(WebSearchTest, InputChecks) {
  for (const Json& in : {Json(), Json{{"query", ""}}, Json{{"query", 3}}}) {
    ToolResult r = Search(in);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "query parameter is required");
  }
  EXPECT_EQ(Search({{"query", "x"}, {"provider", ""}}).Output, "unknown search provider: ");
  EXPECT_EQ(Search({{"query", "x"}, {"provider", "Yahoo"}}).Output,
            "unknown search provider: yahoo");
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

// Key checks fail before any fetch, so the request count stays at zero.
TEST_F(WebSearchTest, MissingKeysAreReportedBeforeAnyRequest) {
  EXPECT_EQ(Search({{"query", "x"}, {"provider", "brave"}}).Output,
            "search error: BRAVE_API_KEY environment variable not set");
  EXPECT_EQ(Search({{"query", "x"}, {"provider", "bing"}}).Output,
            "search error: BING_API_KEY environment variable not set");
  // Sets only the key, so the Google branch fails on the missing engine id.
  testing::ScopedEnv only_key("GOOGLE_API_KEY", "k");
  EXPECT_EQ(Search({{"query", "x"}, {"provider", "google"}}).Output,
            "search error: GOOGLE_API_KEY and GOOGLE_SEARCH_ENGINE_ID required");
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(WebSearchTest, Brave) {
  testing::ScopedEnv key("BRAVE_API_KEY", "brave-secret");
  srv_.EnqueueBody(R"({"web": {"results": [
      {"title": "One", "url": "https://one.example", "description": "first", "age": "1d"},
      {"title": "Two", "url": "https://two.example"}]}})");
  // Checks lowercasing of "Brave", truncation of 3.9 to count=3, and escaping of "+", "&" and the
  // space in the query.
  ToolResult r = Search({{"query", "c++ & rust"}, {"provider", "Brave"}, {"max_results", 3.9}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output,
            "# Search Results for: c++ & rust\nProvider: brave | Results: 2\n\n"
            "## 1. One\n**URL:** https://one.example\n**Snippet:** first\n\n"
            "## 2. Two\n**URL:** https://two.example\n\n");
  auto req = srv_.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/res/v1/web/search");
  EXPECT_EQ(req.query, "q=c%2B%2B+%26+rust&count=3");
  EXPECT_EQ(req.Header("X-Subscription-Token"), "brave-secret");
  EXPECT_EQ(req.Header("Accept"), "application/json");
}

TEST_F(WebSearchTest, Google) {
  // A key containing "&" and "=" must reach the server escaped and still one parameter.
  testing::ScopedEnv key("GOOGLE_API_KEY", "g&key=x");
  testing::ScopedEnv cx("GOOGLE_SEARCH_ENGINE_ID", "engine 1");
  srv_.EnqueueBody(R"({"items": [{"title": "G", "link": "https://g.example", "snippet": "s"}]})");
  ToolResult r = Search({{"query", "a b"}, {"provider", "google"}, {"max_results", "7"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output,
            "# Search Results for: a b\nProvider: google | Results: 1\n\n"
            "## 1. G\n**URL:** https://g.example\n**Snippet:** s\n\n");
  auto req = srv_.Requests().at(0);
  EXPECT_EQ(req.path, "/customsearch/v1");
  // Encoded, so the key cannot add a parameter of its own.
  EXPECT_EQ(req.query, "key=g%26key%3Dx&cx=engine+1&q=a+b&num=10");
}

TEST_F(WebSearchTest, Bing) {
  testing::ScopedEnv key("BING_API_KEY", "bing-secret");
  srv_.EnqueueBody(R"({"webPages": {"value": [{"name": "B", "url": "https://b.example",
                                                "snippet": ""}]}})");
  // Both the clamp of -4 to count=0 and the missing Snippet line for an empty snippet are checked
  // here.
  ToolResult r = Search({{"query", "q"}, {"provider", "bing"}, {"max_results", -4}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output,
            "# Search Results for: q\nProvider: bing | Results: 1\n\n"
            "## 1. B\n**URL:** https://b.example\n\n");
  auto req = srv_.Requests().at(0);
  EXPECT_EQ(req.path, "/v7.0/search");
  EXPECT_EQ(req.query, "q=q&count=0");  // a negative count is clamped
  EXPECT_EQ(req.Header("Ocp-Apim-Subscription-Key"), "bing-secret");

  // A second, failing reply checks that a non-200 status is reported with the service name, the
  // code and the body.
  srv_.Enqueue({.status = 401, .body_chunks = {"denied"}});
  r = Search({{"query", "q"}, {"provider", "bing"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "search error: bing search failed (401): denied");
}

// An empty results array and a reply without "web" both give a zero-hit report, not an error.
TEST_F(WebSearchTest, EmptyAndMalformedReplies) {
  testing::ScopedEnv key("BRAVE_API_KEY", "k1234567");
  srv_.EnqueueBody(R"({"web": {"results": []}})");
  EXPECT_EQ(Search({{"query", "x"}, {"provider", "brave"}}).Output,
            "# Search Results for: x\nProvider: brave | Results: 0\n\n");
  srv_.EnqueueBody("{}");
  EXPECT_EQ(Search({{"query", "x"}, {"provider", "brave"}}).Output,
            "# Search Results for: x\nProvider: brave | Results: 0\n\n");

  // Not JSON, a numeric title, results that are not an array, web that is not an object, and a
  // top-level array each give an error result.
  for (const char* body : {"not json", R"({"web": {"results": [{"title": 5}]}})",
                           R"({"web": {"results": "x"}})", R"({"web": 3})", "[1]"}) {
    srv_.EnqueueBody(body);
    ToolResult r = Search({{"query", "x"}, {"provider", "brave"}});
    EXPECT_TRUE(r.IsError) << body;
    EXPECT_THAT(r.Output, StartsWith("search error: ")) << body;
  }
}

// Covers both places a key can show up: the service echoing it in an error body, and a transport
// error quoting the request URL.
TEST_F(WebSearchTest, KeysNeverShow) {
  testing::ScopedEnv key("GOOGLE_API_KEY", "very-secret-key");
  testing::ScopedEnv cx("GOOGLE_SEARCH_ENGINE_ID", "cx1");
  srv_.Enqueue({.status = 400, .body_chunks = {"bad key very-secret-key"}});
  ToolResult r = Search({{"query", "x"}, {"provider", "google"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "search error: google search failed (400): bad key [REDACTED]");

  // A transport failure quotes the address, which carries the key.
  WebSearchOptions dead = Options();
  // A separate tool with this URL, so the request never reaches the scripted server and fails in
  // transport.
  dead.google_url = "http://127.0.0.1:1";
  r = WebSearchTool(dead)
          .Execute(Context(), {}, Json{{"query", "x"}, {"provider", "google"}})
          .value();
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("search error: "));
  EXPECT_THAT(r.Output, HasSubstr("127.0.0.1:1"));
  EXPECT_THAT(r.Output, Not(HasSubstr("very-secret-key")));
}

// The server never answers; the 200 ms limit must end the call well inside the 5 s bound, with the
// HTTP layer's timeout text in the error.
TEST_F(WebSearchTest, RequestsHaveATimeLimit) {
  testing::ScopedEnv key("BING_API_KEY", "k");
  srv_.Enqueue({.hang = true});
  WebSearchOptions quick = Options();
  quick.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  ToolResult r = WebSearchTool(quick)
                     .Execute(Context(), {}, Json{{"query", "x"}, {"provider", "bing"}})
                     .value();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("Client.Timeout"));
}

// 25 matching lines plus one with an uppercase HREF; the default count of 10 caps the report
// before the last line is reached. Provider 42 is not a string, so DuckDuckGo is used.
TEST_F(WebSearchTest, DuckDuckGoPlaceholders) {
  std::string page;
  for (int i = 0; i < 25; ++i) page += "<a href=\"http://x/" + std::to_string(i) + "\">r</a>\n";
  page += "<a HREF=\"http://upper\">no</a>\n";
  srv_.EnqueueBody(page, "text/html");
  ToolResult r = Search({{"query", "hello world"}, {"provider", 42}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(r.Output, StartsWith("# Search Results for: hello world\n"
                                   "Provider: duckduckgo | Results: 10\n\n"
                                   "## 1. Search result (HTML parsing limited)\n"
                                   "**URL:** https://example.com\n"
                                   "**Snippet:** Use a provider with API support for better "
                                   "results\n\n## 2. "));
  auto req = srv_.Requests().at(0);
  EXPECT_EQ(req.path, "/html/");
  EXPECT_EQ(req.query, "q=hello+world");
  EXPECT_EQ(req.Header("User-Agent"), "nimbo/1.0");

  // A page with no matching line yields the single fallback hit.
  srv_.EnqueueBody("<p>nothing</p>", "text/html");
  r = Search({{"query", "x"}});
  EXPECT_EQ(r.Output,
            "# Search Results for: x\nProvider: duckduckgo | Results: 1\n\n"
            "## 1. DuckDuckGo search\n**URL:** https://duckduckgo.com/?q=query\n"
            "**Snippet:** DuckDuckGo HTML parsing is limited. Consider using Brave, Google, or "
            "Bing with API keys.\n\n");

  // Unlike the keyed services, the body "busy" is not quoted in the error.
  srv_.Enqueue({.status = 503, .body_chunks = {"busy"}});
  r = Search({{"query", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "search error: search failed with status: 503");
}

// Two of the three lines hold both words: count 10 gives 2, count 1 gives 1, and count 0 gives the
// fallback hit.
TEST(ParseSimpleHTMLTest, CountsMatchingLines) {
  const std::string page = "href http\nnothing\nhttp://a href\n";
  EXPECT_EQ(parseSimpleHTML(page, 10).size(), 2u);
  EXPECT_EQ(parseSimpleHTML(page, 1).size(), 1u);
  auto fallback = parseSimpleHTML(page, 0);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].Title, "DuckDuckGo search");
}

}  // namespace
}  // namespace nimbo::tool
