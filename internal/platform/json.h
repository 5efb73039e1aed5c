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
#pragma once

#include <cstdint>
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

// The kind word used in decode errors: "string", "number", "bool", "array",
// "object", "null".
std::string_view JsonKind(const Json& v);

}  // namespace nimbo::platform
