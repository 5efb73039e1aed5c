// Line splitting with the usual scanner rules: lines end at "\n", one
// trailing "\r" is dropped, a last unterminated line is kept, a line longer
// than the limit (1 MiB) is an error ("token too long").
//
// LineSplitter is fed a stream in arbitrary pieces (an HTTP body as it
// arrives) and hands out whole lines. Server-sent-event framing differs per
// model service, so each client does its own on top of these lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace nimbo::platform {

inline constexpr size_t kMaxLineBytes = 1024 * 1024;

class LineSplitter {
 public:
  // The handler returns an error to stop; Feed/Finish pass it back. A line
  // lying whole in a chunk is handed out as a view into that chunk (only a
  // line split across chunks is copied); it is valid during the call only.
  using Handler = std::function<Status(std::string_view line)>;
  explicit LineSplitter(Handler h, size_t max_line = kMaxLineBytes)
      : handler_(std::move(h)), max_(max_line) {}

  Status Feed(std::string_view chunk);
  // Hands out a last unterminated line, if any.
  Status Finish();

 private:
  Status Emit(std::string_view line);
  Status Stop(Error err);

  Handler handler_;
  size_t max_;
  std::string pending_;  // an unterminated tail carried to the next Feed
  // After a failure every later call returns the same error.
  bool failed_ = false;
  Error err_;
};

// Whole-text variant with the same rules.
Result<std::vector<std::string>> SplitLines(std::string_view text, size_t max_line = kMaxLineBytes);

// SSE helpers: the value after "data:" with one optional blank dropped
// ("data: x" and "data:x" both give "x"); false when the line is not a data
// line.
bool SSEData(std::string_view line, std::string_view& value);

}  // namespace nimbo::platform
