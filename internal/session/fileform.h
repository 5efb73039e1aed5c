// The session file's form, in one place, and the one reading of a session
// file from disk (fileform.cc).
//
// The writer (EncodeSessionFile, codec.h) gives a session's bytes in this
// form; the readers that do not decode a file whole count on it (the
// index's look at a file's first bytes, index.cc; the walk and the head
// reading of large files, filestream.h), and export writes it with
// kExportEnd after it. fileform_test.cc holds each fact below to what the
// writer writes.
//
//   {
//     "id": "1a2b3c4d",           <- kIdPrefix, the identifier first
//     ...                         <- the other members, two spaces in
//     "messages": [               <- kListKey, after the member before's comma
//       {                         <- kMessageOpen, each message on lines of
//         ...                        its own, nested kMessageDepth deep
//       },
//       {
//         ...
//       }                         <- kMessageClose
//     ],                          <- kListClose
//     ...
//   }                             <- kSessionClose: no final newline
//
// A reader takes JSON's white space after the session as no part of it
// (TrimTrailingSpace): export writes a newline there, and an editor may
// leave any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/file.h"
#include "internal/session/session.h"

namespace nimbo::session::form {

// The file's first bytes: the identifier is its first member.
inline constexpr std::string_view kIdPrefix = "{\n  \"id\": \"";
// The first bytes up to the identifier's closing quote (8 hex digits).
inline constexpr size_t kIdHeadSize = kIdPrefix.size() + 9;
// The message list's member, from the line break after the comma of the
// member before it to the list's opening bracket.
inline constexpr std::string_view kListKey = "\n  \"messages\": [";
// Each message of a list not empty opens with this, after the list's
// bracket or the comma after the message before it, and the line after
// its brace holds its first member: text never holds a raw line break and
// what lies deeper is indented further, so the first kMessageClose after
// an opening is its end.
inline constexpr std::string_view kMessageOpen = "\n    {";
inline constexpr std::string_view kMessageOpenLine = "\n    {\n";
inline constexpr std::string_view kMessageClose = "\n    }";
// The end of a list not empty, and of the session.
inline constexpr std::string_view kListClose = "\n  ]";
inline constexpr std::string_view kSessionClose = "\n}";
// How deep each message lies: in the session, in its list.
inline constexpr size_t kMessageDepth = 2;
// What export writes after the file's bytes.
inline constexpr std::string_view kExportEnd = "\n";

// The identifier named by a file's first kIdHeadSize bytes in this form
// (not checked to be one the store takes); nullopt for bytes that are not.
std::optional<std::string_view> IdOfHead(std::string_view head);

// `bytes` without the JSON white space (blank, tab, line feed, carriage
// return) at its end.
std::string_view TrimTrailingSpace(std::string_view bytes);

}  // namespace nimbo::session::form

namespace nimbo::session {

// Session files larger than this are skipped like unreadable ones: a
// session grows by what a model and its tools say, and no conversation
// comes near it, while a link to a device or a sparse file of terabytes
// would otherwise be read until memory runs out.
inline constexpr int64_t kMaxSessionFile = int64_t{1} << 30;

// The session file open as `f`, or at `path` (opened as a regular file of
// at most kMaxSessionFile bytes), read whole and read as ReadSessionFile
// reads it. Errors: the open's, the read's or the decoder's; `unread`,
// when given, is set to whether the file could not be opened or read
// through (false: the error is the decoder's).
Result<Session> LoadSessionFile(const platform::RegularFile& f, bool* unread = nullptr);
Result<Session> LoadSessionFile(const std::string& path, bool* unread = nullptr);

}  // namespace nimbo::session
