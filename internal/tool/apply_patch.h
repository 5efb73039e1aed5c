// The apply_patch tool: several files changed in one call through a format
// of its own, without line numbers:
//
//   *** Begin Patch
//   *** src/new.txt
//   *** NEW FILE ***
//   +first line
//   *** src/old.txt
//   *** DELETE FILE ***
//   *** src/main.go
//   *** before
//   -	x := 1
//   *** after
//   +	x := 2
//   *** End Patch
//
// A header is "***" and a path (no keyword is looked for). Each before block
// is looked up in the file as text, first exactly, then with trailing blanks
// and tabs ignored, and its first occurrence is replaced by the after block.
// Each file is handled by itself; a file whose blocks cannot all be found is
// not written. Files are written whole through the atomic writer, keeping
// their mode. Every section's path is put to the call's permission callback
// as a direct call of "apply_patch" on that path would be.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef ApplyPatchTool();

// One before/after pair; every line of a block is followed by "\n".
struct CustomPatchChange {
  std::string before;
  std::string after;
};

// One file of the patch.
struct CustomPatchSection {
  std::string path;  // as written, trimmed of white space
  bool isNew = false;
  bool isDelete = false;
  std::string newContent;
  std::vector<CustomPatchChange> changes;
};

// Never fails; what it cannot read it skips.
std::vector<CustomPatchSection> parseCustomPatch(std::string_view patch);

// The content with every pair applied in order, each on the result of the
// one before; fails with "could not find before block in file:\n<block>".
Result<std::string> applyCustomPatchChanges(std::string_view content,
                                            const std::vector<CustomPatchChange>& changes);

// Blanks and tabs cut from the end of every line ("\r" stays).
std::string normalizeTrailingWhitespace(std::string_view text);

}  // namespace nimbo::tool
