// The C interface between the highlight loader and its module. Plain C types
// only: the loader side never sees Qt.
#pragma once

#include <stddef.h>

extern "C" {

// Receives the output text in pieces.
typedef void (*nimbo_hl_sink)(void* ctx, const char* data, size_t len);

// Bumped when a signature below changes; the loader refuses other versions.
#define NIMBO_HL_ABI 1
typedef int nimbo_hl_abi_fn();

// Highlights `code` (valid UTF-8) with the definition named `definition`
// (as returned by nimbo_hl_detect) in library theme `theme`, writing the
// result to `sink`. Returns 0 on success; otherwise nothing was written.
typedef int nimbo_hl_highlight_fn(const char* code, size_t code_len, const char* definition,
                                  const char* theme, nimbo_hl_sink sink, void* ctx);

// Writes the definition name for `language` and `code` to `sink` (nothing
// for plain text).
typedef void nimbo_hl_detect_fn(const char* language, const char* code, size_t code_len,
                                nimbo_hl_sink sink, void* ctx);
}
