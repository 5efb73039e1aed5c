// The JSON that Nimbo writes, and tolerant readers for the records it reads.
//
// Writing: records build an nlohmann::ordered_json in their declared field
// order (leaving out empty optional fields themselves); free objects are plain
// nlohmann::json, whose keys are kept sorted bytewise. Marshal/MarshalIndent
// then write the value in the one form every file, export, request body and
// event uses:
//   - "<", ">", "&" as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029;
//   - \b \f \n \r \t short escapes, other controls as lowercase \u00xx;
//   - invalid UTF-8 written as \ufffd (never a throw);
//   - numbers in the shortest form that reads back the same, exponent form
//     only below 1e-6 and from 1e21 up ("1e-7", "1e+21"), whole floats
//     without ".0"; NaN and infinities (which JSON cannot hold) as null;
//   - MarshalIndent: two-space indent, "key": value, [] and {} for empties,
//     no trailing newline.
//
// Reading: ParseJSON never throws. JsonReader decodes one object loosely:
// keys match exactly first, then without regard to ASCII letter case; null
// and missing keys leave the field as it is (callers start from empty);
// unknown keys are ignored; a value of the wrong kind is an error.
// Parsing reads ill-formed UTF-8 and unpaired surrogate escapes inside
// strings as U+FFFD and refuses nesting deeper than kMaxJsonDepth levels
// ("exceeded max depth").
//
// Hot paths (session files, streamed events) read through JsonScanner, which
// fills records straight from the text and gives up on anything unusual;
// ParseJSON then reads the text, its results and messages staying the
// reference.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The types only: nlohmann's whole library is for the files that build or
// read values (and the headers holding a value by value), which include
// <nlohmann/json.hpp> themselves.
#include <nlohmann/json_fwd.hpp>

#include "internal/platform/error.h"

namespace nimbo::platform {

using Json = nlohmann::json;                // free objects: keys sorted
using OrderedJson = nlohmann::ordered_json;  // records: declared order

// Compact form (as request bodies and server-sent events use).
std::string Marshal(const OrderedJson& v);
std::string Marshal(const Json& v);
// Indented by `indent` per level, no prefix, no final newline.
std::string MarshalIndent(const OrderedJson& v, std::string_view indent = "  ");
std::string MarshalIndent(const Json& v, std::string_view indent = "  ");
// Appends `v` in the MarshalIndent form as it reads when nested `depth`
// levels deep (its inner lines indented by depth+1 indents), so that pieces
// of one document can be written apart and joined byte for byte.
void AppendIndented(std::string& out, const OrderedJson& v, size_t depth,
                    std::string_view indent = "  ");
void AppendIndented(std::string& out, const Json& v, size_t depth, std::string_view indent = "  ");
// Appends `v` in the compact form.
void AppendCompact(std::string& out, const Json& v);
// The nesting depth of a value in brackets: 0 for a scalar, 1 for [] or {}.
size_t JsonDepth(const Json& v);

// Appends one JSON string literal (with quotes) for `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a double, in the form above.
void AppendFloat(std::string& out, double d);

// Parses text; the error reads like "invalid character 'x' looking for
// beginning of value" or nlohmann's own message, never throws.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);
// Whether ParseJSON fails on `text` only for want of more: it came to the end
// inside a value (a string, an escape, a literal, a number, an open object or
// array), as a body cut off in transit does. False for text that parses and
// for text that is wrong before its end, which no more bytes could mend.
bool JsonCutShort(std::string_view text);
// ParseJSON, naming in `repeated` each key the outermost object holds more
// than once (as the keys read once unescaped), in the order of their second
// appearance; the value keeps the last of each. For readers to whom a key
// names the document: which of two it names is up to the reader.
Result<Json> ParseJSON(std::string_view text, std::vector<std::string>& repeated);

// Finds a member: exact key first, then ASCII case-insensitive. nullptr when
// `obj` is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view key);

// Loose decoder over one JSON object. Each Read* records the first error and
// later calls become no-ops; Status() reports it. A wrong kind reads as
// "json: cannot unmarshal <kind> into field <record>.<key> of type <type>".
class JsonReader {
 public:
  // `record` names the record in error texts ("Session"). A null `obj`
  // reads as an empty object; any other non-object is an error.
  JsonReader(const Json& obj, std::string_view record);

  bool IsObject() const { return obj_ != nullptr; }

  void Str(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, int64_t& out);   // whole numbers only
  void Int(std::string_view key, int& out);
  void Double(std::string_view key, double& out);
  void StrList(std::string_view key, std::vector<std::string>& out);
  // Optional list: absent/null leaves nullopt, [] gives an empty list.
  void StrList(std::string_view key, std::optional<std::vector<std::string>>& out);
  void StrMap(std::string_view key, std::map<std::string, std::string>& out);
  // Any value, kept as generic JSON (numbers as they came).
  void Raw(std::string_view key, Json& out);
  // For nested records: calls fn(value) when the key is present and not null.
  // fn returns a Status that is recorded like any other error.
  template <typename Fn>
  void Object(std::string_view key, Fn&& fn) {
    if (!err_.empty()) return;
    const Json* v = FindPresent(key);
    if (v == nullptr) return;
    auto st = fn(*v);
    if (!st) err_ = st.error().What();
  }

  // Records a custom failure (e.g. a bad time text) for `key`.
  void SetError(std::string message);
  bool ok() const { return err_.empty(); }
  nimbo::Status Status() const;

 private:
  const Json* Find(std::string_view key) const;
  // Find, with null read as absent.
  const Json* FindPresent(std::string_view key) const;
  void TypeError(std::string_view key, const Json& v, std::string_view type);

  const Json* obj_;
  std::string record_;
  std::string err_;
};

// The deepest nesting any reader here takes, counted in brackets: a record
// with free objects inside is written two spaces deeper per level, so a
// small file nested without bound would grow without bound when written
// again (and our writer and nlohmann's copy and compare recurse per level).
inline constexpr size_t kMaxJsonDepth = 512;

// A reader that walks JSON text value by value, for decoders that fill
// records straight from the text (no tree, strings copied once). It takes
// only what it can be sure ParseJSON reads the same way: well-formed text,
// well-formed UTF-8, escapes other than unpaired surrogates, numbers that
// fit their kind, at most kMaxJsonDepth levels. Anything else stops it
// (ok() turns false, every later call fails) and the caller hands the text
// to ParseJSON, whose results and messages stay the reference.
//
//   JsonScanner in(text);
//   std::string_view key;
//   if (in.BeginObject()) {
//     while (in.NextMember(key)) { if (key == "id") in.ReadString(id); else in.Skip(); }
//   }
//   bool good = in.ok() && in.AtEnd();
class JsonScanner {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kBad };

  // `depth`: how deep in a larger document `text` lies (a piece of one).
  explicit JsonScanner(std::string_view text, size_t depth = 0)
      : p_(text.data()), end_(text.data() + text.size()), depth_(depth) {}

  bool ok() const { return ok_; }
  // The kind of the next value (whitespace skipped); kBad at the end or on
  // a byte that starts none.
  Kind Peek();
  // Consumes a null when one comes next.
  bool TakeNull();

  // Each reads the next value, which must be of its kind.
  bool ReadString(std::string& out);
  bool ReadBool(bool& out);
  // A whole number written without fraction or exponent, within int64.
  bool ReadInt(int64_t& out);
  // Any number, as the double nearest to its text.
  bool ReadDouble(double& out);
  // Any value as generic JSON; a repeated key keeps its last value, as
  // ParseJSON does. With numbersAsDoubles every number becomes a double.
  bool ReadJson(Json& out, bool numbersAsDoubles);
  // Any value, read and checked but kept nowhere.
  bool Skip();

  // Objects: BeginObject, then NextMember until it returns false (at the
  // closing brace, or on a failure: see ok()), reading each member's value
  // in between. The key is valid until the next call.
  bool BeginObject();
  bool NextMember(std::string_view& key);
  // Arrays alike: NextElement is true when an element follows.
  bool BeginArray();
  bool NextElement();

  // True when only whitespace is left.
  bool AtEnd();

  // The next value, an array, cut into the texts of its elements without
  // reading them: only strings, brackets and commas are looked at, so each
  // element must then be read by a scanner of its own (JsonScanner(text,
  // depth + 1) for an array at `depth`), which may still refuse it. For
  // reading the elements of a large array on several threads.
  bool SplitArray(std::vector<std::string_view>& elements);
  size_t Depth() const { return depth_ + open_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  bool fail() { return ok_ = false; }
  void skipSpace();
  // Past the comma before the next member or element of the innermost
  // container; false at its closing `close` (consumed) or on a failure.
  bool separate(char close);
  bool enter();
  bool readStringBody(std::string& out);
  bool scanNumber(std::string_view& text, bool& whole);
  bool literal(std::string_view word);

  const char* p_;
  const char* end_;
  size_t depth_;
  bool ok_ = true;
  // Per open container, innermost at open_ - 1: whether a member or
  // element was read yet. Fixed room, as the depth is bounded: a scanner
  // per small document (a stream event) then costs no allocation.
  std::bitset<kMaxJsonDepth> first_;
  size_t open_ = 0;
  std::string key_;      // the last key read
  std::string skipped_;  // a string read by Skip
};

// The kind word used in decode errors: "string", "number", "bool", "array",
// "object", "null".
std::string_view JsonKind(const Json& v);

}  // namespace nimbo::platform
