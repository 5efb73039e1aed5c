#include "internal/tool/webfetch.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;
constexpr size_t kMaxBody = 5 * 1024 * 1024;
constexpr size_t kMaxContent = 100 * 1024;

struct Replacement {
  std::unique_ptr<RE2> re;
  std::string rewrite;  // RE2 rewrite syntax: \1 for the first group
};

// Pages come in any encoding, so the patterns work on bytes: every byte is
// one character, "." matches any of them and nothing is lost on bytes that
// are not UTF-8. The patterns' own letters are all ASCII.
RE2::Options RegexOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

std::unique_ptr<RE2> Compile(const std::string& pattern) {
  return std::make_unique<RE2>(pattern, RegexOptions());
}

// Tag names are matched whole ("\b" after the name), so <pre>, <link>,
// <body> or <img> are not taken for <p>, <li>, <b> or <i>.
const std::vector<Replacement>& Chain() {
  static const platform::NoDestructor<const std::vector<Replacement>> chain([] {
    std::vector<Replacement> c;
    auto add = [&c](const std::string& pattern, std::string rewrite) {
      c.push_back({Compile(pattern), std::move(rewrite)});
    };
    add(R"re((?is)<script[^>]*>.*?</script>)re", "");
    add(R"re((?is)<style[^>]*>.*?</style>)re", "");
    for (int n = 6; n >= 1; --n) {
      add(fmt::format(R"re((?is)<h{0}[^>]*>(.*?)</h{0}>)re", n),
          "\n" + std::string(static_cast<size_t>(n), '#') + " \\1\n");
    }
    add(R"re((?is)<(?:p|div)\b[^>]*>)re", "\n");
    add(R"re((?is)</(?:p|div)>)re", "\n");
    add(R"re((?is)<br\s*/?>)re", "\n");
    add(R"re((?is)<li\b[^>]*>)re", "\n- ");
    add(R"re((?is)<a\b[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re", "\\2 (\\1)");
    add(R"re((?is)<(?:b|strong)\b[^>]*>(.*?)</(?:b|strong)>)re", "**\\1**");
    add(R"re((?is)<(?:i|em)\b[^>]*>(.*?)</(?:i|em)>)re", "*\\1*");
    add(R"re((?is)<code\b[^>]*>(.*?)</code>)re", "`\\1`");
    add(R"re((?is)<pre\b[^>]*>(.*?)</pre>)re", "\n```\n\\1\n```\n");
    add(R"re(<[^>]+>)re", "");
    return c;
  }());
  return *chain;
}

const RE2& BlankRuns() {
  static const platform::NoDestructor<const RE2> re(R"re(\n{3,})re", RegexOptions());
  return *re;
}

bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An IPv4 address, host order, from its text; also the one that an IPv6
// address carries mapped (::ffff:a.b.c.d) or behind the NAT64 prefix
// (64:ff9b::a.b.c.d).
std::optional<uint32_t> IPv4Of(const std::string& text, bool& is_v6, in6_addr& v6) {
  in_addr v4{};
  is_v6 = false;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  is_v6 = true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0 || std::memcmp(v6.s6_addr, kNat64, 12) == 0) {
    return (uint32_t{v6.s6_addr[12]} << 24) | (uint32_t{v6.s6_addr[13]} << 16) |
           (uint32_t{v6.s6_addr[14]} << 8) | uint32_t{v6.s6_addr[15]};
  }
  return std::nullopt;
}

bool RefusedAddress(const std::string& text) {
  bool is_v6 = false;
  in6_addr v6{};
  if (std::optional<uint32_t> v4 = IPv4Of(text, is_v6, v6)) {
    return (*v4 >> 16) == 0xa9fe          // 169.254.0.0/16
           || *v4 == 0x646464c8;          // 100.100.100.200
  }
  if (!is_v6) return false;
  if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80) return true;  // fe80::/10
  static constexpr uint8_t kEc2[16] = {0xfd, 0, 0x0e, 0xc2, 0, 0, 0,    0,
                                       0,    0, 0,    0,    0, 0, 0x02, 0x54};
  return std::memcmp(v6.s6_addr, kEc2, 16) == 0;  // fd00:ec2::254
}

// The addresses a name spells out for services that answer every name with
// the address written in it (169.254.169.254.nip.io, 169-254-169-254.sslip.io,
// a9fea9fe.nip.io, fe80--1.sslip.io): a proxy resolves such a name itself,
// where no look-up of ours can see it. Any run of labels, or of dash-joined
// parts of one label, that reads as an IPv4 address in any of its spellings
// (dotted, fewer parts, decimal, octal, hexadecimal), a label of eight hex
// digits, and a label that reads as IPv6 with its colons written as dashes.
std::vector<std::string> EmbeddedAddresses(std::string_view host) {
  std::vector<std::string> out;
  const auto v4 = [&](const std::string& text) {
    in_addr a{};
    if (text.empty() || ::inet_aton(text.c_str(), &a) == 0) return;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  };
  // Longest runs first, so that the address named is the one written.
  const auto runs = [&](const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      for (size_t n = std::min<size_t>(4, parts.size() - i); n > 0; --n) {
        std::string joined = parts[i];
        for (size_t k = 1; k < n; ++k) joined += "." + parts[i + k];
        v4(joined);
      }
    }
  };
  const auto hex8 = [](std::string_view t) {
    return t.size() == 8 && std::all_of(t.begin(), t.end(), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
  };
  std::string name = platform::ToLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::vector<std::string> labels = platform::Split(name, ".");
  runs(labels);
  for (const std::string& label : labels) {
    const std::vector<std::string> parts = platform::Split(label, "-");
    runs(parts);
    for (const std::string& part : parts) {
      if (hex8(part)) v4("0x" + part);
    }
    in6_addr a6{};
    const std::string v6 = platform::ReplaceAll(label, "-", ":");
    char buf[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET6, v6.c_str(), &a6) == 1 &&
        ::inet_ntop(AF_INET6, &a6, buf, sizeof buf) != nullptr) {
      out.emplace_back(buf);
    }
  }
  return out;
}

Result<ToolResult> ExecuteWebFetch(const Context& ctx, const ToolContext&, const Json& input) {
  std::string url = InputString(input, "url").value_or("");
  if (url.empty()) return ErrorResult("Error: url is required");
  if (!platform::StartsWith(url, "http://") && !platform::StartsWith(url, "https://")) {
    url = "https://" + url;
  }
  // A line break in a URL would end up in the request line.
  if (HasControlCharacter(url)) {
    return ErrorResult("Error creating request: invalid control character in URL");
  }

  platform::HttpRequest req{
      .method = "GET",
      .url = url,
      .headers = {{"User-Agent", "Nimbo/2.0 (AI Coding Agent)"},
                  {"Accept", "text/html,application/json,text/plain,*/*"}},
      .body = {},
  };
  bool got_response = false;
  std::string body;
  platform::BodySink sink{
      .on_response =
          [&](const platform::HttpResponse& r) {
            got_response = true;
            return r.status_code == 200;
          },
      .on_data =
          [&](std::string_view chunk) {
            body.append(chunk.substr(0, kMaxBody - body.size()));
            return body.size() < kMaxBody;
          },
  };
  platform::HttpClient client(
      platform::HttpClientOptions{.timeout = kTimeout, .check_host = checkFetchHost});
  auto resp = client.Do(ctx, req, sink);
  if (!resp) {
    if (got_response) return ErrorResult("Error reading response: " + resp.error().What());
    return ErrorResult("Error fetching URL: " + resp.error().What());
  }
  if (resp->status_code != 200) {
    return ErrorResult(fmt::format("HTTP {}: {}", resp->status_code, resp->status));
  }

  const std::string content_type = platform::HeaderValue(resp->headers, "Content-Type");
  std::string format = InputString(input, "format").value_or("");
  if (format.empty()) format = "text";
  std::string content =
      platform::Contains(content_type, "text/html") && format != "html" ? htmlToText(body) : body;
  if (content.size() > kMaxContent) {
    content.resize(kMaxContent);
    content += "\n\n... (content truncated at 100KB)";
  }
  return TextResult(fmt::format("URL: {}\nContent-Type: {}\nSize: {} bytes\n\n{}", url,
                                content_type, body.size(), content));
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string text(html);
  for (const Replacement& r : Chain()) RE2::GlobalReplace(&text, *r.re, r.rewrite);
  // One after the other, so "&amp;lt;" ends as "<".
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
  };
  for (const auto& [from, to] : kEntities) text = platform::ReplaceAll(text, from, to);
  RE2::GlobalReplace(&text, BlankRuns(), "\n\n");
  return std::string(platform::TrimSpace(text));
}

Status checkFetchHost(std::string_view host, const std::vector<std::string>& addresses) {
  static constexpr std::string_view kMetadataHosts[] = {"metadata.google.internal", "metadata.goog",
                                                        "metadata", "instance-data",
                                                        "instance-data.ec2.internal"};
  std::string name = platform::ToLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (std::string_view m : kMetadataHosts) {
    if (name == m) {
      return Failf(
          "refused: {} is a cloud metadata service, which hands out the machine's "
          "credentials",
          host);
    }
  }
  // A name of its own that is an address in another form ("2852039166",
  // "0xa9fea9fe") is caught by what it resolves to.
  for (const std::string& a : addresses) {
    if (RefusedAddress(a)) {
      return Failf(
          "refused: {} is {}, a link-local address where cloud metadata services hand "
          "out the machine's credentials",
          host, a);
    }
  }
  for (const std::string& a : EmbeddedAddresses(host)) {
    if (RefusedAddress(a)) {
      return Failf(
          "refused: {} names {}, a link-local address where cloud metadata services "
          "hand out the machine's credentials",
          host, a);
    }
  }
  return Ok();
}

ToolDef WebFetchTool() {
  Json props = Json::object();
  props["url"] = SchemaProperty("string", "The URL to fetch");
  props["format"] = SchemaProperty("string", "Output format: 'text' (default), 'markdown', 'html'");
  props["format"]["enum"] = {"text", "markdown", "html"};
  return ToolDef{
      .Name = "webfetch",
      .Description =
          "Fetch a URL and return its content as readable text. HTML pages are converted to "
          "markdown-like format. Supports text, HTML, and JSON content types. Has a 5MB size "
          "limit and 30 second timeout.",
      .Parameters = ObjectSchema(std::move(props), {"url"}),
      .Execute = ExecuteWebFetch,
  };
}

}  // namespace nimbo::tool
