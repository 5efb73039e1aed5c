#include "internal/tool/webfetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HtmlToTextTest, Conversions) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"<SCRIPT type=\"x\">var a = '<p>';\n</script>Hi<style>p{}</style>", "Hi"},
      {"<h2 class=\"t\">Title</h2>text", "## Title\ntext"},
      {"<H1>A</H1><h6>F</h6>", "# A\n\n###### F"},
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"<div>a</div>\n\n\n\n<div>b</div>", "a\n\nb"},
      {"a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"<ul><li>x</li><li class=\"y\">y</li></ul>", "- x\n- y"},
      {"<a class=\"c\" href=\"https://e.com/x?a=1&amp;b=2\">the link</a>",
       "the link (https://e.com/x?a=1&b=2)"},
      {"<a href='single'>kept text</a>", "kept text"},
      {"<b>bold</b> <strong>strong</strong> <i>it</i> <em>em</em>",
       "**bold** **strong** *it* *em*"},
      {"use <code>make</code>", "use `make`"},
      {"<pre>int x;\n</pre>", "```\nint x;\n\n```"},
      {"&amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b &copy;",
       "< <b> \"q\" 's' a b &copy;"},
      // Tag names are matched whole.
      {"<link rel=\"x\"><body>text <img src=\"a\"> more</body><i>x</i>", "text  more*x*"},
      {"<pre class=\"p\">code</pre>", "```\ncode\n```"},
      {"  \n\n <span>a</span> \n", "a"},
      // Bytes that are not UTF-8 pass through, and scripts around them still go.
      {"<script>\xff\xfe</script>caf\xe9", "caf\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlToText(c.html), c.want) << c.html;
}

class WebFetchTest : public ::testing::Test {
 protected:
  ToolResult Fetch(const Json& input, const Context& ctx = Context()) {
    auto r = def_.Execute(ctx, {}, input);
    EXPECT_TRUE(r) << "webfetch returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::ScriptedServer srv_;
  ToolDef def_ = WebFetchTool();
};

TEST_F(WebFetchTest, UrlIsRequired) {
  for (const Json& in : {Json(), Json{{"url", ""}}, Json{{"url", 5}}}) {
    ToolResult r = Fetch(in);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: url is required");
  }
  ToolResult r = Fetch({{"url", "http://a.example/x\r\nX-Injected: 1"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Error creating request: invalid control character in URL");
}

TEST_F(WebFetchTest, HtmlPageIsConverted) {
  const std::string page =
      "<html><head><script>alert(1)</script><style>b{}</style></head>"
      "<body><h1>Hello</h1><p>A &amp; B</p></body></html>";
  srv_.EnqueueBody(page, "text/html; charset=utf-8");
  const std::string url = srv_.URL() + "/page";
  ToolResult r = Fetch({{"url", url}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "URL: " + url + "\nContent-Type: text/html; charset=utf-8\nSize: " +
                          std::to_string(page.size()) + " bytes\n\n# Hello\n\nA & B");

  auto req = srv_.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/page");
  EXPECT_EQ(req.Header("User-Agent"), "Nimbo/2.0 (AI Coding Agent)");
  EXPECT_EQ(req.Header("Accept"), "text/html,application/json,text/plain,*/*");

  // "html" keeps the page; any other format converts it.
  srv_.EnqueueBody(page, "text/html");
  r = Fetch({{"url", url}, {"format", "html"}});
  EXPECT_THAT(r.Output, HasSubstr("\n\n" + page));
  srv_.EnqueueBody(page, "text/html");
  r = Fetch({{"url", url}, {"format", "whatever"}});
  EXPECT_THAT(r.Output, HasSubstr("\n\n# Hello"));
}

TEST_F(WebFetchTest, OtherTypesComeBackUnchanged) {
  srv_.EnqueueBody("{\"a\": \"<b>x</b>\"}", "application/json");
  ToolResult r = Fetch({{"url", srv_.URL() + "/j"}, {"format", "text"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("Content-Type: application/json\n"));
  EXPECT_THAT(r.Output, HasSubstr("\n\n{\"a\": \"<b>x</b>\"}"));
}

TEST_F(WebFetchTest, StatusOtherThan200IsAnError) {
  srv_.Enqueue({.status = 404, .body_chunks = {"missing"}});
  ToolResult r = Fetch({{"url", srv_.URL() + "/nope"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "HTTP 404: 404 Not Found");

  srv_.Enqueue({.status = 204});
  r = Fetch({{"url", srv_.URL() + "/empty"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "HTTP 204: 204 No Content");
}

TEST_F(WebFetchTest, RedirectsAreFollowedOnHttpOnly) {
  srv_.Enqueue({.status = 302, .headers = {{"Location", srv_.URL() + "/b"}}});
  srv_.Enqueue({.status = 301, .headers = {{"Location", "/c"}}});
  srv_.EnqueueBody("arrived", "text/plain");
  ToolResult r = Fetch({{"url", srv_.URL() + "/a"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(r.Output, StartsWith("URL: " + srv_.URL() + "/a\n"));  // the URL asked for
  EXPECT_THAT(r.Output, HasSubstr("\n\narrived"));
  ASSERT_EQ(srv_.RequestCount(), 3u);
  EXPECT_EQ(srv_.Requests()[2].path, "/c");

  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    srv_.Enqueue({.status = 302, .headers = {{"Location", target}}});
    r = Fetch({{"url", srv_.URL() + "/evil"}});
    EXPECT_TRUE(r.IsError) << target;
    EXPECT_THAT(r.Output, StartsWith("Error fetching URL: ")) << target;
    EXPECT_THAT(r.Output, ::testing::Not(HasSubstr("root:"))) << target;
  }

  srv_.Enqueue({.status = 302, .headers = {{"Location", "/loop"}}});
  srv_.SetRepeatLast(true);
  r = Fetch({{"url", srv_.URL() + "/loop"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("stopped after 10 redirects"));
}

TEST_F(WebFetchTest, SizeLimits) {
  // Content is cut at 100 KiB; exactly 100 KiB is not.
  srv_.EnqueueBody(std::string(102400, 'a'), "text/plain");
  ToolResult r = Fetch({{"url", srv_.URL()}});
  EXPECT_THAT(r.Output, ::testing::EndsWith("\n\n" + std::string(102400, 'a')));

  srv_.EnqueueBody(std::string(102401, 'a') , "text/plain");
  r = Fetch({{"url", srv_.URL()}});
  EXPECT_THAT(r.Output, HasSubstr("Size: 102401 bytes\n"));
  EXPECT_THAT(r.Output, ::testing::EndsWith("\n\n" + std::string(102400, 'a') +
                                            "\n\n... (content truncated at 100KB)"));

  // Beyond 5 MiB the body is not read.
  srv_.Enqueue({.status = 200,
                .headers = {{"Content-Type", "text/plain"}},
                .body_chunks = {std::string(3 << 20, 'b'), std::string(3 << 20, 'c')}});
  r = Fetch({{"url", srv_.URL()}});
  EXPECT_FALSE(r.IsError) << r.Output.substr(0, 200);
  EXPECT_THAT(r.Output, HasSubstr("Size: 5242880 bytes\n"));
  EXPECT_THAT(r.Output, ::testing::EndsWith("(content truncated at 100KB)"));
}

TEST_F(WebFetchTest, SchemeIsAddedWhenMissing) {
  // Nothing listens on port 1; the failure shows the URL that was tried.
  ToolResult r = Fetch({{"url", "127.0.0.1:1/x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Error fetching URL: Get \"https://127.0.0.1:1/x\""));
}

TEST_F(WebFetchTest, CancellationEndsTheFetch) {
  srv_.Enqueue({.hang = true});
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ToolResult r = Fetch({{"url", srv_.URL() + "/slow"}}, ctx);
  t.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Error fetching URL: "));
  EXPECT_THAT(r.Output, HasSubstr("context canceled"));
}

TEST_F(WebFetchTest, BrokenBodyIsAReadError) {
  srv_.Enqueue({.status = 200,
                .headers = {{"Content-Type", "text/plain"}, {"Content-Length", "100"}},
                .body_chunks = {"short", "rest"},
                .content_length = false,
                .close_after_chunks = 1});
  ToolResult r = Fetch({{"url", srv_.URL()}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Error reading response: "));
}

}  // namespace
}  // namespace nimbo::tool
