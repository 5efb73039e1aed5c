#include "internal/platform/json.h"

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>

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

// Eight bytes at a time: which hold a byte of interest.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t ZeroByteIn(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
inline uint64_t ByteIn(uint64_t w, char c) {
  return ZeroByteIn(w ^ (kOnes * static_cast<uint8_t>(c)));
}
// A control character, or a byte of a multi-byte sequence.
inline uint64_t ControlOrHighIn(uint64_t w) {
  return ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
}

// The bytes of the eight that end a plain run of string text when reading
// (a quote, a backslash, a control character or a byte of a multi-byte
// sequence), as their high bits. Only the lowest is exact (a borrow may
// mark a byte above it), which is all a scan needs.
inline uint64_t ReadSpecials(uint64_t w) {
  return ByteIn(w, '"') | ByteIn(w, '\\') | ControlOrHighIn(w);
}
// When writing: also the bytes escaped for HTML.
inline uint64_t WriteSpecials(uint64_t w) {
  return ByteIn(w, '"') | ByteIn(w, '\\') | ByteIn(w, '<') | ByteIn(w, '>') | ByteIn(w, '&') |
         ControlOrHighIn(w);
}
// The number of plain bytes before the first special one.
inline size_t PlainBytes(uint64_t specials) {
  return static_cast<size_t>(std::countr_zero(specials)) / 8;
}

char* Put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

char* PutUtf8(char* w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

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

bool TooDeep(std::string_view text) {
  if (text.size() <= kMaxJsonDepth) return false;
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
        if (++depth > kMaxJsonDepth) return true;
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

// `parse(first, last)` is J::parse, with a callback or without. `cut_short`,
// when given, is set to whether the failure came at the end of the text:
// nlohmann counts the read that found no more input as one byte past the
// end, so a failure there means the text stopped inside a value.
template <typename J, typename P>
Result<J> ParseWith(std::string_view text, const P& parse, bool* cut_short = nullptr) {
  if (TooDeep(text)) return Fail("exceeded max depth");
  auto attempt = [&](std::string_view t) -> Result<J> {
    try {
      return parse(t.data(), t.data() + t.size());
    } catch (const nlohmann::json::parse_error& e) {
      if (cut_short != nullptr) *cut_short = e.byte > t.size();
      return Fail(ParserMessage(e));
    } catch (const std::exception& e) {
      if (cut_short != nullptr) *cut_short = false;
      return Fail(ParserMessage(e));
    }
  };
  auto first = attempt(text);
  if (first) return first;
  std::string fixed;
  if (!ReplaceInvalidText(text, fixed)) return first;
  return attempt(fixed);
}

template <typename J>
Result<J> Parse(std::string_view text, bool* cut_short = nullptr) {
  return ParseWith<J>(
      text, [](const char* first, const char* last) { return J::parse(first, last); }, cut_short);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // A piece at a time, written in place: at most six bytes out for each
    // byte in, and a multi-byte sequence may end three bytes past the piece.
    const size_t end = std::min(n, i + 16384);
    const size_t at = out.size();
    out.resize_and_overwrite(at + (end - i) * 6 + 8, [&](char* buf, size_t) {
      char* w = buf + at;
      while (i < end) {
        while (end - i >= 8) {
          uint64_t x;
          std::memcpy(&x, p + i, sizeof x);
          // All eight are written; only the plain ones count.
          std::memcpy(w, p + i, sizeof x);
          const uint64_t specials = WriteSpecials(x);
          const size_t plain = specials == 0 ? 8 : PlainBytes(specials);
          w += plain;
          i += plain;
          if (plain < 8) break;
        }
        if (i >= end) break;
        const unsigned char c = p[i];
        const uint8_t cls = kByteClass[c];
        if (cls == 0) {
          *w++ = static_cast<char>(c);
          ++i;
          continue;
        }
        if (cls == 2) {
          const size_t len = Utf8SeqLen(p + i, n - i);
          if (len == 0) {
            w = Put(w, "\\ufffd");
            ++i;
          } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                     (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            // U+2028 and U+2029 end lines in JavaScript.
            w = Put(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
            i += 3;
          } else {
            std::memcpy(w, p + i, len);
            w += len;
            i += len;
          }
          continue;
        }
        switch (c) {
          case '"':
            w = Put(w, "\\\"");
            break;
          case '\\':
            w = Put(w, "\\\\");
            break;
          case '\b':
            w = Put(w, "\\b");
            break;
          case '\f':
            w = Put(w, "\\f");
            break;
          case '\n':
            w = Put(w, "\\n");
            break;
          case '\r':
            w = Put(w, "\\r");
            break;
          case '\t':
            w = Put(w, "\\t");
            break;
          default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            w = Put(w, std::string_view(esc, sizeof esc));
          }
        }
        ++i;
      }
      return static_cast<size_t>(w - buf);
    });
  }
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
std::string MarshalIndent(const Json& v, std::string_view indent) { return Write(v, indent, true); }

void AppendIndented(std::string& out, const OrderedJson& v, size_t depth, std::string_view indent) {
  Writer<OrderedJson> w(out, indent, true);
  w.SetDepth(depth);
  w.Value(v);
}

void AppendIndented(std::string& out, const Json& v, size_t depth, std::string_view indent) {
  Writer<Json> w(out, indent, true);
  w.SetDepth(depth);
  w.Value(v);
}

void AppendCompact(std::string& out, const Json& v) { Writer<Json>(out, "", false).Value(v); }

size_t JsonDepth(const Json& v) {
  if (!v.is_structured()) return 0;
  size_t inner = 0;
  for (const Json& e : v) inner = std::max(inner, JsonDepth(e));
  return inner + 1;
}

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
bool JsonCutShort(std::string_view text) {
  bool cut = false;
  return !Parse<Json>(text, &cut) && cut;
}

Result<Json> ParseJSON(std::string_view text, std::vector<std::string>& repeated) {
  // Each key with whether it was named as repeated yet.
  std::unordered_map<std::string, bool> seen;
  auto parse = [&](const char* first, const char* last) {
    seen.clear();
    repeated.clear();
    // Keys of the outermost object are reported at depth 1.
    Json::parser_callback_t note = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event != Json::parse_event_t::key || depth != 1) return true;
      const auto& key = parsed.get_ref<const std::string&>();
      auto [it, fresh] = seen.try_emplace(key, false);
      if (!fresh && !it->second) {
        it->second = true;
        repeated.push_back(key);
      }
      return true;
    };
    return Json::parse(first, last, note);
  };
  auto out = ParseWith<Json>(text, parse);
  if (!out) repeated.clear();
  return out;
}
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return Parse<OrderedJson>(text); }

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = *obj.get_ptr<const Json::object_t*>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [k, v] : members) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

// ---- Reading straight from the text ----

namespace {

constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}
constexpr std::array<int8_t, 256> kHexValue = MakeHexTable();

// Four hex digits at p, or -1.
int Hex4(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // The table holds numbers (-1: not a digit), not characters.
  // NOLINTNEXTLINE(bugprone-signed-char-misuse)
  const int a = kHexValue[u[0]], b = kHexValue[u[1]], c = kHexValue[u[2]], d = kHexValue[u[3]];
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

}  // namespace

void JsonScanner::skipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

JsonScanner::Kind JsonScanner::Peek() {
  if (!ok_) return Kind::kBad;
  skipSpace();
  if (p_ == end_) return Kind::kBad;
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kBad;
  }
}

bool JsonScanner::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail();
  }
  p_ += word.size();
  return true;
}

bool JsonScanner::TakeNull() { return Peek() == Kind::kNull && literal("null"); }

bool JsonScanner::ReadBool(bool& out) {
  if (Peek() != Kind::kBool) return fail();
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

bool JsonScanner::ReadString(std::string& out) {
  if (Peek() != Kind::kString) return fail();
  ++p_;
  return readStringBody(out);
}

bool JsonScanner::readStringBody(std::string& out) {
  // The extent first, checked as it goes; most strings hold no escape and
  // are then copied in one piece.
  const char* start = p_;
  bool escaped = false;
  for (;;) {
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, sizeof w);
      const uint64_t specials = ReadSpecials(w);
      if (specials != 0) {
        p_ += PlainBytes(specials);
        break;
      }
      p_ += 8;
    }
    if (p_ == end_) return fail();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c == '\\') {
      // What follows is checked when unescaping; an escaped quote is no end.
      escaped = true;
      if (end_ - p_ < 2) return fail();
      p_ += 2;
      continue;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      // ParseJSON reads ill-formed UTF-8 as U+FFFD, after a retry.
      const size_t len =
          Utf8SeqLen(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(end_ - p_));
      if (len == 0) return fail();
      p_ += len;
      continue;
    }
    ++p_;
  }
  const char* close = p_++;
  if (!escaped) {
    out.assign(start, close);
    return true;
  }
  // An escape is never shorter than what it stands for; the eight bytes
  // of room past the end let runs be copied a word at a time.
  bool good = true;
  out.resize_and_overwrite(static_cast<size_t>(close - start) + 8, [&](char* buf, size_t) {
    char* w = buf;
    const char* r = start;
    while (r < close) {
      while (close - r >= 8) {
        uint64_t x;
        std::memcpy(&x, r, sizeof x);
        std::memcpy(w, r, sizeof x);
        const uint64_t backslash = ByteIn(x, '\\');
        const size_t plain = backslash == 0 ? 8 : PlainBytes(backslash);
        w += plain;
        r += plain;
        if (plain < 8) break;
      }
      while (r < close && *r != '\\') *w++ = *r++;
      if (r == close) break;
      const char e = r[1];
      r += 2;
      switch (e) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '/':
          *w++ = '/';
          break;
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          const int unit = close - r >= 4 ? Hex4(r) : -1;
          // ParseJSON reads an unpaired surrogate as U+FFFD, after a retry.
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            good = false;
            return size_t{0};
          }
          r += 4;
          auto cp = static_cast<uint32_t>(unit);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = close - r >= 6 && r[0] == '\\' && r[1] == 'u' ? Hex4(r + 2) : -1;
            if (low < 0xDC00 || low > 0xDFFF) {
              good = false;
              return size_t{0};
            }
            r += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
          }
          w = PutUtf8(w, cp);
          break;
        }
        default:
          good = false;
          return size_t{0};
      }
    }
    return static_cast<size_t>(w - buf);
  });
  return good || fail();
}

bool JsonScanner::scanNumber(std::string_view& text, bool& whole) {
  if (Peek() != Kind::kNumber) return fail();
  const char* start = p_;
  auto digits = [&] {
    const char* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > from;
  };
  if (*p_ == '-') ++p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return fail();
  }
  whole = true;
  if (p_ < end_ && *p_ == '.') {
    whole = false;
    ++p_;
    if (!digits()) return fail();
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    whole = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return fail();
  }
  text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonScanner::ReadInt(int64_t& out) {
  std::string_view text;
  bool whole = false;
  if (!scanNumber(text, whole) || !whole) return fail();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return fail();
  return true;
}

namespace {

// A number as ParseJSON gives it: whole numbers as int64 (negative) or
// uint64, anything else, and whole numbers beyond 64 bits, as the nearest
// double. False when it is beyond a double's range.
bool NumberValue(std::string_view text, bool whole, Json& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (whole) {
    if (text[0] == '-') {
      int64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    }
  }
  double d = 0;
  if (auto r = std::from_chars(b, e, d); r.ec != std::errc() || r.ptr != e) return false;
  out = d;
  return true;
}

double AsDouble(const Json& n) {
  if (n.is_number_unsigned()) return static_cast<double>(n.get<uint64_t>());
  if (n.is_number_integer()) return static_cast<double>(n.get<int64_t>());
  return n.get<double>();
}

}  // namespace

bool JsonScanner::ReadDouble(double& out) {
  std::string_view text;
  bool whole = false;
  Json n;
  // Through the value ParseJSON would hold, so that -0 reads as 0 and a
  // whole number rounds as its integer does.
  if (!scanNumber(text, whole) || !NumberValue(text, whole, n)) return fail();
  out = AsDouble(n);
  return true;
}

bool JsonScanner::enter() {
  if (depth_ + open_ >= kMaxJsonDepth) return fail();
  first_.set(open_++);
  ++p_;
  return true;
}

bool JsonScanner::BeginObject() { return Peek() == Kind::kObject ? enter() : fail(); }
bool JsonScanner::BeginArray() { return Peek() == Kind::kArray ? enter() : fail(); }

bool JsonScanner::separate(char close) {
  if (!ok_ || open_ == 0) return fail();
  skipSpace();
  if (p_ == end_) return fail();
  if (*p_ == close) {
    // After a comma ("[1,]") the value read in between failed already.
    ++p_;
    --open_;
    return false;
  }
  if (!first_[open_ - 1]) {
    if (*p_ != ',') return fail();
    ++p_;
    skipSpace();
  }
  first_.reset(open_ - 1);
  return true;
}

bool JsonScanner::NextMember(std::string_view& key) {
  if (!separate('}')) return false;
  if (p_ == end_ || *p_ != '"') return fail();
  ++p_;
  if (!readStringBody(key_)) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return fail();
  ++p_;
  key = key_;
  return true;
}

bool JsonScanner::NextElement() { return separate(']'); }

bool JsonScanner::ReadJson(Json& out, bool numbersAsDoubles) {
  switch (Peek()) {
    case Kind::kNull:
      out = nullptr;
      return literal("null");
    case Kind::kBool: {
      bool b = false;
      if (!ReadBool(b)) return false;
      out = b;
      return true;
    }
    case Kind::kNumber: {
      std::string_view text;
      bool whole = false;
      if (!scanNumber(text, whole) || !NumberValue(text, whole, out)) return fail();
      if (numbersAsDoubles) out = AsDouble(out);
      return true;
    }
    case Kind::kString: {
      std::string s;
      if (!ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case Kind::kArray: {
      out = Json::array();
      if (!BeginArray()) return false;
      while (NextElement()) {
        Json e;
        if (!ReadJson(e, numbersAsDoubles)) return false;
        out.push_back(std::move(e));
      }
      return ok_;
    }
    case Kind::kObject: {
      out = Json::object();
      if (!BeginObject()) return false;
      std::string_view key;
      while (NextMember(key)) {
        Json& slot = out[std::string(key)];
        if (!ReadJson(slot, numbersAsDoubles)) return false;
      }
      return ok_;
    }
    case Kind::kBad:
      break;
  }
  return fail();
}

bool JsonScanner::Skip() {
  switch (Peek()) {
    case Kind::kNull:
      return literal("null");
    case Kind::kBool: {
      bool b = false;
      return ReadBool(b);
    }
    case Kind::kNumber: {
      std::string_view text;
      bool whole = false;
      Json n;
      return scanNumber(text, whole) && (NumberValue(text, whole, n) || fail());
    }
    case Kind::kString: {
      ++p_;
      return readStringBody(skipped_);
    }
    case Kind::kArray:
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!Skip()) return false;
      }
      return ok_;
    case Kind::kObject: {
      if (!BeginObject()) return false;
      std::string_view key;
      while (NextMember(key)) {
        if (!Skip()) return false;
      }
      return ok_;
    }
    case Kind::kBad:
      break;
  }
  return fail();
}

bool JsonScanner::SplitArray(std::vector<std::string_view>& elements) {
  if (Peek() != Kind::kArray) return fail();
  ++p_;
  size_t nesting = 0;  // brackets open inside the current element
  const char* start = nullptr;
  auto close = [&](const char* at) {
    const char* e = at;
    while (e > start && (e[-1] == ' ' || e[-1] == '\n' || e[-1] == '\r' || e[-1] == '\t')) --e;
    elements.emplace_back(start, static_cast<size_t>(e - start));
  };
  for (;;) {
    skipSpace();
    if (p_ == end_) return fail();
    if (start == nullptr) {
      if (*p_ == ']' && elements.empty()) {
        ++p_;
        return true;
      }
      start = p_;
    }
    const char c = *p_;
    if (c == '"') {
      // To the closing quote, past escaped ones.
      for (++p_;;) {
        while (end_ - p_ >= 8) {
          uint64_t w;
          std::memcpy(&w, p_, sizeof w);
          const uint64_t stop = ByteIn(w, '"') | ByteIn(w, '\\');
          if (stop != 0) {
            p_ += PlainBytes(stop);
            break;
          }
          p_ += 8;
        }
        if (p_ == end_) return fail();
        if (*p_ == '"') break;
        p_ += *p_ == '\\' ? 2 : 1;
        if (p_ > end_) return fail();
      }
      ++p_;
    } else if (c == '[' || c == '{') {
      ++nesting;
      ++p_;
    } else if (c == ']' || c == '}') {
      if (nesting == 0) {
        if (c != ']') return fail();
        close(p_);
        ++p_;
        return true;
      }
      --nesting;
      ++p_;
    } else if (c == ',' && nesting == 0) {
      close(p_);
      start = nullptr;
      ++p_;
    } else {
      ++p_;
    }
  }
}

bool JsonScanner::AtEnd() {
  if (!ok_) return false;
  skipSpace();
  return p_ == end_ && open_ == 0;
}

std::string_view JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
    case Json::value_t::binary:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
  }
  return "null";
}

JsonReader::JsonReader(const Json& obj, std::string_view record)
    : obj_(obj.is_object() ? &obj : nullptr), record_(record) {
  if (!obj.is_object() && !obj.is_null()) {
    err_ = fmt::format("json: cannot unmarshal {} into value of type {}", JsonKind(obj), record_);
  }
}

const Json* JsonReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  return FindKey(*obj_, key);
}

const Json* JsonReader::FindPresent(std::string_view key) const {
  const Json* v = Find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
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
  err_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kind, record_, key,
                     type);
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
    if (d < static_cast<double>(lo) || d >= std::ldexp(1.0, 63) || d > static_cast<double>(hi)) {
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
  auto x =
      WholeNumber(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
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
