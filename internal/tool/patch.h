// The patch tool: applies a unified diff (git diff, diff -u) to one or more
// files, creating, deleting and changing them hunk by hunk.
//
// Each file is handled by itself: a failing file is listed and the others
// still run; nothing is rolled back. A file is changed only when every hunk
// for it applies, and a hunk applies only when its context and removed lines
// are what the file holds at the hunk's position (its old start shifted by
// what the earlier hunks of that file added or removed). Line numbers that
// moved therefore fail loudly instead of overwriting the wrong lines. Files
// are written whole, through the atomic writer, keeping their mode.
//
// Every section's path is put to the call's permission callback as a direct
// call of "patch" on that path would be, before anything touches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef PatchTool();

// One hunk as the patch writes it.
struct PatchHunk {
  std::string header;  // the "@@ ... @@" line, for messages
  int64_t oldStart = 0;
  int64_t oldCount = 0;
  int64_t newStart = 0;
  int64_t newCount = 0;
  // The body lines with their marks (" ", "-", "+", or an empty line taken
  // as empty context), and any "\ No newline at end of file" marker right
  // after the line it concerns.
  std::vector<std::string> lines;
  // Set by the parser when the header cannot be read or the body does not
  // hold the lines the header counts (more, or fewer than its trailing
  // context); the hunk then refuses to apply rather than guess where it
  // ends. A reply cut off at its token limit looks exactly like that.
  std::string problem;
};

// One file of the patch.
struct PatchSection {
  std::string path;  // as the patch writes it, less one leading "a/" or "b/"
  bool isNew = false;     // the old side is /dev/null
  bool isDelete = false;  // the new side is /dev/null
  std::string newContent;  // a new file's added lines
  std::vector<PatchHunk> hunks;
};

// Never fails; lines it cannot place are ignored. A hunk ends where its
// header's counts are used up (a removed line that reads "--- x" inside the
// counted range is a removed line, not a header); a body shorter than the
// counts ends at the next header or at a line that cannot be a hunk line.
// Header names lose a trailing tab and timestamp and a trailing "\r"; git's
// quoted names are unquoted.
std::vector<PatchSection> parsePatchSections(std::string_view patch);

// The content with every hunk applied in order, or why not. The content is
// compared line by line; a trailing "\r" on either side is ignored, added
// lines take the file's line ending, and "\ No newline at end of file" is
// honoured on both sides. A hunk without old lines and an old count of 0
// goes after its old start line, as diff -U0 and git write it.
Result<std::string> applyHunks(std::string_view content, const std::vector<PatchHunk>& hunks);

}  // namespace nimbo::tool
