// The WebSearch tool: a web search on the back end the call names
// ("duckduckgo" by default, "brave", "google", "bing"), answered as one
// Markdown report. There is no automatic choice and no fallback between back
// ends. The keyed back ends read their keys from the environment on every
// call; no key ever appears in an answer. DuckDuckGo's HTML page is fetched
// but not parsed: it gives placeholder hits only.
//
// The services' base URLs are options so that tests can stand in for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

struct WebSearchOptions {
  std::string duckduckgo_url = "https://html.duckduckgo.com";
  std::string brave_url = "https://api.search.brave.com";
  std::string google_url = "https://www.googleapis.com";
  std::string bing_url = "https://api.bing.microsoft.com";
  // Per request; a silent service must not hold the turn.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct SearchResult {
  std::string Title{};
  std::string URL{};
  std::string Snippet{};
};

ToolDef WebSearchTool();
ToolDef WebSearchTool(WebSearchOptions opts);

// One back end each; `count` is the number of hits asked for.
Result<std::vector<SearchResult>> searchDuckDuckGo(const Context& ctx, const WebSearchOptions& opts,
                                                   const std::string& query, int64_t count);
Result<std::vector<SearchResult>> searchBrave(const Context& ctx, const WebSearchOptions& opts,
                                              const std::string& query, int64_t count);
Result<std::vector<SearchResult>> searchGoogle(const Context& ctx, const WebSearchOptions& opts,
                                               const std::string& query, int64_t count);
Result<std::vector<SearchResult>> searchBing(const Context& ctx, const WebSearchOptions& opts,
                                             const std::string& query, int64_t count);

// DuckDuckGo's placeholder hits: one per line holding both "http" and
// "href", at most `count`; a single fallback hit when there is none.
std::vector<SearchResult> parseSimpleHTML(std::string_view page, int64_t count);

// "# Search Results for: <query>", the provider and hit count, then one
// numbered section per hit.
std::string formatSearchResults(const std::vector<SearchResult>& results, std::string_view query,
                                std::string_view provider);

}  // namespace nimbo::tool
