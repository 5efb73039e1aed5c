// The two patch formats the model writes (unified diff, and the
// "*** Begin Patch" form) under random patches: parsing and applying never
// crash; a unified hunk that parses without a problem applies to its own old
// side and gives its own new side; and each before/after pair of the other
// form turns a file that is its before block into its after block.
//
// The first input byte picks the format; the rest is the patch, followed
// after a "\xff" by a file to apply it to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/apply_patch.h"
#include "internal/tool/patch.h"

namespace {

using namespace nimbo::tool;

std::string_view CutTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Applies a hunk to the text of its old side (and its old side only).
void CheckHunk(const PatchHunk& h) {
  if (!h.problem.empty()) return;
  std::string before, after;
  for (const std::string& l : h.lines) {
    if (l.find('\r') != std::string::npos || (!l.empty() && l[0] == '\\')) return;
    const char mark = l.empty() ? ' ' : l[0];
    const std::string_view text = l.empty() ? std::string_view() : std::string_view(l).substr(1);
    if (mark == ' ' || mark == '-') (before += text) += '\n';
    if (mark == ' ' || mark == '+') (after += text) += '\n';
  }
  PatchHunk own = h;
  own.oldStart = h.oldCount > 0 ? 1 : 0;
  own.newStart = h.newCount > 0 ? 1 : 0;
  auto got = applyHunks(before, {own});
  if (!got || *got != after) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = input.find('\xff');
  const std::string_view patch = input.substr(0, cut);
  const std::string_view file = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  if (data[0] & 1) {
    for (const PatchSection& s : parsePatchSections(patch)) {
      for (const PatchHunk& h : s.hunks) CheckHunk(h);
      (void)applyHunks(file, s.hunks);
    }
  } else {
    for (const CustomPatchSection& s : parseCustomPatch(patch)) {
      for (const CustomPatchChange& c : s.changes) {
        const std::string_view before = CutTrailingNewlines(c.before);
        if (before.empty() || c.before.find('\r') != std::string::npos ||
            c.after.find('\r') != std::string::npos) {
          continue;
        }
        auto got = applyCustomPatchChanges(before, {c});
        if (!got || *got != CutTrailingNewlines(c.after)) std::abort();
      }
      (void)applyCustomPatchChanges(file, s.changes);
    }
  }
  return 0;
}
