// The fast JSON reader over simdjson's DOM parser (abi.h). Nothing here
// throws across the interface: every entry point is noexcept.
#include "internal/platform/fastjson/abi.h"

#include <cstring>
#include <new>
#include <type_traits>

#include <simdjson.h>

namespace {

using simdjson::dom::element;
// An element is kept by its bytes in the two 64-bit words of nimbo_fj_value. These asserts make
// the memcpy in get and make fit and valid.
static_assert(sizeof(element) <= sizeof(nimbo_fj_value) && alignof(element) <= 8);
static_assert(std::is_trivially_copyable_v<element>);

element get(const nimbo_fj_value* v) noexcept {
  element e;
  std::memcpy(static_cast<void*>(&e), v->word, sizeof e);
  return e;
}

nimbo_fj_value make(const element& e) noexcept {
  nimbo_fj_value v{};
  std::memcpy(v.word, static_cast<const void*>(&e), sizeof e);
  return v;
}

// The parser's buffers are sized by the text: a thread keeps one parser for
// the common small documents; a larger document, or one read while the kept
// parser holds another, gets a parser of its own that is freed with it.
// Beyond kFastLimit the caller's reference parser takes the text (a huge
// request body must not cost a multiple of itself).
constexpr size_t kKeptLimit = 1 << 20;
// 16 MiB. Larger texts get null from parse, and kKeptLimit is 1 MiB.
constexpr size_t kFastLimit = 16 << 20;

struct Kept {
  simdjson::dom::parser parser;
  bool ready = false;
  bool held = false;
};
// Each thread has its own kept parser. `held` marks that a document from it is still in use, and
// `ready` marks that its buffers are allocated.
thread_local Kept kept;

void* parse(const char* text, size_t len, size_t max_depth, nimbo_fj_value* root) noexcept {
  // Larger text returns null so the caller reads it another way.
  if (len > kFastLimit) return nullptr;
  try {
    simdjson::dom::parser* parser = &kept.parser;
    // A large text, or one arriving while the kept parser is held, gets a parser sized to this
    // text. That parser is deleted on failure or on release.
    if (len > kKeptLimit || kept.held) {
      parser = new simdjson::dom::parser();
      if (parser->allocate(len, max_depth) != simdjson::SUCCESS) {
        delete parser;
        return nullptr;
      }
    } else if (!kept.ready || kept.parser.max_depth() != max_depth) {
      if (kept.parser.allocate(kKeptLimit, max_depth) != simdjson::SUCCESS) return nullptr;
      kept.ready = true;
    }
    element e;
    // The true argument lets simdjson copy the text into its own padded buffer, so the caller's
    // bytes need no padding.
    if (parser->parse(text, len, true).get(e) != simdjson::SUCCESS) {
      if (parser != &kept.parser) delete parser;
      return nullptr;
    }
    // `held` is set only after a successful parse, so a failed parse leaves the kept parser free.
    if (parser == &kept.parser) kept.held = true;
    *root = make(e);
    // The document handle is the parser itself; release tells the kept one apart by its address.
    return parser;
  } catch (...) {
    return nullptr;
  }
}

// Must run on the thread that parsed, since `kept` is that thread's own. Releasing the kept parser
// only frees it for the next document.
void release(void* doc) noexcept {
  auto* parser = static_cast<simdjson::dom::parser*>(doc);
  if (parser == &kept.parser) {
    kept.held = false;
  } else {
    delete parser;
  }
}

int kind(const nimbo_fj_value* v) noexcept {
  using T = simdjson::dom::element_type;
  switch (get(v).type()) {
    case T::ARRAY: return NIMBO_FJ_ARRAY;
    case T::OBJECT: return NIMBO_FJ_OBJECT;
    case T::INT64: return NIMBO_FJ_INT;
    case T::UINT64: return NIMBO_FJ_UINT;
    case T::DOUBLE: return NIMBO_FJ_DOUBLE;
    case T::STRING: return NIMBO_FJ_STRING;
    case T::BOOL: return NIMBO_FJ_BOOL;
    case T::NULL_VALUE: return NIMBO_FJ_NULL;
  }
  // Reached only for a type outside the listed cases.
  return NIMBO_FJ_NULL;
}

void string(const nimbo_fj_value* v, const char** data, size_t* len) noexcept {
  // value_unsafe skips the error check, so the caller must have checked that the kind is string.
  // The data stays valid while the document is held.
  std::string_view s = get(v).get_string().value_unsafe();
  *data = s.data();
  *len = s.size();
}

int boolean(const nimbo_fj_value* v) noexcept { return get(v).get_bool().value_unsafe() ? 1 : 0; }
int64_t int64(const nimbo_fj_value* v) noexcept { return get(v).get_int64().value_unsafe(); }
uint64_t uint64(const nimbo_fj_value* v) noexcept { return get(v).get_uint64().value_unsafe(); }

// Integers are converted, so a value above 2^53 can lose precision.
double number(const nimbo_fj_value* v) noexcept {
  element e = get(v);
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    default: return e.get_double().value_unsafe();
  }
}

size_t size(const nimbo_fj_value* v) noexcept {
  element e = get(v);
  simdjson::dom::array arr;
  // Tries array, then object; any other kind gives 0.
  if (e.get_array().get(arr) == simdjson::SUCCESS) return arr.size();
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) return obj.size();
  return 0;
}

// `members` chooses the object or the array reading. A value of the other kind returns 1 without
// any visit.
int walk(const nimbo_fj_value* v, int members, nimbo_fj_visit visit, void* ctx) noexcept {
  element e = get(v);
  if (members != 0) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return 1;
    for (auto [key, value] : obj) {
      nimbo_fj_value x = make(value);
      // `x` lives only for this call, so the visitor must copy the value before returning if it
      // needs it later.
      if (visit(ctx, key.data(), key.size(), &x) == 0) return 0;
    }
    return 1;
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return 1;
  for (element value : arr) {
    nimbo_fj_value x = make(value);
    if (visit(ctx, nullptr, 0, &x) == 0) return 0;
  }
  return 1;
}

constexpr nimbo_fj_api kApi = {
    .abi = NIMBO_FJ_ABI,
    .parse = parse,
    .release = release,
    .kind = kind,
    .string = string,
    .boolean = boolean,
    .int64 = int64,
    .uint64 = uint64,
    .number = number,
    .size = size,
    .walk = walk,
};

}  // namespace

// The module's only exported symbol; the loader compares the table's abi field with NIMBO_FJ_ABI.
extern "C" __attribute__((visibility("default"))) const nimbo_fj_api* nimbo_fj_get(void) {
  return &kApi;
}
