/*
 * Runs the WebSearch tool: ExecuteWebSearch reads query, provider and max_results from the call's
 * input, sends the query to one back-end function, and turns the hits into a Markdown report with
 * formatSearchResults, or into an error result. Brave, Google and Bing each build their own URL
 * and headers, then share Keyed, which fetches through Get with the options' timeout, treats any
 * status but 200 as failure with the body quoted, and passes the body to ParseReply with a
 * per-service JSON path and field mapper. DuckDuckGo fetches its HTML page and returns
 * placeholders from parseSimpleHTML. The chosen provider's environment key is redacted from the
 * returned text, whether error or report.
 */
#include "internal/tool/websearch.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

// Used when max_results is absent or not read as an integer; the Google test passes the string "7"
// and the request carries num=10.
constexpr int64_t kDefaultCount = 10;

// An unset variable and one set to the empty string both come back empty, so the key checks treat
// them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A service could echo a key in an error body; the model never sees one.
std::string Redact(std::string text, const std::string& secret) {
  // With no key there is nothing to hide, and ReplaceAll is never handed an empty pattern.
  if (secret.empty()) return text;
  return platform::ReplaceAll(text, secret, "[REDACTED]");
}

// A new client is built for each request so that opts.timeout bounds every fetch; transport
// failures, including a timeout, come back as an error Result rather than a status code.
Result<platform::HttpResponse> Get(const Context& ctx, const WebSearchOptions& opts,
                                   std::string url, platform::Headers headers) {
  platform::HttpClient client(platform::HttpClientOptions{.timeout = opts.timeout});
  return client.Do(
      ctx, platform::HttpRequest{
               .method = "GET", .url = std::move(url), .headers = std::move(headers), .body = {}});
}

using FieldsFn = std::function<void(platform::JsonReader&, SearchResult&)>;

// The reply's hits at `outer`.`inner` (or at `inner` of the top level when
// `outer` is empty).
Result<std::vector<SearchResult>> ParseReply(const std::string& body, std::string_view outer,
                                             std::string_view inner, std::string_view record,
                                             const FieldsFn& fields) {
  // Text that is not JSON fails here, before any field is read.
  auto root = platform::ParseJSON(body);
  if (!root) return Fail(root.error());
  std::vector<SearchResult> hits;
  // Reads the array at `inner` inside obj and decodes each element into a SearchResult; `hits` is
  // assigned only when the whole list decodes.
  const auto read_list = [&](const Json& obj, std::string_view name) -> Status {
    platform::JsonReader r(obj, name);
    Json list;
    r.Raw(inner, list);
    if (!r.ok()) return r.Status();
    // A record whose field has the wrong type, such as a numeric title, fails the whole reply
    // rather than being skipped.
    auto decoded = DecodeRecordList<SearchResult>(&list, record, fields);
    if (!decoded) return Fail(decoded.error());
    hits = std::move(*decoded);
    return Ok();
  };
  // Google's hits sit at the top level under "items", so no outer object is entered.
  if (outer.empty()) {
    if (auto st = read_list(*root, "searchResponse"); !st) return Fail(st.error());
    return hits;
  }
  // When the reply has no `outer` object at all, the callback does not run and the result is zero
  // hits with no error, as the "{}" test shows; an `outer` that is not an object, or a root that
  // is an array, makes the reader fail.
  platform::JsonReader r(*root, "searchResponse");
  r.Object(outer, [&](const Json& v) { return read_list(v, outer); });
  if (!r.ok()) return Fail(r.Status().error());
  return hits;
}

// The shared request-and-decode path of the three keyed services. A non-200 reply fails with the
// service, status and raw body, e.g. Bing answering 401 "denied" gives "bing search failed (401):
// denied"; that body may echo the key and is redacted later by ExecuteWebSearch.
Result<std::vector<SearchResult>> Keyed(const Context& ctx, const WebSearchOptions& opts,
                                        std::string_view service, std::string url,
                                        platform::Headers headers, std::string_view outer,
                                        std::string_view inner, std::string_view record,
                                        const FieldsFn& fields) {
  auto resp = Get(ctx, opts, std::move(url), std::move(headers));
  if (!resp) return Fail(resp.error());
  // Only 200 counts as success; any other status, even another 2xx, is reported with its body.
  if (resp->status_code != 200) {
    return Failf("{} search failed ({}): {}", service, resp->status_code, resp->body);
  }
  return ParseReply(resp->body, outer, inner, record, fields);
}

// Every path ends in ErrorResult or TextResult, so bad input and service failures reach the model
// as error text, never as an error value from Execute.
Result<ToolResult> ExecuteWebSearch(const WebSearchOptions& opts, const Context& ctx,
                                    const Json& input) {
  // A query that is missing, empty or not a string (the tests pass 3) is all treated as absent.
  std::string query = InputString(input, "query").value_or("");
  if (query.empty()) return ErrorResult("query parameter is required");
  // Lowercased so "Brave" selects brave; a provider that is not a string, such as 42, falls back
  // to duckduckgo, while an empty string is an unknown provider.
  std::string provider = platform::ToLower(InputString(input, "provider").value_or("duckduckgo"));
  // Nothing comes of asking for fewer than none.
  int64_t count = std::max<int64_t>(InputInt(input, "max_results").value_or(kDefaultCount), 0);

  Result<std::vector<SearchResult>> results;
  // Stays empty for DuckDuckGo, which uses no key, so Redact then leaves the text unchanged.
  std::string secret;
  if (provider == "bing") {
    secret = Env("BING_API_KEY");
    results = searchBing(ctx, opts, query, count);
  } else if (provider == "brave") {
    secret = Env("BRAVE_API_KEY");
    results = searchBrave(ctx, opts, query, count);
  } else if (provider == "google") {
    secret = Env("GOOGLE_API_KEY");
    results = searchGoogle(ctx, opts, query, count);
  } else if (provider == "duckduckgo") {
    results = searchDuckDuckGo(ctx, opts, query, count);
  } else {
    return ErrorResult("unknown search provider: " + provider);
  }
  // A service's error body may quote the key, e.g. "bad key very-secret-key" becomes "bad key
  // [REDACTED]".
  if (!results) return ErrorResult(Redact("search error: " + results.error().What(), secret));
  // The report is redacted too, since its titles and snippets come straight from the service.
  return TextResult(Redact(formatSearchResults(*results, query, provider), secret));
}

}  // namespace

// Needs no key and sends a fixed User-Agent; count only caps the placeholders, it is not sent to
// the service. Unlike Keyed, a non-200 reply is reported by status alone, without the body.
Result<std::vector<SearchResult>> searchDuckDuckGo(const Context& ctx, const WebSearchOptions& opts,
                                                   const std::string& query, int64_t count) {
  auto resp = Get(ctx, opts, opts.duckduckgo_url + "/html/?q=" + platform::QueryEscape(query),
                  {{"User-Agent", "nimbo/1.0"}});
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Failf("search failed with status: {}", resp->status_code);
  return parseSimpleHTML(resp->body, count);
}

// The key is checked before any request, so a missing key costs no network call. The key travels
// in the X-Subscription-Token header; hits are read from web.results, with description as the
// snippet and other fields such as "age" ignored.
Result<std::vector<SearchResult>> searchBrave(const Context& ctx, const WebSearchOptions& opts,
                                              const std::string& query, int64_t count) {
  const std::string key = Env("BRAVE_API_KEY");
  if (key.empty()) return Fail("BRAVE_API_KEY environment variable not set");
  std::string url = fmt::format("{}/res/v1/web/search?q={}&count={}", opts.brave_url,
                                platform::QueryEscape(query), count);
  return Keyed(ctx, opts, "brave", std::move(url),
               {{"X-Subscription-Token", key}, {"Accept", "application/json"}}, "web", "results",
               "braveResult", [](platform::JsonReader& r, SearchResult& s) {
                 r.Str("title", s.Title);
                 r.Str("url", s.URL);
                 r.Str("description", s.Snippet);
               });
}

// Both the key and the engine id must be set; unlike Brave and Bing, the key goes into the query
// string rather than a header.
Result<std::vector<SearchResult>> searchGoogle(const Context& ctx, const WebSearchOptions& opts,
                                               const std::string& query, int64_t count) {
  const std::string key = Env("GOOGLE_API_KEY");
  const std::string cx = Env("GOOGLE_SEARCH_ENGINE_ID");
  if (key.empty() || cx.empty()) return Fail("GOOGLE_API_KEY and GOOGLE_SEARCH_ENGINE_ID required");
  // Encoded like the query, so that neither can add parameters of its own.
  std::string url = fmt::format("{}/customsearch/v1?key={}&cx={}&q={}&num={}", opts.google_url,
                                platform::QueryEscape(key), platform::QueryEscape(cx),
                                platform::QueryEscape(query), count);
  auto hits = Keyed(ctx, opts, "google", std::move(url), {}, "", "items", "googleResult",
                    [](platform::JsonReader& r, SearchResult& s) {
                      r.Str("title", s.Title);
                      r.Str("link", s.URL);
                      r.Str("snippet", s.Snippet);
                    });
  // The key travels in the address, which error texts may quote.
  if (!hits) {
    // The escaped form is redacted as well as the raw one, because a transport error quotes the
    // URL, where a key such as "g&key=x" appears as "g%26key%3Dx" and would not match the raw
    // text.
    return Fail(Redact(Redact(hits.error().What(), platform::QueryEscape(key)), key));
  }
  return hits;
}

// The key goes in the Ocp-Apim-Subscription-Key header; hits are read from webPages.value, with
// "name" as the title.
Result<std::vector<SearchResult>> searchBing(const Context& ctx, const WebSearchOptions& opts,
                                             const std::string& query, int64_t count) {
  const std::string key = Env("BING_API_KEY");
  if (key.empty()) return Fail("BING_API_KEY environment variable not set");
  std::string url = fmt::format("{}/v7.0/search?q={}&count={}", opts.bing_url,
                                platform::QueryEscape(query), count);
  return Keyed(ctx, opts, "bing", std::move(url), {{"Ocp-Apim-Subscription-Key", key}}, "webPages",
               "value", "bingResult", [](platform::JsonReader& r, SearchResult& s) {
                 r.Str("name", s.Title);
                 r.Str("url", s.URL);
                 r.Str("snippet", s.Snippet);
               });
}

// The size check comes before the match, so count 0 or below yields no hits and falls through to
// the single fallback. The hits are all the same fixed placeholder; nothing from the matching line
// is kept. Example: a page with two matching lines gives 2 hits at count 10 and 1 at count 1.
std::vector<SearchResult> parseSimpleHTML(std::string_view page, int64_t count) {
  std::vector<SearchResult> results;
  for (const std::string& line : platform::Split(page, "\n")) {
    if (static_cast<int64_t>(results.size()) >= count) break;
    if (platform::Contains(line, "http") && platform::Contains(line, "href")) {
      results.push_back({.Title = "Search result (HTML parsing limited)",
                         .URL = "https://example.com",
                         .Snippet = "Use a provider with API support for better results"});
    }
  }
  if (!results.empty()) return results;
  // The fallback is the same fixed hit whatever the query was.
  return {{.Title = "DuckDuckGo search",
           .URL = "https://duckduckgo.com/?q=query",
           .Snippet = "DuckDuckGo HTML parsing is limited. Consider using Brave, Google, or Bing "
                      "with API keys."}};
}

// Hits are numbered from 1; a hit with an empty snippet gets no Snippet line, and each section
// ends with a blank line. With no hits the report is just the header, ending in "\n\n".
std::string formatSearchResults(const std::vector<SearchResult>& results, std::string_view query,
                                std::string_view provider) {
  std::string out = fmt::format("# Search Results for: {}\nProvider: {} | Results: {}\n\n", query,
                                provider, results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    out += fmt::format("## {}. {}\n**URL:** {}\n", i + 1, r.Title, r.URL);
    if (!r.Snippet.empty()) out += fmt::format("**Snippet:** {}\n", r.Snippet);
    out += '\n';
  }
  return out;
}

ToolDef WebSearchTool() { return WebSearchTool(WebSearchOptions{}); }

// Only query is required. max_results is declared as a number, so a fraction such as 3.9 reaches
// the request as count=3. opts is moved into the Execute lambda, so each tool holds its own copy
// of the base URLs and timeout; the ToolContext is ignored.
ToolDef WebSearchTool(WebSearchOptions opts) {
  Json props = Json::object();
  props["query"] = SchemaProperty("string", "Search query");
  props["provider"] = SchemaProperty(
      "string",
      "Search provider to use (duckduckgo, brave, google, bing). Defaults to duckduckgo.");
  props["provider"]["enum"] = {"duckduckgo", "brave", "google", "bing"};
  props["max_results"] =
      SchemaProperty("number", "Maximum number of results to return (default: 10)");
  return ToolDef{
      .Name = "WebSearch",
      .Description =
          "Search the web using various search providers (DuckDuckGo, Brave, Google, Bing). "
          "Returns search results with titles, URLs, and snippets.",
      .Parameters = ObjectSchema(std::move(props), {"query"}),
      .Execute = [opts = std::move(opts)](
                     const Context& ctx, const ToolContext&,
                     const Json& input) { return ExecuteWebSearch(opts, ctx, input); },
  };
}

}  // namespace nimbo::tool
