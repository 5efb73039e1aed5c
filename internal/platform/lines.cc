/*
 * Splits a byte stream into lines. Feed scans each chunk for "\n", joining a tail held in pending_
 * with the first line of the next chunk, and passes each line to Emit, which drops one "\r",
 * checks the length limit and calls the handler. Stop records the first error and clears the tail,
 * so later Feed and Finish calls return that error. Finish must follow the last Feed to hand out
 * an unterminated tail. SplitLines runs one splitter over a whole text, and SSEData reads a
 * "data:" field.
 */
#include "internal/platform/lines.h"

#include <cstring>

namespace nimbo::platform {
namespace {

Error TooLong() { return Error("bufio.Scanner: token too long"); }

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Status LineSplitter::Stop(Error err) {
  failed_ = true;
  err_ = std::move(err);
  pending_.clear();
  return Fail(err_);
}

Status LineSplitter::Emit(std::string_view line) {
  line = DropCR(line);
  // The limit is checked after the "\r" is dropped, so a 16-byte line ending "\r\n" still fits a
  // limit of 16.
  if (line.size() > max_) return Stop(TooLong());
  if (auto st = handler_(line); !st) return Stop(st.error());
  return Ok();
}

Status LineSplitter::Feed(std::string_view chunk) {
  if (failed_) return Fail(err_);
  const char* data = chunk.data();
  const size_t n = chunk.size();
  size_t start = 0;
  if (!pending_.empty()) {
    const void* nl = n > 0 ? std::memchr(data, '\n', n) : nullptr;
    if (nl == nullptr) {
      pending_.append(chunk);
      // One byte of slack: a "\r" that the next chunk's "\n" would drop.
      if (pending_.size() > max_ + 1) return Stop(TooLong());
      return Ok();
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data);
    pending_.append(data, end);
    // The moved-from tail is cleared so the next Feed starts with an empty, known buffer.
    std::string line = std::move(pending_);
    pending_.clear();
    if (auto st = Emit(line); !st) return st;
    start = end + 1;
  }
  while (start < n) {
    const void* nl = std::memchr(data + start, '\n', n - start);
    if (nl == nullptr) break;
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data);
    if (auto st = Emit(std::string_view(data + start, end - start)); !st) return st;
    start = end + 1;
  }
  if (start < n) {
    // A tail already over max_ + 1 can never become a valid line, so it is refused now rather than
    // stored: with max_ 16, a 17-byte tail may still be 16 bytes plus "\r", but 18 bytes cannot.
    if (n - start > max_ + 1) return Stop(TooLong());
    pending_.assign(data + start, n - start);
  }
  return Ok();
}

Status LineSplitter::Finish() {
  if (failed_) return Fail(err_);
  if (pending_.empty()) return Ok();
  std::string line = std::move(pending_);
  pending_.clear();
  return Emit(line);
}

Result<std::vector<std::string>> SplitLines(std::string_view text, size_t max_line) {
  std::vector<std::string> out;
  LineSplitter splitter(
      [&out](std::string_view line) -> Status {
        out.emplace_back(line);
        return Ok();
      },
      max_line);
  if (auto st = splitter.Feed(text); !st) return Fail(st.error());
  if (auto st = splitter.Finish(); !st) return Fail(st.error());
  return out;
}

bool SSEData(std::string_view line, std::string_view& value) {
  if (!line.starts_with("data:")) return false;
  // Five is the length of "data:".
  line.remove_prefix(5);
  if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  value = line;
  return true;
}

}  // namespace nimbo::platform
