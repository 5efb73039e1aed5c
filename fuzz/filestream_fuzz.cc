// The piecewise readers of large session files (filestream.h: the walk that
// export and the import of a user's file take, and the head a listing row is
// made from) under random files, as a hand edit, a torn copy or a hostile
// import gives them. Neither crashes; and each agrees with decoding the
// whole file:
//  - a walk that vouches for a file ("checked") does so only for a file
//    ParseSession reads and MarshalSession writes back byte for byte, with
//    the messages counted and the members around them as decoded; its head
//    callback sees those members before the list, and its pieces, in order,
//    are the file;
//  - a head that gives a row gives the same row whether or not the count is
//    known, and one that agrees with the whole decode (identifier, title,
//    agent, time) wherever the fast decoder reads the file: each member once,
//    so nothing after the list stands in for one before it. The row reads
//    the head alone, so a file that repeats a member further on may list
//    otherwise; the count agrees for a file in our form.
//
// The walk looks only at files of 1 MiB on, longer than an input, so the
// first seven input bytes say how to make the rest that large: byte 0 & 3
// picks the size (0: as it is; 1, 2: past 1 MiB; 3: past the 4 MiB the walk
// reads at a time) and bytes 1-2 (little-endian) add to it; bytes 3-4 name
// where a piece of the rest starts, plus one (0: the first message, from the
// line break before its brace to the comma after it), bytes 5-6 its length
// less one; the piece is repeated in place until the file is large enough.
//
// Seeds: session files as the store writes them, of a few messages each (a
// short conversation's file from the session directory, or MarshalSession of
// a session as the tests build one), each twice: behind the bytes 01 00 00 00
// 00 00 00, so that its first message is repeated past 1 MiB, and behind
// seven zero bytes, to be read as it is.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/file.h"
#include "internal/session/codec.h"
#include "internal/session/filestream.h"
#include "internal/session/index.h"
#include "internal/session/session.h"

namespace {

using namespace nimbo::session;

constexpr size_t kControl = 7;

size_t Le16(const uint8_t* p) { return size_t{p[0]} | size_t{p[1]} << 8; }

// The file the input describes (see above).
std::string MakeFile(const uint8_t* c, std::string_view rest) {
  std::string file(rest);
  size_t target = 0;
  switch (c[0] & 3) {
    case 0:
      return file;
    case 1:
    case 2:
      target = static_cast<size_t>(kWalkFrom);
      break;
    default:
      target = size_t{4} << 20;
      break;
  }
  target += Le16(c + 1);
  if (file.size() >= target) return file;
  size_t from = 0, n = 0;
  if (const size_t at = Le16(c + 3); at == 0) {
    const size_t list = rest.find("\"messages\": [");
    const size_t open = list == std::string_view::npos ? list : rest.find("\n    {", list);
    const size_t close = open == std::string_view::npos ? open : rest.find("\n    },", open);
    if (close == std::string_view::npos) return file;
    from = open;
    n = close + 7 - open;
  } else {
    if (rest.empty()) return file;
    from = (at - 1) % rest.size();
    n = std::min(Le16(c + 5) + 1, rest.size() - from);
  }
  const std::string_view piece = rest.substr(from, n);
  std::string grown(rest.substr(0, from + n));
  grown.reserve(target + n);
  while (grown.size() + (rest.size() - from - n) < target) grown.append(piece);
  grown.append(rest.substr(from + n));
  return grown;
}

// An anonymous file holding `bytes`, opened as the store opens its files.
nimbo::platform::RegularFile Put(const std::string& bytes) {
  static const int fd = ::memfd_create("filestream_fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  auto f =
      nimbo::platform::RegularFile::Open("/proc/self/fd/" + std::to_string(fd), kMaxSessionFile);
  if (!f) std::abort();
  return std::move(*f);
}

// The members before the message list, which the walk's head callback sees.
bool SameHead(const Session& a, const Session& b) {
  return a.ID == b.ID && a.Title == b.Title && a.Agent == b.Agent && a.Model == b.Model &&
         a.Provider == b.Provider && a.ParentID == b.ParentID && a.CreatedAt == b.CreatedAt &&
         a.UpdatedAt == b.UpdatedAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControl) return 0;
  const std::string bytes = MakeFile(
      data, std::string_view(reinterpret_cast<const char*>(data + kControl), size - kControl));
  const nimbo::platform::RegularFile f = Put(bytes);
  if (f.Info().st_size != static_cast<off_t>(bytes.size())) std::abort();

  // ParseSession, with whether its fast decoder took the file.
  Session fast;
  const bool tookFast = DecodeFast(bytes, fast);
  const auto whole = tookFast ? nimbo::Result<Session>(std::move(fast)) : DecodeReference(bytes);
  // In our form: what the store itself would have written for it. Asked
  // only where it matters, a large file taking long to write.
  std::optional<bool> inOurForm;
  auto ours = [&] {
    if (!inOurForm) {
      const auto again = MarshalSession(*whole);
      inOurForm = again && *again == bytes;
    }
    return *inOurForm;
  };

  int heads = 0;
  Session seenHead;
  std::string pieces;
  std::string regions;  // the region of each piece, in order: h, m or t
  const FileWalk walk{
      .head = [&](const Session& h) -> nimbo::Status {
        ++heads;
        seenHead = h;
        return nimbo::Ok();
      },
      .bytes = [&](FileRegion r, std::string_view b) -> nimbo::Status {
        regions += r == FileRegion::kHead ? 'h' : r == FileRegion::kTail ? 't' : 'm';
        pieces.append(b);
        return nimbo::Ok();
      }};
  const auto w = WalkSessionFile(f, walk);
  if (!w) std::abort();  // neither the callbacks nor an anonymous file fail
  if (w->checked) {
    if (bytes.size() < static_cast<size_t>(kWalkFrom) || !whole || !ours()) std::abort();
    Session head = *whole;
    head.Messages.clear();
    if (!(w->head == head) || w->messages != whole->Messages.size()) std::abort();
    if (heads != 1 || !SameHead(seenHead, head)) std::abort();
    // The head, one piece of messages or more, the tail.
    if (pieces != bytes || regions.size() < 3 || !regions.starts_with("hm") ||
        regions.find_first_not_of('m', 1) != regions.size() - 1 || !regions.ends_with('t')) {
      std::abort();
    }
  }
  if (heads > 1 || regions.find('h', 1) != std::string::npos) std::abort();

  const auto row = ReadSessionHead(f);
  const auto known = ReadSessionHead(f, 3);
  if (row.has_value() != known.has_value()) std::abort();
  if (w->checked && !row) std::abort();
  if (row) {
    if (known->ID != row->ID || known->Title != row->Title || known->Agent != row->Agent ||
        known->UpdatedAt != row->UpdatedAt || known->MessageCount != 3) {
      std::abort();
    }
    if (tookFast && (row->ID != whole->ID || row->Title != whole->Title ||
                     row->Agent != whole->Agent || row->UpdatedAt != whole->UpdatedAt)) {
      std::abort();
    }
    if (whole && row->MessageCount != whole->Messages.size() && ours()) std::abort();
  }
  return 0;
}
