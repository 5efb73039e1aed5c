/*
 * Tests for the webfetch tool, run against a scripted local server that is fed queued responses
 * and records each request it gets. htmlToText and checkFetchHost are checked on tables of inputs.
 * The whole tool is driven through Fetch, which calls the tool's Execute and turns a returned
 * error value into a test failure, so each outcome checked is a ToolResult with IsError and
 * Output. The proxy test points http_proxy at that same server, so a request count of zero there
 * shows a refusal came before any connection.
 */
#include "internal/tool/webfetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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
  // The expected strings show how the chain's steps interact: the single-quoted href misses the
  // anchor rule, which needs double quotes, so the catch-all tag rule keeps only the text; the
  // <pre> body keeps its own newline before the closing "\n```"; and the dropped <img> leaves both
  // surrounding spaces, giving "text  more".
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
  // The input is streamed into a failure, so a failing case can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(htmlToText(c.html), c.want) << c.html;
}

class WebFetchTest : public ::testing::Test {
 protected:
  // A default Context is never cancelled; only the cancellation test passes its own. On an error
  // value the empty ToolResult lets the test go on after the reported failure.
  ToolResult Fetch(const Json& input, const Context& ctx = Context()) {
    auto r = def_.Execute(ctx, {}, input);
    EXPECT_TRUE(r) << "webfetch returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::ScriptedServer srv_;
  ToolDef def_ = WebFetchTool();
};

TEST_F(WebFetchTest, UrlIsRequired) {
  // A null document, an empty string and a number all end up as the same error, because a missing
  // or empty url string falls back to "".
  for (const Json& in : {Json(), Json{{"url", ""}}, Json{{"url", 5}}}) {
    ToolResult r = Fetch(in);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: url is required");
  }
  // CR and LF are below 0x20, so HasControlCharacter rejects the URL before any request is built;
  // the scheme is already there, so nothing is prepended.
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
  // Size counts the raw body bytes, not the converted text. The h1 rule gives "\n# Hello\n", <p>
  // adds "\n", the remaining tags go, "&amp;" is decoded, and trimming removes the outer newlines.
  EXPECT_EQ(r.Output, "URL: " + url + "\nContent-Type: text/html; charset=utf-8\nSize: " +
                          std::to_string(page.size()) + " bytes\n\n# Hello\n\nA & B");

  // at(0) throws instead of reading past the end if the server saw no request.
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
  // Only "html" skips conversion; the value is not checked against the schema's enum, so
  // "whatever" converts like "text".
  r = Fetch({{"url", url}, {"format", "whatever"}});
  EXPECT_THAT(r.Output, HasSubstr("\n\n# Hello"));
}

TEST_F(WebFetchTest, OtherTypesComeBackUnchanged) {
  // Conversion depends only on the Content-Type containing "text/html", so tags in a JSON body
  // stay even when "text" is asked for.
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
  // The status string carries the code as well, hence the code appearing twice after the format
  // "HTTP {code}: {status}".
  EXPECT_EQ(r.Output, "HTTP 404: 404 Not Found");

  // Only 200 counts as success, so a 204 with no body is an error too; the sink's on_response also
  // answers false for it.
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
  // The output names the URL asked for, not the one the redirects ended on, because
  // ExecuteWebFetch prints its own url.
  EXPECT_THAT(r.Output, StartsWith("URL: " + srv_.URL() + "/a\n"));  // the URL asked for
  EXPECT_THAT(r.Output, HasSubstr("\n\narrived"));
  ASSERT_EQ(srv_.RequestCount(), 3u);
  EXPECT_EQ(srv_.Requests()[2].path, "/c");

  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    srv_.Enqueue({.status = 302, .headers = {{"Location", target}}});
    r = Fetch({{"url", srv_.URL() + "/evil"}});
    EXPECT_TRUE(r.IsError) << target;
    // The prefix shows got_response stayed false, so each failure came before any response was
    // handed to the sink, and the "root:" check shows no file content leaked into the output.
    EXPECT_THAT(r.Output, StartsWith("Error fetching URL: ")) << target;
    EXPECT_THAT(r.Output, ::testing::Not(HasSubstr("root:"))) << target;
  }

  srv_.Enqueue({.status = 302, .headers = {{"Location", "/loop"}}});
  // The 302 to "/loop" then answers every request, so only the client's redirect limit ends the
  // fetch.
  srv_.SetRepeatLast(true);
  r = Fetch({{"url", srv_.URL() + "/loop"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("stopped after 10 redirects"));
}

TEST(CheckFetchHostTest, LinkLocalAndMetadataAreRefusedPrivateAndLoopbackAreNot) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
    bool refused;
  };
  const Case cases[] = {
      {"169.254.169.254", {"169.254.169.254"}, true},
      {"2852039166", {"169.254.169.254"}, true},  // the same address as one number
      {"evil.example", {"93.184.216.34", "169.254.0.1"}, true},  // any of them
      {"fe80::1", {"fe80::1"}, true},
      {"febf::1", {"febf::1"}, true},
      {"mapped", {"::ffff:169.254.169.254"}, true},
      {"nat64", {"64:ff9b::a9fe:a9fe"}, true},
      {"aws6", {"fd00:ec2::254"}, true},
      {"alibaba", {"100.100.100.200"}, true},
      {"metadata.google.internal", {}, true},
      {"METADATA.Google.Internal.", {}, true},
      {"metadata", {}, true},
      {"instance-data.ec2.internal", {"10.0.0.1"}, true},
      // The developer's own servers.
      {"localhost", {"127.0.0.1", "::1"}, false},
      {"dev.internal", {"10.1.2.3", "192.168.1.10", "172.16.0.5"}, false},
      {"fec0::1", {"fec0::1"}, false},
      {"fd00::1", {"fd00::1"}, false},
      {"169.255.0.1", {"169.255.0.1"}, false},
      {"unresolved.example", {}, false},
      {"metadata.example.com", {"93.184.216.34"}, false},
      // Names that spell the address out, for services that answer with it
      // (a proxy resolves them where no look-up of ours can).
      {"169.254.169.254.nip.io", {}, true},
      {"app.169.254.169.254.nip.io", {}, true},
      {"169-254-169-254.sslip.io", {}, true},
      {"app-169-254-169-254.sslip.io", {}, true},
      {"a9fea9fe.nip.io", {}, true},
      {"app-a9fea9fe.nip.io", {}, true},
      {"2852039166.nip.io", {}, true},
      {"0xa9fea9fe.sslip.io", {}, true},
      {"0251.0376.0251.0376.nip.io", {}, true},
      {"169.254.43518.nip.io", {}, true},
      {"fe80--1.sslip.io", {}, true},
      {"fd00-ec2--254.sslip.io", {}, true},
      {"100-100-100-200.sslip.io", {}, true},
      {"10.0.0.1.nip.io", {}, false},
      {"v1.2.3.example.com", {}, false},
      {"deadbeef.example.com", {}, false},
      {"cafe-1.example.com", {}, false},
  };
  for (const Case& c : cases) {
    Status st = checkFetchHost(c.host, c.addresses);
    // A non-ok Status converts to false, so !st is true exactly when the host is refused.
    EXPECT_EQ(!st, c.refused) << c.host;
    if (!st) {
      // The message quotes the host as given, before lowering and dot removal, so the mixed-case
      // name with its final dot still matches.
      EXPECT_THAT(st.error().What(), HasSubstr("refused: " + c.host)) << c.host;
    }
  }
}

// A proxy that would fetch anything for us: the refusal comes before any
// request reaches it, also for a redirect it answers with.
TEST_F(WebFetchTest, MetadataAddressesAreRefusedWithoutAConnection) {
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(srv_.Port());
  // Clearing both spellings of no_proxy leaves no host exempt, so every request that got past the
  // check would reach the scripted server.
  testing::ScopedEnv proxy("http_proxy", proxyURL.c_str());
  testing::ScopedEnv no_proxy("no_proxy", nullptr);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  for (const char* url : {
           "http://169.254.169.254/latest/meta-data/iam/security-credentials/",
           "http://2852039166/latest/meta-data/",
           "http://0xa9fea9fe/latest/meta-data/",
           "http://169.254.169.254./latest/",
           "http://[fe80::a9fe:a9fe]/",
           "http://[::ffff:169.254.169.254]/",
           "http://metadata.google.internal/computeMetadata/v1/",
           "http://169.254.169.254.nip.io/latest/meta-data/",
           "http://169-254-169-254.sslip.io/latest/meta-data/",
           "http://a9fea9fe.nip.io/latest/meta-data/",
           "http://2852039166.nip.io/latest/meta-data/",
           "http://0xa9fea9fe.nip.io/latest/meta-data/",
           "http://fe80--a9fe-a9fe.sslip.io/",
       }) {
    ToolResult r = Fetch({{"url", url}});
    EXPECT_TRUE(r.IsError) << url;
    EXPECT_THAT(r.Output, StartsWith("Error fetching URL: ")) << url;
    EXPECT_THAT(r.Output, HasSubstr("refused: ")) << url;
  }
  // Zero requests shows that every URL above, including names only a resolver could expand, was
  // refused before anything was sent.
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // A name only the proxy knows goes through it; its redirect to the
  // metadata address is not followed.
  srv_.Enqueue(
      {.status = 302, .headers = {{"Location", "http://169.254.169.254/latest/meta-data/"}}});
  // The .invalid name resolves to no address, so the check passes and the request reaches the
  // proxy. The 302 it returns is checked again, and the refusal names the redirect's host.
  ToolResult r = Fetch({{"url", "http://app.invalid/start"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("refused: 169.254.169.254"));
  // Only the first request was sent; the redirect target never got one.
  ASSERT_EQ(srv_.RequestCount(), 1u);
  srv_.EnqueueBody("fine", "text/plain");
  r = Fetch({{"url", "http://app.invalid/ok"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(r.Output, HasSubstr("\n\nfine"));
}

TEST_F(WebFetchTest, ARedirectToTheMetadataAddressIsRefused) {
  srv_.Enqueue({.status = 302, .headers = {{"Location", "http://169.254.169.254/latest/"}}});
  ToolResult r = Fetch({{"url", srv_.URL() + "/start"}});
  EXPECT_TRUE(r.IsError);
  // With no proxy, the host is a literal address, so the host and its resolved address in the
  // message are the same text.
  EXPECT_THAT(r.Output, HasSubstr("refused: 169.254.169.254 is 169.254.169.254, a link-local"));
  EXPECT_EQ(srv_.RequestCount(), 1u);
}

TEST_F(WebFetchTest, SizeLimits) {
  // Content is cut at 100 KiB; exactly 100 KiB is not.
  srv_.EnqueueBody(std::string(102400, 'a'), "text/plain");
  ToolResult r = Fetch({{"url", srv_.URL()}});
  // 102400 equals kMaxContent, and only a larger size is cut, so no marker is added.
  EXPECT_THAT(r.Output, ::testing::EndsWith("\n\n" + std::string(102400, 'a')));

  srv_.EnqueueBody(std::string(102401, 'a'), "text/plain");
  r = Fetch({{"url", srv_.URL()}});
  // Size reports the whole body, 102401, while the content keeps 102400 bytes plus the marker.
  EXPECT_THAT(r.Output, HasSubstr("Size: 102401 bytes\n"));
  EXPECT_THAT(r.Output, ::testing::EndsWith("\n\n" + std::string(102400, 'a') +
                                            "\n\n... (content truncated at 100KB)"));

  // Beyond 5 MiB the body is not read.
  srv_.Enqueue({.status = 200,
                .headers = {{"Content-Type", "text/plain"}},
                .body_chunks = {std::string(3 << 20, 'b'), std::string(3 << 20, 'c')}});
  // The first 3 MiB chunk fits whole. Of the second, only 5242880 minus 3145728, which is 2097152
  // bytes, is appended before on_data answers false, and stopping that way is still a success.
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
  // Cancelling from another thread after 100 ms ends a response that would otherwise hang until
  // the 30 s timeout.
  std::thread t([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ToolResult r = Fetch({{"url", srv_.URL() + "/slow"}}, ctx);
  // Joining before the checks keeps cancel alive for the thread's whole run.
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
  // The status line arrived, so got_response is true, and the cut-short body is reported as a read
  // error rather than a fetch error.
  ToolResult r = Fetch({{"url", srv_.URL()}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Error reading response: "));
}

}  // namespace
}  // namespace nimbo::tool
