// Text helpers. TrimSpace, Fields and ToLower are Unicode-aware (UTF-8 in,
// UTF-8 out; invalid bytes are kept as they are).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::platform {

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);  // as Go's strings.Split
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
bool EqualFold(std::string_view a, std::string_view b);  // Unicode simple folding
// For protocol text (header names and values, JSON keys of a wire format),
// where only A-Z fold and every other byte must match as it is.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Cuts ASCII blanks, tabs, CRs and LFs from both ends; protocol text again,
// where a Unicode space is part of the value.
std::string_view TrimASCIISpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string Repeat(std::string_view s, size_t n);

bool ValidUTF8(std::string_view s);
// Invalid bytes replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Columns on the terminal: AnsiWidth (ansi.h), the one measure (defined
// beside it, so that this file needs nothing of ansi.cc).
int DisplayWidth(std::string_view s);
// The first `n` bytes of `s`, fewer when byte `n` falls inside a UTF-8
// character, so a cut never leaves half a character behind. Stray
// continuation bytes (more than a character has) are cut like any byte.
std::string_view CutUTF8(std::string_view s, size_t n);

// The first code point of `s` and its length in bytes. An invalid or
// truncated sequence gives U+FFFD with size 1; an empty `s` gives size 0.
char32_t DecodeRune(std::string_view s, size_t* size);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values past
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// Unicode White_Space, as the trimming and splitting helpers use it.
bool IsSpace(char32_t r);

// Decodes a file name as git quotes it: `s` starts with a double quote, and
// git's C-style escapes (\a \b \f \n \r \t \v \" \\ and three octal
// digits for one byte) are undone up to the closing quote. A malformed name
// (an unknown escape, a short or out-of-range octal escape, no closing quote,
// or text after the closing quote when `rest` is null) gives nullopt as a
// whole: a half-decoded name would be a different file. With `rest`, the text
// after the closing quote is stored there instead of being refused.
std::optional<std::string> UnquoteGitName(std::string_view s, std::string_view* rest = nullptr);

}  // namespace nimbo::platform
