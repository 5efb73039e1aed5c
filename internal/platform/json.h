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
// strings as U+FFFD and refuses nesting deeper than 10000 levels.
//
// Hot paths (session files) read through ParseFast and JsonView, a SIMD
// parser that checks the depth as it goes; it takes only well-formed
// documents, and whatever it refuses is left to ParseJSON, whose results and
// messages stay the reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// Appends one JSON string literal (with quotes) for `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a double, in the form above.
void AppendFloat(std::string& out, double d);

// Parses text; the error reads like "invalid character 'x' looking for
// beginning of value" or nlohmann's own message, never throws.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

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
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    auto st = fn(*v);
    if (!st) err_ = st.error().What();
  }

  // Records a custom failure (e.g. a bad time text) for `key`.
  void SetError(std::string message);
  bool ok() const { return err_.empty(); }
  nimbo::Status Status() const;

 private:
  const Json* Find(std::string_view key) const;
  void TypeError(std::string_view key, const Json& v, std::string_view type);

  const Json* obj_;
  std::string record_;
  std::string err_;
};

// A value inside a document that ParseFast has parsed; valid only during
// the ParseFast call that handed it out.
class JsonView {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsNumber() const {
    Kind k = kind();
    return k == Kind::kInt || k == Kind::kUint || k == Kind::kDouble;
  }
  // Each REQUIRES its kind; Double takes any number.
  std::string_view String() const;
  bool Bool() const;
  int64_t Int() const;
  uint64_t Uint() const;
  double Double() const;
  // The elements of an array or members of an object, in document order;
  // fn returns false to stop, and then so does the walk.
  template <typename Fn>  // bool fn(JsonView element)
  bool Elements(Fn&& fn) const {
    return walk(false, &fn, [](void* f, std::string_view, JsonView v) {
      return (*static_cast<std::remove_reference_t<Fn>*>(f))(v);
    });
  }
  template <typename Fn>  // bool fn(std::string_view key, JsonView value)
  bool Members(Fn&& fn) const {
    return walk(true, &fn, [](void* f, std::string_view k, JsonView v) {
      return (*static_cast<std::remove_reference_t<Fn>*>(f))(k, v);
    });
  }
  // Elements of an array, members of an object; 0 otherwise.
  size_t Size() const;
  // The value as a generic JSON value, numbers of the kind they parsed as.
  Json ToJson() const;

 private:
  friend struct JsonViewAccess;
  using Visit = bool (*)(void*, std::string_view, JsonView);
  bool walk(bool members, void* fn, Visit visit) const;

  alignas(8) unsigned char raw_[16];  // the parser's own element handle
};

// Parses `text` with the fast parser and returns fn(root). False, without
// calling fn, for anything it does not take: malformed text, ill-formed
// UTF-8, nesting deeper than ParseJSON allows, numbers beyond 64 bits.
// Also false for a small document while the fast parser is not open yet,
// unless ExpectManyFastReads was called.
// Each thread keeps one parser, reused across calls.
bool ParseFast(std::string_view text, const std::function<bool(JsonView)>& fn);

// Tells ParseFast that many documents are about to be read, so that small
// ones too are worth the fast parser's one-time opening cost.
void ExpectManyFastReads();

// The kind word used in decode errors: "string", "number", "bool", "array",
// "object", "null".
std::string_view JsonKind(const Json& v);

}  // namespace nimbo::platform
