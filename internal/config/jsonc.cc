/*
 * Turns JSONC into JSON in two passes, first dropping comments, then dropping trailing commas,
 * each tracking whether it is inside a string literal. With `from`, each byte kept by the first
 * pass records its input position, and the second pass maps its output through those positions.
 */
#include "internal/config/jsonc.h"

namespace nimbo::config {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string StripJSONCMapped(std::string_view text, std::vector<size_t>* from) {
  // Comments first, then trailing commas, as two passes: a comma followed by
  // a comment and then "}" loses its comment before the comma is looked at.
  std::string nocomments;
  std::vector<size_t> first;
  nocomments.reserve(text.size());
  auto keep = [&](size_t i) {
    nocomments += text[i];
    if (from != nullptr) first.push_back(i);
  };
  bool in_string = false;
  bool line_blank = true;  // nothing but white space so far on this output line
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      keep(i);
      // The escaped byte is copied without being examined, so \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        keep(++i);
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\n') {
        line_blank = true;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    if (c == '/' && line_blank && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) break;
      // Resumes on the newline itself, so the newline is kept and sets line_blank again.
      i = end - 1;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '\n') {
      line_blank = true;
    } else if (!IsBlank(c)) {
      line_blank = false;
    }
    keep(i);
  }

  std::string out;
  out.reserve(nocomments.size());
  auto put = [&](size_t i) {
    out += nocomments[i];
    // Maps through `first`, so each position refers to the text as written, not to the
    // comment-free copy.
    if (from != nullptr) from->push_back(first[i]);
  };
  in_string = false;
  for (size_t i = 0; i < nocomments.size(); ++i) {
    char c = nocomments[i];
    if (in_string) {
      put(i);
      if (c == '\\' && i + 1 < nocomments.size()) {
        put(++i);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ',') {
      size_t j = i + 1;
      while (j < nocomments.size() && IsBlank(nocomments[j])) ++j;
      if (j < nocomments.size() && (nocomments[j] == ']' || nocomments[j] == '}')) {
        // Skips the comma and the blanks after it: "[1, ]" becomes "[1]".
        i = j - 1;
        continue;
      }
    }
    if (c == '"') in_string = true;
    put(i);
  }
  return out;
}

std::string stripJSONC(std::string_view text) { return StripJSONCMapped(text, nullptr); }

}  // namespace nimbo::config
