// The C interface of the fast JSON reader (simdjson behind it). The
// executable opens it as the module nimbo-json.so on the first fast read,
// so that neither simdjson nor the shared C++ runtime it needs are loaded
// by commands that read no session; test and benchmark programs and the
// server module link it in. Plain C types only: the two sides may run on
// two copies of the C++ runtime, so no exception or library type crosses.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The parser's handle of one value: meaningful only to the reader, valid
// while the document it came from is held.
typedef struct nimbo_fj_value {
  uint64_t word[2];
} nimbo_fj_value;

// Value kinds.
enum {
  NIMBO_FJ_NULL = 0,
  NIMBO_FJ_BOOL = 1,
  NIMBO_FJ_INT = 2,
  NIMBO_FJ_UINT = 3,
  NIMBO_FJ_DOUBLE = 4,
  NIMBO_FJ_STRING = 5,
  NIMBO_FJ_ARRAY = 6,
  NIMBO_FJ_OBJECT = 7,
};

// Called for each element (key NULL, key_len 0) or member; returns 0 to
// stop the walk.
typedef int (*nimbo_fj_visit)(void* ctx, const char* key, size_t key_len,
                              const nimbo_fj_value* value);

// Bumped when the record below or a signature in it changes; the loader
// refuses other versions.
#define NIMBO_FJ_ABI 1

typedef struct nimbo_fj_api {
  int abi;
  // Parses `len` bytes at `text` into a document whose root goes to *root.
  // NULL for anything the reader does not take (malformed text, ill-formed
  // UTF-8, nesting deeper than `max_depth` brackets, numbers beyond 64
  // bits, no memory). A thread's documents share the thread's parser: one
  // is held at a time, and nimbo_fj_release ends it.
  void* (*parse)(const char* text, size_t len, size_t max_depth, nimbo_fj_value* root);
  void (*release)(void* doc);
  int (*kind)(const nimbo_fj_value* v);
  // Each requires its kind; number takes any number.
  void (*string)(const nimbo_fj_value* v, const char** data, size_t* len);
  int (*boolean)(const nimbo_fj_value* v);
  int64_t (*int64)(const nimbo_fj_value* v);
  uint64_t (*uint64)(const nimbo_fj_value* v);
  double (*number)(const nimbo_fj_value* v);
  // Elements of an array, members of an object; 0 otherwise.
  size_t (*size)(const nimbo_fj_value* v);
  // Walks the members (members != 0) of an object or the elements of an
  // array in document order; 0 when visit stopped it, 1 otherwise (also
  // for a value of another kind).
  int (*walk)(const nimbo_fj_value* v, int members, nimbo_fj_visit visit, void* ctx);
} nimbo_fj_api;

// The reader's entry point (the module's one exported symbol).
typedef const nimbo_fj_api* nimbo_fj_get_fn(void);
const nimbo_fj_api* nimbo_fj_get(void);
}
