// The session file's writer and decoders, all driven by the field tables of
// fields.h; the file's form is described in fileform.h. What a member's C++
// type means in the file is decided here, by the overloads of writeValue,
// readRef and readFast.
#include "internal/session/codec.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/memory.h"
#include "internal/platform/parallel.h"
#include "internal/platform/strings.h"
#include "internal/session/fields.h"
#include "internal/session/fileform.h"

namespace nimbo::session {
namespace {

using fields::Field;
using fields::NullableList;
using fields::Omit;
using fields::Record;
using platform::Json;
using platform::JsonReader;
using platform::JsonScanner;
using platform::Time;

template <typename T>
concept IsRecord = requires { Record<T>::kFields; };

template <typename R, typename Fn>
void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Record<R>::kFields);
}

// ---- Writing ----

// Sessions of this many messages are encoded a message at a time.
constexpr size_t kEncodeApartFrom = 256;

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

std::optional<double> nonFinite(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto bad = nonFinite(e)) return bad;
    }
  }
  return std::nullopt;
}

// Where the writer is. In the file form (`strict`) a value that would not
// read back as it is (NaN and infinities, which JSON cannot hold; nesting
// deeper than readers take) is an error, the first one kept; replies write
// such numbers as null, as Marshal does.
struct Writer {
  std::string& out;
  bool indented;
  bool strict;
  // When set, a cached message is not copied into `out`: its place there
  // and its bytes are noted instead.
  std::vector<std::pair<size_t, const std::string*>>* marks = nullptr;
  std::optional<Error> failure{};
  std::string pad = "\n";  // "\n" and indents, reused for every line

  void newline(size_t depth) {
    if (!indented) return;
    const size_t want = 1 + 2 * depth;
    while (pad.size() < want) pad.append("  ");
    out.append(pad, 0, want);
  }
  // Before an element or member on the line of `depth`.
  void next(size_t depth, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    newline(depth);
  }
  void key(std::string_view k) {
    platform::AppendQuoted(out, k);
    out.append(indented ? ": " : ":");
  }
  void fail(Error e) {
    if (strict && !failure) failure = std::move(e);
  }
};

bool isEmpty(const std::string& v) { return v.empty(); }
template <typename E>
bool isEmpty(const platform::Kind<E>& v) {
  return v.empty();
}
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(double v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
bool isEmpty(const Time&) { return false; }
// A free object (a call's input, a part's metadata) is left out only when
// absent: an empty object written as {} reads back as {}, where leaving it
// out would read back as null (a call made without arguments would lose its
// input on every reload and export).
bool isEmpty(const Json& v) { return v.is_null(); }
template <typename T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

template <IsRecord R>
void writeRecord(Writer& w, const R& r, size_t depth);

// Each value is written where the writer stands, as it reads nested `depth`
// levels deep.
void writeValue(Writer& w, const std::string& v, size_t) { platform::AppendQuoted(w.out, v); }
template <typename E>
void writeValue(Writer& w, const platform::Kind<E>& v, size_t) {
  platform::AppendQuoted(w.out, v.Text());
}

void writeValue(Writer& w, int64_t v, size_t) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

void writeValue(Writer& w, double v, size_t) {
  if (!std::isfinite(v)) w.fail(Errorf("json: unsupported value: {}", floatText(v)));
  platform::AppendFloat(w.out, v);
}

void writeValue(Writer& w, bool v, size_t) { w.out.append(v ? "true" : "false"); }

void writeValue(Writer& w, const Time& v, size_t) {
  platform::AppendQuoted(w.out, v.FormatRFC3339Nano());
}

void writeValue(Writer& w, const std::vector<std::string>& v, size_t depth) {
  if (v.empty()) {
    w.out.append("[]");
    return;
  }
  w.out.push_back('[');
  bool first = true;
  for (const std::string& s : v) {
    w.next(depth + 1, first);
    platform::AppendQuoted(w.out, s);
  }
  w.newline(depth);
  w.out.push_back(']');
}

void writeValue(Writer& w, const std::optional<std::vector<std::string>>& v, size_t depth) {
  if (!v) {
    w.out.append("null");
    return;
  }
  writeValue(w, *v, depth);
}

// Free objects keep nlohmann::json's sorted key order.
void writeValue(Writer& w, const Json& v, size_t depth) {
  if (w.strict) {
    if (auto bad = nonFinite(v)) w.fail(Errorf("json: unsupported value: {}", floatText(*bad)));
    if (depth + platform::JsonDepth(v) > platform::kMaxJsonDepth) {
      w.fail(Error("json: exceeded max depth"));
    }
  }
  if (w.indented) {
    platform::AppendIndented(w.out, v, depth);
  } else {
    platform::AppendCompact(w.out, v);
  }
}

// `cache`, for the messages of the file form: one entry per element.
template <IsRecord T>
void writeList(Writer& w, const std::vector<T>& v, size_t depth,
               std::vector<std::string>* cache = nullptr) {
  if (v.empty()) {
    w.out.append("[]");
    return;
  }
  w.out.push_back('[');
  bool first = true;
  for (size_t i = 0; i < v.size(); ++i) {
    w.next(depth + 1, first);
    if (cache == nullptr) {
      writeRecord(w, v[i], depth + 1);
      continue;
    }
    std::string& enc = (*cache)[i];
    if (enc.empty()) {
      Writer one{.out = enc, .indented = w.indented, .strict = w.strict};
      writeRecord(one, v[i], depth + 1);
      if (one.failure) {
        enc.clear();
        w.fail(*one.failure);
        return;
      }
    }
    if (w.marks != nullptr) {
      w.marks->emplace_back(w.out.size(), &enc);
    } else {
      w.out.append(enc);
    }
  }
  w.newline(depth);
  w.out.push_back(']');
}

template <IsRecord T>
void writeValue(Writer& w, const std::vector<T>& v, size_t depth) {
  writeList(w, v, depth);
}

template <IsRecord T>
void writeValue(Writer& w, const std::optional<T>& v, size_t depth) {
  if (!v) {
    w.out.append("null");
    return;
  }
  writeRecord(w, *v, depth);
}

template <typename R, typename T>
void writeField(Writer& w, const R& r, const Field<R, T>& f, size_t depth, bool& first,
                std::vector<std::string>*) {
  const T& v = r.*(f.member);
  if (f.omit == Omit::kWhenEmpty && isEmpty(v)) return;
  w.next(depth + 1, first);
  w.key(f.key);
  writeValue(w, v, depth + 1);
}

template <typename R, typename T>
void writeField(Writer& w, const R& r, const NullableList<R, T>& f, size_t depth, bool& first,
                std::vector<std::string>* cache) {
  w.next(depth + 1, first);
  w.key(f.key);
  const T& list = r.*(f.member);
  if (list.empty()) {
    w.out.append(r.*(f.isNull) ? "null" : "[]");
    return;
  }
  writeList(w, list, depth + 1, cache);
}

// `cache` reaches the record's list of messages only (the session's).
template <IsRecord R>
void writeRecord(Writer& w, const R& r, size_t depth, std::vector<std::string>* cache) {
  w.out.push_back('{');
  bool first = true;
  forEachField<R>([&](const auto& f) { writeField(w, r, f, depth, first, cache); });
  if (first) {
    w.out.push_back('}');
    return;
  }
  w.newline(depth);
  w.out.push_back('}');
}

template <IsRecord R>
void writeRecord(Writer& w, const R& r, size_t depth) {
  writeRecord(w, r, depth, nullptr);
}

// About the bytes a message takes in the file, so that its encoding is
// made in one allocation: its texts, a tenth more for escapes, and the
// keys, times and indentation around them.
size_t sizeHint(const Message& m) {
  size_t n =
      320 + m.Content.size() + m.ID.size() + m.AgentName.size() + m.FinishReason.Text().size();
  for (const Part& p : m.Parts) {
    n += 200 + p.Content.size() + p.Content.size() / 10 + p.ToolID.size() + p.ToolName.size() +
         p.Title.size() + (p.ToolInput.empty() ? 0 : 128);
  }
  return n + m.Content.size() / 10;
}

// Fills in the cache's missing messages, on threads when many are new. A
// message that fails to encode is left empty here, and encoded again in
// the file's order when the session is written, so that its error is the
// first one.
void encodeMessages(const Session& s, std::vector<std::string>& cache) {
  cache.resize(s.Messages.size());
  std::vector<size_t> fresh;
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].empty()) fresh.push_back(i);
  }
  platform::ParallelFor(fresh.size(), {.perThread = 128}, [&](size_t k, size_t) {
    std::string& enc = cache[fresh[k]];
    enc.reserve(sizeHint(s.Messages[fresh[k]]));
    Writer one{.out = enc, .indented = true, .strict = true};
    writeRecord(one, s.Messages[fresh[k]], form::kMessageDepth);
    if (one.failure) enc.clear();
  });
}

// ---- The reference decoder ----
//
// Over the generic parser's tree, with the loose rules of the file format:
// keys matched exactly, else without regard to case; missing and null
// fields left empty; the first value of a wrong kind fails the whole file.

Error kindError(const Json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", platform::JsonKind(v), field,
                type);
}

nimbo::Status checkObject(const Json& v, std::string_view field, std::string_view type) {
  if (!v.is_object()) return Fail(kindError(v, field, type));
  return Ok();
}

template <IsRecord R>
nimbo::Status decodeRecord(const Json& v, R& r);

// A record inside another: `field` names it in errors ("Message.parts").
template <IsRecord T>
nimbo::Status decodeNested(const Json& v, T& out, std::string_view field) {
  if (auto st = checkObject(v, field, Record<T>::kName); !st) return st;
  return decodeRecord(v, out);
}

struct RefContext {
  JsonReader& reader;
  const Json& obj;
  std::string_view record;
  std::string_view key;
  std::string field() const { return fmt::format("{}.{}", record, key); }
};

void readRef(const RefContext& c, std::string& out) { c.reader.Str(c.key, out); }
template <typename E>
void readRef(const RefContext& c, platform::Kind<E>& out) {
  std::string text(out.Text());
  c.reader.Str(c.key, text);
  out = platform::Kind<E>::Parse(text);
}
void readRef(const RefContext& c, int64_t& out) { c.reader.Int(c.key, out); }
void readRef(const RefContext& c, double& out) { c.reader.Double(c.key, out); }
void readRef(const RefContext& c, bool& out) { c.reader.Bool(c.key, out); }
void readRef(const RefContext& c, std::vector<std::string>& out) { c.reader.StrList(c.key, out); }
void readRef(const RefContext& c, std::optional<std::vector<std::string>>& out) {
  c.reader.StrList(c.key, out);
}

void readRef(const RefContext& c, Time& out) {
  if (!c.reader.ok()) return;
  const Json* v = platform::FindKey(c.obj, c.key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    c.reader.SetError(kindError(*v, c.field(), "Time").What());
    return;
  }
  auto t = Time::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    c.reader.SetError(t.error().What());
    return;
  }
  out = *t;
}

// Numbers inside free objects read as doubles, so that a value written back
// has the form any reader of these files gives it.
void numbersAsDoubles(Json& v) {
  if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    v = static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& e : v) numbersAsDoubles(e);
  }
}

void readRef(const RefContext& c, Json& out) {
  if (!c.reader.ok()) return;
  c.reader.Raw(c.key, out);
  if (!c.reader.ok() || out.is_null()) return;
  if (!out.is_object()) {
    Json bad = std::move(out);
    out = Json();
    c.reader.SetError(kindError(bad, c.field(), "object").What());
    return;
  }
  numbersAsDoubles(out);
}

template <IsRecord T>
void readRef(const RefContext& c, std::optional<T>& out) {
  c.reader.Object(c.key, [&](const Json& o) {
    out.emplace();
    return decodeNested(o, *out, c.field());
  });
}

template <IsRecord T>
nimbo::Status readRefList(const RefContext& c, const Json& a, std::vector<T>& out) {
  const std::string field = c.field();
  if (!a.is_array()) {
    return Fail(kindError(a, field, fmt::format("[]{}", Record<T>::kName)));
  }
  out.reserve(a.size());
  for (const Json& e : a) {
    T x;
    if (!e.is_null()) {
      if (auto st = decodeNested(e, x, field); !st) return st;
    }
    out.push_back(std::move(x));
  }
  return Ok();
}

template <IsRecord T>
void readRef(const RefContext& c, std::vector<T>& out) {
  c.reader.Object(c.key, [&](const Json& a) { return readRefList(c, a, out); });
}

template <typename R, typename T>
void readRefField(JsonReader& r, const Json& v, R& rec, const Field<R, T>& f) {
  readRef(RefContext{r, v, Record<R>::kName, f.key}, rec.*(f.member));
}

template <typename R, typename T>
void readRefField(JsonReader& r, const Json& v, R& rec, const NullableList<R, T>& f) {
  rec.*(f.isNull) = true;
  const RefContext c{r, v, Record<R>::kName, f.key};
  r.Object(f.key, [&](const Json& a) -> nimbo::Status {
    if (auto st = readRefList(c, a, rec.*(f.member)); !st) return st;
    rec.*(f.isNull) = false;
    return Ok();
  });
}

template <IsRecord R>
nimbo::Status decodeRecord(const Json& v, R& rec) {
  // A bare null reads as an empty record, as a null field does.
  JsonReader r(v, Record<R>::kName);
  forEachField<R>([&](const auto& f) { readRefField(r, v, rec, f); });
  return r.Status();
}

// ---- The fast decoder ----
//
// Straight from the text, through JsonScanner. It takes only exact keys,
// each once, and values of the kinds the reference decoder takes without
// converting; anything else (a key that matches a field only without regard
// to case, a repeated field, a whole number written as 3.0, a time that
// does not parse, text the scanner leaves to the generic parser) gives up,
// and the reference decoder reads the document instead.

template <IsRecord R>
bool readRecordFast(JsonScanner& in, R& r);

bool readFast(JsonScanner& in, std::string& out) { return in.ReadString(out); }
template <typename E>
bool readFast(JsonScanner& in, platform::Kind<E>& out) {
  thread_local std::string text;
  if (!in.ReadString(text)) return false;
  out = platform::Kind<E>::Parse(text);
  return true;
}
bool readFast(JsonScanner& in, int64_t& out) { return in.ReadInt(out); }
bool readFast(JsonScanner& in, double& out) { return in.ReadDouble(out); }
bool readFast(JsonScanner& in, bool& out) { return in.ReadBool(out); }

bool readFast(JsonScanner& in, Time& out) {
  std::string text;
  if (!in.ReadString(text)) return false;
  auto t = Time::ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

bool readFast(JsonScanner& in, std::vector<std::string>& out) {
  if (!in.BeginArray()) return false;
  while (in.NextElement()) {
    std::string& e = out.emplace_back();
    if (!in.TakeNull() && !in.ReadString(e)) return false;
  }
  return in.ok();
}

bool readFast(JsonScanner& in, std::optional<std::vector<std::string>>& out) {
  return readFast(in, out.emplace());
}

bool readFast(JsonScanner& in, Json& out) {
  return in.Peek() == JsonScanner::Kind::kObject && in.ReadJson(out, true);
}

template <IsRecord T>
bool readFast(JsonScanner& in, std::optional<T>& out) {
  return readRecordFast(in, out.emplace());
}

template <IsRecord T>
bool readFast(JsonScanner& in, std::vector<T>& out) {
  if (!in.BeginArray()) return false;
  while (in.NextElement()) {
    T& x = out.emplace_back();
    if (in.TakeNull()) continue;
    if (!readRecordFast(in, x)) return false;
  }
  return in.ok();
}

template <typename R, typename T>
bool readFastField(JsonScanner& in, R& r, const Field<R, T>& f) {
  if (in.TakeNull()) return true;
  return readFast(in, r.*(f.member));
}

// A session's messages are most of a large file, and independent of each
// other: beyond this much text they are cut apart and read on threads.
constexpr size_t kSplitFrom = 1 << 20;

template <typename R, IsRecord T>
bool readFastField(JsonScanner& in, R& r, const NullableList<R, std::vector<T>>& f) {
  if (in.TakeNull()) return true;
  r.*(f.isNull) = false;
  std::vector<T>& list = r.*(f.member);
  if (in.Remaining() < kSplitFrom) return readFast(in, list);
  std::vector<std::string_view> texts;
  if (!in.SplitArray(texts)) return false;
  list.resize(texts.size());
  const size_t depth = in.Depth() + 1;
  std::atomic<bool> good{true};
  platform::ParallelFor(texts.size(), {.perThread = 32}, [&](size_t i, size_t) {
    if (!good.load(std::memory_order_relaxed)) return;
    JsonScanner one(texts[i], depth);
    const bool read = one.TakeNull() || (one.ok() && readRecordFast(one, list[i]));
    if (!read || !one.AtEnd()) good.store(false, std::memory_order_relaxed);
  });
  return good.load();
}

template <typename R>
constexpr size_t kFieldCount = std::tuple_size_v<decltype(Record<R>::kFields)>;

template <typename R, size_t... I>
constexpr auto keysOf(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<R>::kFields).key...};
}

template <typename R, size_t I>
bool readFastAt(JsonScanner& in, R& r) {
  return readFastField(in, r, std::get<I>(Record<R>::kFields));
}

template <typename R, size_t... I>
constexpr auto readersOf(std::index_sequence<I...>) {
  return std::array<bool (*)(JsonScanner&, R&), sizeof...(I)>{&readFastAt<R, I>...};
}

template <typename R>
void resetNullable(R& r) {
  forEachField<R>([&](const auto& f) {
    if constexpr (requires { f.isNull; }) r.*(f.isNull) = true;
  });
}

template <IsRecord R>
bool readRecordFast(JsonScanner& in, R& r) {
  static constexpr size_t kN = kFieldCount<R>;
  static_assert(kN <= 32);
  static constexpr auto kKeys = keysOf<R>(std::make_index_sequence<kN>{});
  static constexpr auto kReaders = readersOf<R>(std::make_index_sequence<kN>{});
  resetNullable(r);
  if (!in.BeginObject()) return false;
  uint32_t seen = 0;
  size_t expected = 0;  // files in our form hold the fields in table order
  std::string_view key;
  while (in.NextMember(key)) {
    size_t i = expected < kN && kKeys[expected] == key ? expected : 0;
    while (i < kN && kKeys[i] != key) ++i;
    if (i == kN) {
      // Unknown, unless it names a field in other letter case.
      for (std::string_view known : kKeys) {
        if (platform::EqualFoldASCII(known, key)) return false;
      }
      if (!in.Skip()) return false;
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!kReaders[i](in, r)) return false;
    expected = i + 1;
  }
  return in.ok();
}

}  // namespace

Result<std::string> EncodeSessionFile(const Session& s, std::vector<std::string>* cache) {
  // Messages are encoded apart (in the cache, or here for this write) and
  // then put together.
  std::vector<std::string> apart;
  if (cache == nullptr && s.Messages.size() >= kEncodeApartFrom) cache = &apart;
  std::string out;
  size_t size = 512;
  if (cache != nullptr) {
    encodeMessages(s, *cache);
    for (const std::string& c : *cache) size += c.size() + 8;
  }
  platform::ReserveLarge(out, size);
  Writer w{.out = out, .indented = true, .strict = true};
  writeRecord(w, s, 0, cache);
  if (w.failure) return FailWrap("failed to marshal session", *w.failure);
  return out;
}

nimbo::Status EncodeSessionPieces(const Session& s, std::vector<std::string>& cache,
                                  std::string& glue, std::vector<std::string_view>& pieces) {
  encodeMessages(s, cache);
  std::vector<std::pair<size_t, const std::string*>> marks;
  glue.clear();
  glue.reserve(512 + 8 * s.Messages.size());
  Writer w{.out = glue, .indented = true, .strict = true, .marks = &marks};
  writeRecord(w, s, 0, &cache);
  if (w.failure) return FailWrap("failed to marshal session", *w.failure);
  pieces.clear();
  pieces.reserve(2 * marks.size() + 1);
  size_t at = 0;
  for (const auto& [offset, enc] : marks) {
    pieces.push_back(std::string_view(glue).substr(at, offset - at));
    pieces.push_back(*enc);
    at = offset;
  }
  pieces.push_back(std::string_view(glue).substr(at));
  return Ok();
}

Result<std::string> MarshalSession(const Session& s) { return EncodeSessionFile(s, nullptr); }

void AppendJSON(std::string& out, const Session& s, JsonForm form, size_t depth) {
  Writer w{.out = out, .indented = form == JsonForm::kIndented, .strict = false};
  writeRecord(w, s, depth);
}

void AppendMessagesJSON(std::string& out, const Session& s, JsonForm form) {
  Writer w{.out = out, .indented = form == JsonForm::kIndented, .strict = false};
  if (s.Messages.empty()) {
    out.append(s.NullMessages ? "null" : "[]");
    return;
  }
  writeList(w, s.Messages, 0);
}

bool DecodeFast(std::string_view data, Session& out) {
  JsonScanner in(data);
  return readRecordFast(in, out) && in.AtEnd();
}

bool DecodeFileMessage(std::string_view text, Message& out) {
  JsonScanner in(text, form::kMessageDepth);
  return readRecordFast(in, out) && in.AtEnd();
}

bool EncodeFileMessage(const Message& m, std::string& out) {
  out.clear();
  out.reserve(sizeHint(m));
  Writer w{.out = out, .indented = true, .strict = true};
  writeRecord(w, m, form::kMessageDepth);
  return !w.failure;
}

Result<Session> DecodeReference(std::string_view data) {
  std::vector<std::string> repeated;
  auto parsed = platform::ParseJSON(data, repeated);
  if (!parsed) return Fail(parsed.error());
  // A file is found by its identifier, from its first bytes when it is in
  // our form; of two, those name the first and a decode the last. Such a
  // file is no session, so that every command finds it the same way
  // (taking the last would mean reading every file whole at each open).
  if (std::find(repeated.begin(), repeated.end(), "id") != repeated.end()) {
    return Fail("json: field Session.id given twice");
  }
  Session s;
  if (auto st = decodeRecord(*parsed, s); !st) return Fail(st.error());
  return s;
}

Result<Session> ParseSession(std::string_view data) {
  {
    Session s;
    if (DecodeFast(data, s)) return s;
  }
  return DecodeReference(data);
}

bool ValidID(std::string_view id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace nimbo::session
