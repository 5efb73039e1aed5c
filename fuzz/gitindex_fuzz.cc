// The git index reader of the snapshot watch under random files: no crash;
// and an index it reads as plain entries, written again in git's version 4
// form (names prefix-compressed against the one before), reads back as the
// same entries with the same digest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/snapshot/watch.h"

namespace {

using nimbo::snapshot::IndexEntry;
using nimbo::snapshot::ParsedIndex;

void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// git's offset varint, as the version 4 name compression writes it.
void PutVarint(std::string& out, uint64_t v) {
  unsigned char buf[16];
  size_t pos = sizeof buf - 1;
  buf[pos] = v & 127;
  while (v >>= 7) buf[--pos] = static_cast<unsigned char>(128 | (--v & 127));
  out.append(reinterpret_cast<const char*>(buf + pos), sizeof buf - pos);
}

std::string Write(const ParsedIndex& index) {
  std::string out = "DIRC";
  PutBE32(out, 4);
  PutBE32(out, static_cast<uint32_t>(index.entries.size()));
  std::string previous;
  for (const IndexEntry& e : index.entries) {
    for (uint32_t v : {e.ctimeSec, e.ctimeNsec, e.mtimeSec, e.mtimeNsec, e.dev, e.ino, e.mode,
                       e.uid, e.gid, e.size}) {
      PutBE32(out, v);
    }
    out.append(reinterpret_cast<const char*>(e.object.data()), e.object.size());
    const uint32_t flags = std::min<size_t>(e.name.size(), 0xFFF);
    out += static_cast<char>(flags >> 8);
    out += static_cast<char>(flags & 0xFF);
    size_t common = 0;
    while (common < previous.size() && common < e.name.size() &&
           previous[common] == e.name[common]) {
      ++common;
    }
    PutVarint(out, previous.size() - common);
    out += e.name.substr(common);
    out += '\0';
    previous = e.name;
  }
  out.append(20, '\0');  // the checksum, which the reader does not check
  return out;
}

bool Same(const IndexEntry& a, const IndexEntry& b) {
  return a.name == b.name && a.ctimeSec == b.ctimeSec && a.ctimeNsec == b.ctimeNsec &&
         a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.dev == b.dev &&
         a.ino == b.ino && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
         a.size == b.size && a.object == b.object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = nimbo::snapshot::ParseIndex(bytes);
  if (!index || !index->plain) return 0;
  if (index->digest.empty()) std::abort();
  auto again = nimbo::snapshot::ParseIndex(Write(*index));
  if (!again || again->digest != index->digest || again->entries.size() != index->entries.size()) {
    std::abort();
  }
  for (size_t i = 0; i < index->entries.size(); ++i) {
    if (!Same(again->entries[i], index->entries[i])) std::abort();
  }
  return 0;
}
