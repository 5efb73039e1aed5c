#include "internal/server/framing.h"

#include "internal/platform/strings.h"
#include "internal/server/exchange.h"

namespace nimbo::server {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "METHOD SP target SP HTTP/1.x": the library is lenient about the line
// (a leading blank, say), and what it then takes for the method decides
// whether it reads a body.
bool wellFormedRequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  for (char c : line.substr(0, sp1)) {
    if (!isTokenChar(c)) return false;
  }
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == sp1 + 1 || sp2 == std::string_view::npos) return false;
  for (char c : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  const std::string_view version = line.substr(sp2 + 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

}  // namespace

FramingFault CheckFraming(std::string_view head) {
  int hosts = 0;
  int lengths = 0;
  int encodings = 0;
  bool first = true;
  bool ended = false;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.size() > kMaxHeaderLineBytes) return {431, "Request header fields too large"};
    if (nl == std::string_view::npos) return {400, "Header line without CR LF"};
    // Every line ends in CR LF. The library also ends a line at a bare LF,
    // so a header behind one would reach it unchecked: this loop would take
    // the bare LF for the end of the block and stop.
    if (line.empty() || line.back() != '\r') return {400, "Header line without CR LF"};
    line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return {400, "Header line without CR LF"};
    if (first) {
      first = false;
      if (!wellFormedRequestLine(line)) return {400, "Malformed request line"};
      continue;
    }
    if (line.empty()) {
      ended = true;
      break;
    }
    // A continuation line would extend the previous header in one reader
    // and start a new one in another.
    if (line.front() == ' ' || line.front() == '\t')
      return {400, "Folded header lines not allowed"};
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos) {
      return {400, "Malformed header line"};
    }
    const std::string_view value = platform::TrimASCIISpace(line.substr(colon + 1));
    if (platform::EqualFoldASCII(name, "Host")) {
      if (++hosts > 1) return {400, "Duplicate Host header"};
    } else if (platform::EqualFoldASCII(name, "Content-Length")) {
      if (++lengths > 1) return {400, "Duplicate Content-Length header"};
      if (!allDigits(value)) return {400, "Invalid Content-Length"};
    } else if (platform::EqualFoldASCII(name, "Transfer-Encoding")) {
      if (++encodings > 1) return {400, "Duplicate Transfer-Encoding header"};
    }
  }
  if (!ended) return {400, "Header line without CR LF"};
  if (lengths > 0 && encodings > 0) {
    return {400, "Content-Length and Transfer-Encoding together not allowed"};
  }
  return {};
}

}  // namespace nimbo::server
