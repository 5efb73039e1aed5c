#include "internal/platform/json.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

#include "internal/platform/fastjson/abi.h"
#include "internal/platform/module.h"
#include "internal/platform/strings.h"

namespace nimbo::platform {
namespace {

// What the string writer must do with a byte: 0 copy as is, 1 escape,
// 2 start of a multi-byte (or invalid) UTF-8 sequence.
constexpr std::array<uint8_t, 256> MakeByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  // Escaped so that the text can be embedded in HTML and script blocks.
  t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClass();

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p (0 when the first byte does
// not start one). Overlong forms, surrogates and code points above U+10FFFF
// are ill-formed, as in Go's utf8.DecodeRune, so each of their bytes is
// replaced on its own.
inline size_t Utf8SeqLen(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return n >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return 0;
    return 4;
  }
  return 0;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendBase64(std::string& out, const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// One writer for both value kinds: nlohmann::json keeps object members in
// key order, ordered_json in insertion order; the output rules are the same.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, std::string_view indent, bool pretty)
      : out_(out), indent_(indent), pretty_(pretty) {
    if (pretty_) pad_.push_back('\n');
  }

  void SetDepth(size_t depth) { depth_ = depth; }

  void Value(const J& v) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded:
        out_.append("null");
        return;
      case T::boolean:
        out_.append(*v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false");
        return;
      case T::number_integer:
        AppendInt(out_, *v.template get_ptr<const typename J::number_integer_t*>());
        return;
      case T::number_unsigned:
        AppendUint(out_, *v.template get_ptr<const typename J::number_unsigned_t*>());
        return;
      case T::number_float:
        AppendFloat(out_, *v.template get_ptr<const typename J::number_float_t*>());
        return;
      case T::string:
        AppendQuoted(out_, *v.template get_ptr<const typename J::string_t*>());
        return;
      case T::binary:
        // As Go writes a byte slice: standard base64 text.
        AppendBase64(out_, *v.template get_ptr<const typename J::binary_t*>());
        return;
      case T::array:
        Array(*v.template get_ptr<const typename J::array_t*>());
        return;
      case T::object:
        Object(*v.template get_ptr<const typename J::object_t*>());
        return;
    }
    out_.append("null");
  }

 private:
  void Array(const typename J::array_t& a) {
    if (a.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    ++depth_;
    bool first = true;
    for (const J& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      Newline();
      Value(e);
    }
    --depth_;
    Newline();
    out_.push_back(']');
  }

  void Object(const typename J::object_t& o) {
    if (o.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    ++depth_;
    bool first = true;
    for (const auto& [key, val] : o) {
      if (!first) out_.push_back(',');
      first = false;
      Newline();
      AppendQuoted(out_, key);
      out_.append(pretty_ ? ": " : ":");
      Value(val);
    }
    --depth_;
    Newline();
    out_.push_back('}');
  }

  void Newline() {
    if (!pretty_) return;
    size_t want = 1 + depth_ * indent_.size();
    while (pad_.size() < want) pad_.append(indent_);
    out_.append(pad_, 0, want);
  }

  std::string& out_;
  std::string_view indent_;
  bool pretty_;
  size_t depth_ = 0;
  std::string pad_;  // "\n" followed by indents, reused for every line
};

template <typename J>
std::string Write(const J& v, std::string_view indent, bool pretty) {
  std::string out;
  out.reserve(256);
  Writer<J>(out, indent, pretty).Value(v);
  return out;
}

// Nesting deeper than this is refused when parsing: our writer and
// nlohmann's copy and compare recurse per level.
constexpr size_t kMaxDepth = 10000;

bool TooDeep(std::string_view text) {
  if (text.size() <= kMaxDepth) return false;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i] (i at the backslash), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Other decoders (Go's among them) read ill-formed UTF-8 and unpaired
// surrogate escapes in strings as U+FFFD, while nlohmann refuses them. Text
// from model services and tools can carry either, so the parse is retried on
// a copy with those replaced. Returns false when there is nothing to replace.
bool ReplaceInvalidText(std::string_view text, std::string& out) {
  bool changed = false;
  bool in_string = false;
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // Nothing is copied until the first replacement: most texts that fail to
  // parse are merely not JSON, and can be as large as a request body.
  auto keep = [&](size_t from, size_t len) {
    if (changed) out.append(text.substr(from, len));
  };
  auto replace = [&](size_t at, std::string_view with) {
    if (!changed) {
      out.reserve(n + 16);
      out.append(text.substr(0, at));
      changed = true;
    }
    out.append(with);
  };
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = Utf8SeqLen(p + i, n - i);
      if (len == 0) {
        replace(i, "\xEF\xBF\xBD");
        ++i;
      } else {
        keep(i, len);
        i += len;
      }
      continue;
    }
    if (in_string && c == '\\') {
      int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          keep(i, 12);
          i += 12;
        } else {
          replace(i, "\\ufffd");
          i += 6;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, "\\ufffd");
        i += 6;
        continue;
      }
      keep(i, i + 1 < n ? 2 : 1);
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    keep(i, 1);
    ++i;
  }
  return changed;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string ParserMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (size_t close = m.find("] "); close != std::string_view::npos) {
      m.remove_prefix(close + 2);
    }
  }
  return std::string(m);
}

template <typename J>
Result<J> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail("exceeded max depth");
  try {
    return J::parse(text.data(), text.data() + text.size());
  } catch (const std::exception& first) {
    std::string fixed;
    if (!ReplaceInvalidText(text, fixed)) return Fail(ParserMessage(first));
    try {
      return J::parse(fixed.data(), fixed.data() + fixed.size());
    } catch (const std::exception& second) {
      return Fail(ParserMessage(second));
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] {
    if (i > start) out.append(s.data() + start, i - start);
  };
  while (i < n) {
    unsigned char c = p[i];
    uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      size_t len = Utf8SeqLen(p + i, n - i);
      if (len == 0) {
        flush();
        out.append("\\ufffd");
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush();
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        start = i += 3;
        continue;
      }
      i += len;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    start = ++i;
  }
  flush();
  out.push_back('"');
}

void AppendFloat(std::string& out, double d) {
  // JSON has no NaN or infinity; null is the one value every reader accepts.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as d, as "d.ddde±XX".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = r.ptr - buf;
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7"; positive exponents are at least 21 and keep their form.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Fixed form from those digits, padded with zeros: std::to_chars in fixed
  // form would print the exact binary value of a large number instead
  // (1152921504606846976 where the shortest form is 1152921504606847000).
  std::string_view text(buf, n);
  size_t e = text.find('e');
  int exp = 0;
  std::from_chars(buf + e + (text[e + 1] == '+' ? 2 : 1), buf + n, exp);
  char digits[24];
  size_t nd = 0;
  size_t i = 0;
  if (text[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  for (; i < e; ++i) {
    if (text[i] != '.') digits[nd++] = text[i];
  }
  if (exp >= 0) {
    auto int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, nd - int_len);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

std::string Marshal(const OrderedJson& v) { return Write(v, "", false); }
std::string Marshal(const Json& v) { return Write(v, "", false); }
std::string MarshalIndent(const OrderedJson& v, std::string_view indent) {
  return Write(v, indent, true);
}
std::string MarshalIndent(const Json& v, std::string_view indent) {
  return Write(v, indent, true);
}

void AppendIndented(std::string& out, const OrderedJson& v, size_t depth,
                    std::string_view indent) {
  Writer<OrderedJson> w(out, indent, true);
  w.SetDepth(depth);
  w.Value(v);
}

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) {
  return Parse<OrderedJson>(text);
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = *obj.get_ptr<const Json::object_t*>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [k, v] : members) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

// ---- Fast reading ----

// The reader is linked into test programs and the server module; the
// executable opens it as a module on the first fast read, and without the
// module every read goes to the reference parser.
extern "C" __attribute__((weak, visibility("hidden"))) const nimbo_fj_api* nimbo_fj_get(void);

namespace {

constexpr const char* kFastModule = "nimbo-json.so";
// Set once, before the first view exists (views come only from ParseFast).
const nimbo_fj_api* fast_api = nullptr;
std::atomic<bool> fast_api_ready{false};

const nimbo_fj_api* FastApi() {
  static const nimbo_fj_api* api = [] {
    nimbo_fj_get_fn* get = nimbo_fj_get;
    if (get == nullptr) {
      auto mod = LoadModule(kFastModule);
      if (!mod) return static_cast<const nimbo_fj_api*>(nullptr);
      auto sym = (*mod)->Symbol<nimbo_fj_get_fn>("nimbo_fj_get");
      if (!sym) return static_cast<const nimbo_fj_api*>(nullptr);
      get = *sym;
    }
    const nimbo_fj_api* a = get();
    if (a == nullptr || a->abi != NIMBO_FJ_ABI) return static_cast<const nimbo_fj_api*>(nullptr);
    fast_api = a;
    fast_api_ready.store(true, std::memory_order_release);
    return a;
  }();
  return api;
}

}  // namespace

struct JsonViewAccess {
  static nimbo_fj_value Get(const JsonView& v) {
    nimbo_fj_value x;
    std::memcpy(&x, v.raw_, sizeof x);
    return x;
  }
  static JsonView Make(const nimbo_fj_value& x) {
    JsonView v;
    std::memcpy(v.raw_, &x, sizeof x);
    return v;
  }
};
static_assert(sizeof(nimbo_fj_value) == sizeof(JsonView));

namespace {
nimbo_fj_value El(const JsonView& v) { return JsonViewAccess::Get(v); }
}  // namespace

JsonView::Kind JsonView::kind() const {
  nimbo_fj_value x = El(*this);
  switch (fast_api->kind(&x)) {
    case NIMBO_FJ_ARRAY: return Kind::kArray;
    case NIMBO_FJ_OBJECT: return Kind::kObject;
    case NIMBO_FJ_INT: return Kind::kInt;
    case NIMBO_FJ_UINT: return Kind::kUint;
    case NIMBO_FJ_DOUBLE: return Kind::kDouble;
    case NIMBO_FJ_STRING: return Kind::kString;
    case NIMBO_FJ_BOOL: return Kind::kBool;
    default: return Kind::kNull;
  }
}

std::string_view JsonView::String() const {
  nimbo_fj_value x = El(*this);
  const char* data = nullptr;
  size_t len = 0;
  fast_api->string(&x, &data, &len);
  return {data, len};
}
bool JsonView::Bool() const {
  nimbo_fj_value x = El(*this);
  return fast_api->boolean(&x) != 0;
}
int64_t JsonView::Int() const {
  nimbo_fj_value x = El(*this);
  return fast_api->int64(&x);
}
uint64_t JsonView::Uint() const {
  nimbo_fj_value x = El(*this);
  return fast_api->uint64(&x);
}
double JsonView::Double() const {
  nimbo_fj_value x = El(*this);
  return fast_api->number(&x);
}
size_t JsonView::Size() const {
  nimbo_fj_value x = El(*this);
  return fast_api->size(&x);
}

bool JsonView::walk(bool members, void* fn, Visit visit) const {
  // The reader's frames lie between here and fn, so nothing may be thrown
  // through them: an exception stops the walk and is thrown again here.
  struct Walk {
    void* fn;
    Visit visit;
    std::exception_ptr failure;
  } w{fn, visit, nullptr};
  auto trampoline = [](void* ctx, const char* key, size_t key_len,
                       const nimbo_fj_value* value) -> int {
    auto* w = static_cast<Walk*>(ctx);
    try {
      return w->visit(w->fn, std::string_view(key == nullptr ? "" : key, key_len),
                      JsonViewAccess::Make(*value))
                 ? 1
                 : 0;
    } catch (...) {
      w->failure = std::current_exception();
      return 0;
    }
  };
  nimbo_fj_value x = El(*this);
  bool done = fast_api->walk(&x, members ? 1 : 0, trampoline, &w) != 0;
  if (w.failure) std::rethrow_exception(w.failure);
  return done;
}

Json JsonView::ToJson() const {
  switch (kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return Bool();
    case Kind::kInt: return Int();
    case Kind::kUint: return Uint();
    case Kind::kDouble: return Double();
    case Kind::kString: return std::string(String());
    case Kind::kArray: {
      Json a = Json::array();
      a.get_ptr<Json::array_t*>()->reserve(Size());
      Elements([&](JsonView v) {
        a.push_back(v.ToJson());
        return true;
      });
      return a;
    }
    case Kind::kObject: {
      Json o = Json::object();
      // A repeated key keeps its last value, as ParseJSON does.
      Members([&](std::string_view k, JsonView v) {
        o[std::string(k)] = v.ToJson();
        return true;
      });
      return o;
    }
  }
  return nullptr;
}

namespace {

// Opening the module (and the C++ runtime it brings) costs more than the
// reference parser spends on a small document, so a small read opens it only
// when a caller has said that many reads follow.
constexpr size_t kSmallDocument = 128 << 10;
std::atomic<bool> many_reads{false};

}  // namespace

void ExpectManyFastReads() { many_reads.store(true, std::memory_order_relaxed); }

bool ParseFast(std::string_view text, const std::function<bool(JsonView)>& fn) {
  if (nimbo_fj_get == nullptr && fast_api_ready.load(std::memory_order_acquire) == false &&
      text.size() < kSmallDocument && !many_reads.load(std::memory_order_relaxed)) {
    return false;
  }
  const nimbo_fj_api* api = FastApi();
  if (api == nullptr) return false;
  nimbo_fj_value root;
  // The parser's depth is the bracket depth, as TooDeep counts it.
  void* doc = api->parse(text.data(), text.size(), kMaxDepth, &root);
  if (doc == nullptr) return false;
  struct Held {
    const nimbo_fj_api* api;
    void* doc;
    ~Held() { api->release(doc); }
  } held{api, doc};
  return fn(JsonViewAccess::Make(root));
}

std::string_view JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array:
    case Json::value_t::binary: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

JsonReader::JsonReader(const Json& obj, std::string_view record)
    : obj_(obj.is_object() ? &obj : nullptr), record_(record) {
  if (!obj.is_object() && !obj.is_null()) {
    err_ = fmt::format("json: cannot unmarshal {} into value of type {}", JsonKind(obj),
                       record_);
  }
}

const Json* JsonReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  return FindKey(*obj_, key);
}

void JsonReader::TypeError(std::string_view key, const Json& v, std::string_view type) {
  if (!err_.empty()) return;
  std::string kind(JsonKind(v));
  // A number that does not fit a whole-number field names its value, as in
  // "number 3.5".
  if (v.is_number() && (type == "int64" || type == "int")) {
    kind += ' ';
    if (v.is_number_float()) {
      AppendFloat(kind, v.get<double>());
    } else if (v.is_number_unsigned()) {
      AppendUint(kind, v.get<uint64_t>());
    } else {
      AppendInt(kind, v.get<int64_t>());
    }
  }
  err_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kind, record_,
                     key, type);
}

void JsonReader::Str(std::string_view key, std::string& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void JsonReader::Bool(std::string_view key, bool& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

namespace {

// The whole number a JSON number holds, if it holds one in [lo, hi].
std::optional<int64_t> WholeNumber(const Json& v, int64_t lo, int64_t hi) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) return std::nullopt;
    return x;
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(x);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Compare in double: hi itself may not be representable, 2^63 is.
    if (d < static_cast<double>(lo) || d >= std::ldexp(1.0, 63) ||
        d > static_cast<double>(hi)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

void JsonReader::Int(std::string_view key, int64_t& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  auto x = WholeNumber(*v, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
  if (!x) return TypeError(key, *v, "int64");
  out = *x;
}

void JsonReader::Int(std::string_view key, int& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  auto x = WholeNumber(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!x) return TypeError(key, *v, "int");
  out = static_cast<int>(*x);
}

void JsonReader::Double(std::string_view key, double& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return TypeError(key, *v, "float64");
  out = v->get<double>();
}

void JsonReader::StrList(std::string_view key, std::vector<std::string>& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      return TypeError(key, e, "string");
    }
  }
  out = std::move(list);
}

void JsonReader::StrList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  std::vector<std::string> list;
  StrList(key, list);
  if (err_.empty()) out = std::move(list);
}

void JsonReader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      m[k];
    } else if (e.is_string()) {
      m[k] = e.get_ref<const std::string&>();
    } else {
      return TypeError(key, e, "string");
    }
  }
  out = std::move(m);
}

void JsonReader::Raw(std::string_view key, Json& out) {
  if (!err_.empty()) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  out = *v;
}

void JsonReader::SetError(std::string message) {
  if (err_.empty()) err_ = std::move(message);
}

nimbo::Status JsonReader::Status() const {
  if (err_.empty()) return Ok();
  return Fail(err_);
}

}  // namespace nimbo::platform
