// The server's header check in front of the HTTP library, under random
// requests: no crash, and whenever the check lets a request through, the
// library reads no header the check did not see (every header it hands
// the handler is one of the block's lines, no more often than there) and
// takes the body from right after the checked block, the length the check
// saw (for the methods whose body it reads). Otherwise a proxy and the
// server could read one request as two.
//
// The input is the bytes a client sends on one connection; the block is
// cut from them as the connection loop cuts it.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/strings.h"
#include "internal/server/framing.h"

namespace {

// One connection's bytes, read once; what is written back is dropped.
class BytesStream final : public httplib::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
};

struct Seen {
  bool handled = false;
  httplib::Headers headers;
  std::string body;
};

class Library final : public httplib::Server {
 public:
  Library() {
    auto record = [this](const httplib::Request& req, httplib::Response&) {
      seen.handled = true;
      seen.headers = req.headers;
      seen.body = req.body;
    };
    Get(".*", record);
    Post(".*", record);
    Put(".*", record);
    Delete(".*", record);
    Patch(".*", record);
    Options(".*", record);
  }
  void Read(std::string_view bytes) {
    BytesStream strm(bytes);
    bool closed = false;
    process_request(strm, true, closed, nullptr);
  }
  Seen seen;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo::server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kMaxHeadBytes) return 0;
  const std::string_view head = bytes.substr(0, end + 4);
  if (CheckFraming(head).status != 0) return 0;

  // The header lines of the block up to its first empty line, a line
  // ending at LF with or without CR before it: name (any case) to count.
  std::map<std::string, int> lines;
  std::optional<size_t> length;
  std::string_view rest = head.substr(head.find('\n') + 1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    const std::string name = Lower(line.substr(0, colon));
    ++lines[name];
    if (name == "content-length" && !length) {
      const std::string value(nimbo::platform::TrimASCIISpace(line.substr(colon + 1)));
      if (!value.empty() && value.size() <= 18 &&
          value.find_first_not_of("0123456789") == std::string::npos) {
        length = std::stoull(value);
      }
    }
  }

  Library lib;
  lib.Read(bytes);
  if (!lib.seen.handled) return 0;
  std::map<std::string, int> heard;
  for (const auto& [name, value] : lib.seen.headers) {
    const std::string n = Lower(name);
    // What the library adds of its own.
    if (n == "remote_addr" || n == "remote_port" || n == "local_addr" || n == "local_port")
      continue;
    if (++heard[n] > lines[n]) std::abort();
  }
  // The library reads a body for these methods only; the server skips
  // that of any other itself, by the same length.
  const std::string_view method = head.substr(0, head.find(' '));
  const bool reads = method == "POST" || method == "PUT" || method == "PATCH" ||
                     method == "DELETE" || method == "PRI";
  if (!reads && !lib.seen.body.empty()) std::abort();
  if (reads && length && head.size() + *length <= bytes.size() &&
      lib.seen.body != bytes.substr(head.size(), *length)) {
    std::abort();
  }
  return 0;
}
