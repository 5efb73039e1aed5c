// What opening a store learns of its directory (index.cc): which identifier
// each "*.json" file names. The directory is listed at every open; a record
// kept outside it (the index) only spares reading files again, never decides
// that a file is absent or what it holds unless the file is still the one
// it recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "internal/platform/error.h"
#include "internal/session/fileform.h"
#include "internal/session/session.h"

namespace nimbo::session {

// A file's identity as an index records it: inode, size, change and
// modification time (nanoseconds).
struct FileIdentity {
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct ::stat& st);

// A file that names an identifier: in our form (the identifier first,
// learnt from the file's first bytes), or decoded whole (`decoded` set when
// this open decoded it).
struct FileClaim {
  std::string file;  // base name in the directory
  std::string id;
  std::shared_ptr<Session> decoded;
  FileIdentity identity{};  // of the file `decoded` was read from
};

// What the index is written from, kept for RecordCounts (index.cc).
struct IndexNotes;

struct DirListing {
  std::vector<uint32_t> own;      // "<id>.json" files in our form naming <id>, sorted
  std::vector<FileClaim> claims;  // every other claim, in no order
  size_t read = 0;                // files opened, not taken from the index
  // The message counts the index holds for files of `own` that are still
  // the ones it recorded (a listing row of a large file takes its count
  // from here instead of reading the file through).
  std::unordered_map<uint32_t, size_t> counts;
  // Set when the store keeps an index (StoreOptions::indexFile).
  std::shared_ptr<const IndexNotes> notes;
};

// A message count a listing learnt of the "<id>.json" file `id` while it
// had `identity`.
struct LearntCount {
  uint32_t id = 0;
  FileIdentity identity;
  size_t count = 0;
};
// Writes the index again with counts learnt since the open, for the files
// that are still the ones the open saw; nothing when the directory keeps no
// index or nothing is new.
void RecordCounts(const std::shared_ptr<const IndexNotes>& notes,
                  const std::vector<LearntCount>& learnt);

// Identifiers as numbers: 8 lowercase hex digits are 32 bits.
std::optional<uint32_t> IdValue(std::string_view id);
std::string IdText(uint32_t v);

// Lists the directory open as `dfd` (at `dir`) and finds each claim. Only
// regular files of at most kMaxSessionFile bytes are read, opened without
// blocking; anything else in the directory (FIFOs, sockets, devices, links
// to them or to directories) is skipped unopened. A file the index
// (options.indexFile, "" for none) recorded with the same inode, size,
// change and modification time is taken as recorded (a file that was not a
// session too) and not read again. The index is written when there was none
// or the listing read enough to be worth it, and the directory has
// options.indexFrom files or more or a file had to be decoded whole.
// Temporary files of the store's writes older than kStaleTempAge are
// removed.
nimbo::Status ScanDirectory(const std::string& dir, int dfd, const StoreOptions& options,
                            DirListing& out);

}  // namespace nimbo::session
