// Checks of a request's header block before the library parses it (private
// to the server).
//
// A request whose framing two readers could understand differently is
// refused whole: the library would take the first of two Host headers, and
// a body announced both by Content-Length and by Transfer-Encoding (or by two
// lengths) lets a client smuggle a second request past the checks that ran
// on the first. Every line must end in CR LF and none may be folded, so that
// the block the library reads is line for line the block checked here, and
// the request line must be a method, a target and the version, each once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbo::server {

// The header block, request line included, may not exceed this; the
// library's own limit for one line is 8192 bytes.
inline constexpr size_t kMaxHeadBytes = 16384;
inline constexpr size_t kMaxHeaderLineBytes = 8192;

struct FramingFault {
  int status = 0;  // 0: the framing is sound
  std::string message{};
};

// `head` is the request line and the header lines up to and including the
// empty line.
FramingFault CheckFraming(std::string_view head);

}  // namespace nimbo::server
