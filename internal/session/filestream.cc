// Walking a session file in the form we write (fileform.h). That form puts
// every message of the list on lines of its own, so the messages are found
// without reading them; each is then checked for what it is: decoded,
// written again, compared.
#include "internal/session/filestream.h"

#include <cstring>

#include <atomic>
#include <string>
#include <vector>

#include "internal/platform/parallel.h"
#include "internal/session/codec.h"
#include "internal/session/fileform.h"

namespace nimbo::session {
namespace {

using form::kIdPrefix;
constexpr std::string_view kOpen = form::kMessageOpen;
constexpr std::string_view kClose = form::kMessageClose;
constexpr std::string_view kEnd = form::kListClose;
// The message list's member with the comma before it.
constexpr size_t kMessagesKeySize = 1 + form::kListKey.size();
// Read at a time, and checked at a time.
constexpr size_t kBlock = 4 << 20;
// The members before the messages, and those after: a title or a revert
// marker that takes more is read whole by the caller.
constexpr size_t kMaxHead = 16 << 20;
constexpr size_t kMaxTail = 16 << 20;

// The file through a window: `data()` from `at` on, read a block at a time.
class Window {
 public:
  explicit Window(const platform::RegularFile& f, size_t block = kBlock) : f_(f), block_(block) {}
  // Reads blocks of `block` from now on.
  void grow(size_t block) { block_ = block; }

  std::string_view view() const { return std::string_view(buf_).substr(at_); }
  // Lets go of the first n bytes of view().
  void drop(size_t n) { at_ += n; }
  bool eof() const { return eof_; }
  // Reads the next block behind what view() holds; false at the end.
  Result<bool> more() {
    if (eof_) return false;
    if (at_ > 0) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    const size_t had = buf_.size();
    buf_.resize(had + block_);
    auto n = f_.ReadAt(offset_, buf_.data() + had, block_);
    if (!n) return Fail(n.error());
    buf_.resize(had + *n);
    offset_ += static_cast<int64_t>(*n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

 private:
  const platform::RegularFile& f_;
  std::string buf_;
  size_t at_ = 0;
  size_t block_;
  int64_t offset_ = 0;
  bool eof_ = false;
};

// Where the comma before the message list's member lies in `v`; npos when
// it is not there (yet). What precedes it is checked by the caller, the
// comma with it.
size_t findListKey(std::string_view v) {
  const size_t at = v.find(form::kListKey);
  return at == std::string_view::npos || at == 0 ? std::string_view::npos : at - 1;
}

// The members before the messages as a session of their own: `head` is the
// file up to (not with) the comma before "messages".
bool decodeHead(std::string_view head, Session& out) {
  std::string doc(head);
  doc.append(form::kSessionClose);
  return DecodeFast(doc, out);
}

// Reads and writes again each message of `texts`, on several threads: true
// when each reads back to its own bytes.
bool checkMessages(const std::vector<std::string_view>& texts) {
  std::atomic<bool> good{true};
  const platform::Parallelism p{.perThread = 64};
  std::vector<std::string> agains(platform::ParallelWorkers(texts.size(), p));  // one per worker
  platform::ParallelFor(texts.size(), p, [&](size_t i, size_t worker) {
    if (!good.load(std::memory_order_relaxed)) return;
    std::string& again = agains[worker];
    Message m;
    if (!DecodeFileMessage(texts[i], m) || !EncodeFileMessage(m, again) || again != texts[i]) {
      good.store(false, std::memory_order_relaxed);
    }
  });
  return good.load();
}

}  // namespace

Result<Walked> WalkSessionFile(const platform::RegularFile& f, const FileWalk& walk) {
  Walked out;
  if (f.Info().st_size < kWalkFrom) return out;
  Window w(f);
  // The members before the messages.
  size_t keyAt = std::string_view::npos;
  for (;;) {
    auto more = w.more();
    if (!more) return Fail(more.error());
    if (!w.view().starts_with(kIdPrefix.substr(0, std::min(kIdPrefix.size(), w.view().size())))) {
      return out;
    }
    keyAt = findListKey(w.view());
    if (keyAt != std::string_view::npos) break;
    if (!*more || w.view().size() > kMaxHead) return out;
  }
  if (!w.view().starts_with(kIdPrefix)) return out;
  const std::string head(w.view().substr(0, keyAt + kMessagesKeySize));
  Session first;
  if (!decodeHead(std::string_view(head).substr(0, keyAt), first)) return out;
  if (walk.head) {
    if (auto st = walk.head(first); !st) return Fail(st.error());
  }
  if (walk.bytes) {
    if (auto st = walk.bytes(FileRegion::kHead, head); !st) return Fail(st.error());
  }
  w.drop(head.size());
  int64_t length = static_cast<int64_t>(head.size());  // of what was checked

  // The messages, a batch at a time: `v` starts at the "\n    {" of the
  // next one.
  std::vector<std::string_view> batch;
  size_t count = 0;
  bool ended = false;
  while (!ended) {
    std::string_view v = w.view();
    batch.clear();
    size_t at = 0;  // past the last message of the batch and its comma
    for (;;) {
      if (v.size() - at < kOpen.size() + 1) break;
      if (v.substr(at, kOpen.size()) != kOpen) return out;
      const size_t close = v.find(kClose, at + kOpen.size());
      if (close == std::string_view::npos) break;
      const size_t end = close + kClose.size();
      if (end >= v.size()) break;  // what follows it not read yet
      // The message itself, from its opening brace.
      const size_t from = at + kOpen.size() - 1;
      if (v[end] == ',') {
        batch.push_back(v.substr(from, end - from));
        at = end + 1;
      } else {
        if (v.size() - end < kEnd.size()) break;
        if (!v.substr(end).starts_with(kEnd)) return out;
        batch.push_back(v.substr(from, end - from));
        at = end;
        ended = true;
        break;
      }
      if (at >= kBlock) break;
    }
    if (batch.empty()) {
      // One message larger than what is held: read on.
      auto more = w.more();
      if (!more) return Fail(more.error());
      if (!*more) return out;
      continue;
    }
    if (!checkMessages(batch)) return out;
    count += batch.size();
    length += static_cast<int64_t>(at);
    if (walk.bytes) {
      if (auto st = walk.bytes(FileRegion::kMessages, v.substr(0, at)); !st) {
        return Fail(st.error());
      }
    }
    w.drop(at);
    if (!ended && w.view().size() < kBlock) {
      auto more = w.more();
      if (!more) return Fail(more.error());
    }
  }

  // The rest, whole: the closing bracket and the members after the list.
  while (!w.eof()) {
    if (w.view().size() > kMaxTail) return out;
    auto more = w.more();
    if (!more) return Fail(more.error());
  }
  // White space after the session (export's final newline) is no part of
  // it, as for every decoder.
  const std::string tail(form::TrimTrailingSpace(w.view()));
  // The members around the messages, read and written again together, as
  // ParseSession and MarshalSession would with the list empty: each member
  // once, of its kind, in our form.
  std::string around = head;
  around.append("]");
  around.append(std::string_view(tail).substr(kEnd.size()));
  Session s;
  if (!DecodeFast(around, s)) return out;
  auto again = MarshalSession(s);
  if (!again || *again != around) return out;
  if (walk.bytes) {
    if (auto st = walk.bytes(FileRegion::kTail, tail); !st) return Fail(st.error());
  }
  out.checked = true;
  out.head = std::move(s);
  out.messages = count;
  out.length = length + static_cast<int64_t>(tail.size());
  return out;
}

std::optional<SessionInfo> ReadSessionHead(const platform::RegularFile& f,
                                           std::optional<size_t> count) {
  // The head in small reads: most of a large file is never looked at.
  Window w(f, 64 << 10);
  size_t keyAt = std::string_view::npos;
  for (;;) {
    auto more = w.more();
    if (!more) return std::nullopt;
    keyAt = findListKey(w.view());
    if (keyAt != std::string_view::npos) break;
    if (!*more || w.view().size() > kMaxHead) return std::nullopt;
  }
  if (!w.view().starts_with(kIdPrefix)) return std::nullopt;
  Session head;
  if (!decodeHead(w.view().substr(0, keyAt), head)) return std::nullopt;
  // Only a start as the store writes it, every member there: one missing
  // (or written otherwise) may come after the list, where decoding the
  // whole file finds it.
  head.NullMessages = false;
  const size_t listAt = keyAt + kMessagesKeySize;
  auto again = MarshalSession(head);
  if (!again || std::string_view(*again).substr(0, listAt) != w.view().substr(0, listAt)) {
    return std::nullopt;
  }
  SessionInfo info{
      .ID = head.ID, .Title = head.Title, .Agent = head.Agent, .UpdatedAt = head.UpdatedAt};
  if (count) {
    info.MessageCount = *count;
    return info;
  }
  w.grow(kBlock);
  // Each message opens with a line of its own: counted through the window,
  // the pattern's length less one kept across each step.
  constexpr std::string_view kLine = form::kMessageOpenLine;
  w.drop(keyAt + kMessagesKeySize);
  for (;;) {
    std::string_view v = w.view();
    size_t from = 0;
    for (;;) {
      const void* hit = ::memmem(v.data() + from, v.size() - from, kLine.data(), kLine.size());
      if (hit == nullptr) break;
      ++info.MessageCount;
      from = static_cast<size_t>(static_cast<const char*>(hit) - v.data()) + kLine.size() - 1;
    }
    const size_t keep = std::min(v.size() - std::min(from, v.size()), kLine.size() - 1);
    w.drop(v.size() - keep);
    auto more = w.more();
    if (!more) return std::nullopt;
    if (!*more) break;
  }
  return info;
}

}  // namespace nimbo::session
