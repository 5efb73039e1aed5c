// Session files read a piece at a time (filestream.cc): the export, import
// and listing of large sessions without holding one whole, in the file or
// decoded. Only files in exactly the form the store writes are walked
// (fileform.h), with any white space after it (export writes a newline
// there); on anything else, and at any doubt, the walk says so and the
// caller reads the file whole as before, so every answer and every error
// text stays what reading the whole file gives.
//
//   auto f = platform::RegularFile::Open(path, kMaxSessionFile);
//   auto w = WalkSessionFile(*f, {});       // checked without output
//   if (w && w->checked) { ... the file is a session in our form ... }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/file.h"
#include "internal/session/session.h"

namespace nimbo::session {

// Files smaller than this are read whole: it costs little, and keeps the
// decoding rules of the store's other reads for them in every detail.
inline constexpr int64_t kWalkFrom = int64_t{1} << 20;

// Where a piece of a walked file lies: the members before the message list
// (to its opening bracket), the messages with the commas between them, and
// the rest (the list's closing bracket on).
enum class FileRegion { kHead, kMessages, kTail };

struct FileWalk {
  // Called once the members before the messages are read, with the session
  // without its messages, before the rest is checked; an error ends the
  // walk and is returned.
  std::function<nimbo::Status(const Session& head)> head{};
  // Every byte of the session in order, each piece once it is checked:
  // the white space after it is left out.
  std::function<nimbo::Status(FileRegion region, std::string_view bytes)> bytes{};
};

struct Walked {
  // The file holds a session in exactly the form MarshalSession writes for
  // it, white space after it aside: each message decoded by ParseSession's
  // rules, written again and compared with its bytes (a batch at a time, on
  // several threads), and the members around the messages alike. False: not a file to walk (too
  // small, another form, a message that does not read or reads back
  // otherwise, a read error), and the caller reads it whole.
  bool checked = false;
  Session head{};  // when checked: every member but the messages
  size_t messages = 0;
  // When checked: the bytes of the session from the file's start, the
  // white space after it left out.
  int64_t length = 0;
};

// Holds a few blocks of the file at a time, and one message at least.
Result<Walked> WalkSessionFile(const platform::RegularFile& f, const FileWalk& walk);

// A listing row from the members before the messages and a count of the
// messages, which in our form each open on a line of their own: the file's
// body is not decoded, so a file whose messages no longer read still shows,
// and one that gives a member of the head again after the list shows it as
// the head does. nullopt for a file whose start is not exactly as
// MarshalSession writes it (a member missing or written otherwise) or does
// not read (the caller decodes it whole).
// `count`, when known (from the index), spares reading past the head.
std::optional<SessionInfo> ReadSessionHead(const platform::RegularFile& f,
                                           std::optional<size_t> count = std::nullopt);

}  // namespace nimbo::session
