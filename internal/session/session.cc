#include "internal/session/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/session/compaction.h"

namespace nimbo::session {

using platform::Json;
using platform::JsonReader;
using platform::OrderedJson;
using platform::Time;

namespace {

// ---- Writing ----

void putTime(OrderedJson& j, const char* key, const Time& t) { j[key] = t.FormatRFC3339Nano(); }

void putText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <typename N>
void putNumber(OrderedJson& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}

void putFlag(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// Free objects keep nlohmann::json's sorted key order when copied over.
void putObject(OrderedJson& j, const char* key, const Json& v) {
  if (!v.empty()) j[key] = OrderedJson(v);
}

OrderedJson stringList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OrderedJson toJSON(const StepTokens& t) {
  OrderedJson j = OrderedJson::object();
  j["input"] = t.Input;
  j["output"] = t.Output;
  j["reasoning"] = t.Reasoning;
  j["cache_read"] = t.CacheRead;
  j["cache_write"] = t.CacheWrite;
  return j;
}

OrderedJson toJSON(const MessageError& e) {
  OrderedJson j = OrderedJson::object();
  j["type"] = e.Type;
  j["message"] = e.Message;
  putText(j, "code", e.Code);
  return j;
}

OrderedJson toJSON(const Summary& s) {
  OrderedJson j = OrderedJson::object();
  j["additions"] = s.Additions;
  j["deletions"] = s.Deletions;
  j["files"] = s.Files ? stringList(*s.Files) : OrderedJson(nullptr);
  j["file_count"] = s.FileCount;
  j["tokens_in"] = s.TokensIn;
  j["tokens_out"] = s.TokensOut;
  j["tool_calls"] = s.ToolCalls;
  j["total_cost"] = s.TotalCost;
  return j;
}

OrderedJson toJSON(const RevertInfo& r) {
  OrderedJson j = OrderedJson::object();
  j["message_id"] = r.MessageID;
  putText(j, "part_id", r.PartID);
  putText(j, "snapshot", r.Snapshot);
  putText(j, "diff", r.Diff);
  return j;
}

// The JSON writer cannot represent NaN or infinities; a session holding one
// is refused rather than written in a form that reads back differently.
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

std::optional<double> nonFinite(const Session& s) {
  auto check = [](double d) -> std::optional<double> {
    if (!std::isfinite(d)) return d;
    return std::nullopt;
  };
  if (s.Summary) {
    if (auto bad = check(s.Summary->TotalCost)) return bad;
  }
  for (const Message& m : s.Messages) {
    if (auto bad = check(m.Cost)) return bad;
    for (const Part& p : m.Parts) {
      if (auto bad = check(p.StepCost)) return bad;
      if (auto bad = nonFinite(p.ToolInput)) return bad;
      if (auto bad = nonFinite(p.Metadata)) return bad;
    }
  }
  return std::nullopt;
}

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// ---- Reading ----

Error kindError(const Json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", platform::JsonKind(v), field,
                type);
}

void readTime(JsonReader& r, const Json& obj, std::string_view record, std::string_view key,
              Time& out) {
  if (!r.ok()) return;
  const Json* v = platform::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    r.SetError(kindError(*v, fmt::format("{}.{}", record, key), "Time").What());
    return;
  }
  auto t = Time::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    r.SetError(t.error().What());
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

void readObject(JsonReader& r, std::string_view record, std::string_view key, Json& out) {
  if (!r.ok()) return;
  r.Raw(key, out);
  if (!r.ok() || out.is_null()) return;
  if (!out.is_object()) {
    Json bad = std::move(out);
    out = Json();
    r.SetError(kindError(bad, fmt::format("{}.{}", record, key), "object").What());
    return;
  }
  numbersAsDoubles(out);
}

nimbo::Status checkObject(const Json& v, std::string_view field, std::string_view type) {
  if (!v.is_object()) return std::unexpected(kindError(v, field, type));
  return Ok();
}

nimbo::Status decodeStepTokens(const Json& v, StepTokens& t) {
  if (auto st = checkObject(v, "Part.step_tokens", "StepTokens"); !st) return st;
  JsonReader r(v, "StepTokens");
  r.Int("input", t.Input);
  r.Int("output", t.Output);
  r.Int("reasoning", t.Reasoning);
  r.Int("cache_read", t.CacheRead);
  r.Int("cache_write", t.CacheWrite);
  return r.Status();
}

nimbo::Status decodePart(const Json& v, Part& p) {
  if (auto st = checkObject(v, "Message.parts", "Part"); !st) return st;
  JsonReader r(v, "Part");
  r.Str("type", p.Type);
  r.Str("content", p.Content);
  r.Str("tool_id", p.ToolID);
  r.Str("tool_name", p.ToolName);
  readObject(r, "Part", "tool_input", p.ToolInput);
  r.Bool("is_error", p.IsError);
  r.Bool("is_compacted", p.IsCompacted);
  r.Bool("is_synthetic", p.IsSynthetic);
  r.Str("status", p.Status);
  r.Str("snapshot", p.Snapshot);
  r.Str("patch_hash", p.PatchHash);
  r.StrList("patch_files", p.PatchFiles);
  readTime(r, v, "Part", "started_at", p.StartedAt);
  readTime(r, v, "Part", "ended_at", p.EndedAt);
  r.Double("step_cost", p.StepCost);
  r.Object("step_tokens", [&](const Json& o) {
    p.StepTokens.emplace();
    return decodeStepTokens(o, *p.StepTokens);
  });
  r.Str("title", p.Title);
  readObject(r, "Part", "metadata", p.Metadata);
  return r.Status();
}

nimbo::Status decodeMessageError(const Json& v, MessageError& e) {
  if (auto st = checkObject(v, "Message.error", "MessageError"); !st) return st;
  JsonReader r(v, "MessageError");
  r.Str("type", e.Type);
  r.Str("message", e.Message);
  r.Str("code", e.Code);
  return r.Status();
}

nimbo::Status decodeMessage(const Json& v, Message& m) {
  if (auto st = checkObject(v, "Session.messages", "Message"); !st) return st;
  JsonReader r(v, "Message");
  r.Str("id", m.ID);
  r.Str("role", m.Role);
  r.Str("content", m.Content);
  r.Object("parts", [&](const Json& a) -> nimbo::Status {
    if (!a.is_array()) return std::unexpected(kindError(a, "Message.parts", "[]Part"));
    m.Parts.reserve(a.size());
    for (const Json& e : a) {
      Part p;
      if (!e.is_null()) {
        if (auto st = decodePart(e, p); !st) return st;
      }
      m.Parts.push_back(std::move(p));
    }
    return Ok();
  });
  readTime(r, v, "Message", "created_at", m.CreatedAt);
  readTime(r, v, "Message", "completed_at", m.CompletedAt);
  r.Int("tokens_in", m.TokensIn);
  r.Int("tokens_out", m.TokensOut);
  r.Int("tokens_cache", m.TokensCache);
  r.Double("cost", m.Cost);
  r.Bool("is_summary", m.IsSummary);
  r.Str("agent_name", m.AgentName);
  r.Str("parent_msg_id", m.ParentMsgID);
  r.Str("variant", m.Variant);
  r.Str("model_id", m.ModelID);
  r.Str("provider_id", m.ProviderID);
  r.Str("finish_reason", m.FinishReason);
  r.Object("error", [&](const Json& o) {
    m.Error.emplace();
    return decodeMessageError(o, *m.Error);
  });
  return r.Status();
}

nimbo::Status decodeSummary(const Json& v, Summary& s) {
  if (auto st = checkObject(v, "Session.summary", "Summary"); !st) return st;
  JsonReader r(v, "Summary");
  r.Int("additions", s.Additions);
  r.Int("deletions", s.Deletions);
  r.StrList("files", s.Files);
  r.Int("file_count", s.FileCount);
  r.Int("tokens_in", s.TokensIn);
  r.Int("tokens_out", s.TokensOut);
  r.Int("tool_calls", s.ToolCalls);
  r.Double("total_cost", s.TotalCost);
  return r.Status();
}

nimbo::Status decodeRevert(const Json& v, RevertInfo& ri) {
  if (auto st = checkObject(v, "Session.revert", "RevertInfo"); !st) return st;
  JsonReader r(v, "RevertInfo");
  r.Str("message_id", ri.MessageID);
  r.Str("part_id", ri.PartID);
  r.Str("snapshot", ri.Snapshot);
  r.Str("diff", ri.Diff);
  return r.Status();
}

nimbo::Status decodeSession(const Json& v, Session& s) {
  s.NullMessages = true;
  // A bare null reads as an empty record, as a null field does.
  JsonReader r(v, "Session");
  r.Str("id", s.ID);
  r.Str("title", s.Title);
  r.Str("agent", s.Agent);
  r.Str("model", s.Model);
  r.Str("provider", s.Provider);
  r.Str("parent_id", s.ParentID);
  readTime(r, v, "Session", "created_at", s.CreatedAt);
  readTime(r, v, "Session", "updated_at", s.UpdatedAt);
  r.Object("messages", [&](const Json& a) -> nimbo::Status {
    if (!a.is_array()) return std::unexpected(kindError(a, "Session.messages", "[]Message"));
    s.NullMessages = false;
    s.Messages.reserve(a.size());
    for (const Json& e : a) {
      Message m;
      if (!e.is_null()) {
        if (auto st = decodeMessage(e, m); !st) return st;
      }
      s.Messages.push_back(std::move(m));
    }
    return Ok();
  });
  r.Object("summary", [&](const Json& o) {
    s.Summary.emplace();
    return decodeSummary(o, *s.Summary);
  });
  r.Str("status", s.Status);
  r.Object("revert", [&](const Json& o) {
    s.Revert.emplace();
    return decodeRevert(o, *s.Revert);
  });
  return r.Status();
}

// ---- Fast reading ----
//
// Files in the form we write are read through the platform's fast parser
// and this decoder, which takes only exact keys and values of the expected
// kinds. Whatever it cannot be sure to read as the reference decoder above
// does (a key that matches a field only without regard to case, a repeated
// field, a value of another kind, a time that does not parse) makes it give
// up, and the reference decoder reads the document instead: its results and
// error texts stay the only ones.

using platform::JsonView;
using Kind = JsonView::Kind;

bool fastStr(JsonView v, std::string& out) {
  if (v.IsNull()) return true;
  if (v.kind() != Kind::kString) return false;
  out.assign(v.String());
  return true;
}

bool fastInt(JsonView v, int64_t& out) {
  if (v.IsNull()) return true;
  if (v.kind() != Kind::kInt) return false;
  out = v.Int();
  return true;
}

bool fastDouble(JsonView v, double& out) {
  if (v.IsNull()) return true;
  if (!v.IsNumber()) return false;
  out = v.Double();
  return true;
}

bool fastBool(JsonView v, bool& out) {
  if (v.IsNull()) return true;
  if (v.kind() != Kind::kBool) return false;
  out = v.Bool();
  return true;
}

bool fastTime(JsonView v, Time& out) {
  if (v.IsNull()) return true;
  if (v.kind() != Kind::kString) return false;
  auto t = Time::ParseRFC3339(v.String());
  if (!t) return false;
  out = *t;
  return true;
}

// Free objects: numbers as doubles, as numbersAsDoubles leaves them.
Json freeValue(JsonView v) {
  switch (v.kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return v.Bool();
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble: return v.Double();
    case Kind::kString: return std::string(v.String());
    case Kind::kArray: {
      Json a = Json::array();
      v.Elements([&](JsonView e) {
        a.push_back(freeValue(e));
        return true;
      });
      return a;
    }
    case Kind::kObject: {
      Json o = Json::object();
      v.Members([&](std::string_view k, JsonView e) {
        o[std::string(k)] = freeValue(e);
        return true;
      });
      return o;
    }
  }
  return nullptr;
}

bool fastObject(JsonView v, Json& out) {
  if (v.IsNull()) return true;
  if (v.kind() != Kind::kObject) return false;
  out = freeValue(v);
  return true;
}

bool fastStrList(JsonView v, std::vector<std::string>& out) {
  if (v.kind() != Kind::kArray) return false;
  out.reserve(v.Size());
  return v.Elements([&](JsonView e) {
    if (e.IsNull()) {
      out.emplace_back();
      return true;
    }
    if (e.kind() != Kind::kString) return false;
    out.emplace_back(e.String());
    return true;
  });
}

// Walks the members of a record whose keys are `keys`: set(index, value)
// for each known key; unknown keys are skipped.
template <size_t N, typename Set>
bool fastRecord(JsonView v, const std::array<std::string_view, N>& keys, Set&& set) {
  static_assert(N <= 32);
  if (v.kind() != Kind::kObject) return false;
  uint32_t seen = 0;
  return v.Members([&](std::string_view k, JsonView value) {
    size_t i = 0;
    while (i < N && keys[i] != k) ++i;
    if (i == N) {
      // Unknown, unless it names a field in other letter case.
      for (std::string_view known : keys) {
        if (platform::EqualFold(known, k)) return false;
      }
      return true;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    return set(i, value);
  });
}

template <typename T, typename Fn>
bool fastOptional(JsonView v, std::optional<T>& out, Fn&& decode) {
  if (v.IsNull()) return true;
  out.emplace();
  return decode(v, *out);
}

bool fastStepTokens(JsonView v, StepTokens& t) {
  static constexpr std::array<std::string_view, 5> kKeys = {"input", "output", "reasoning",
                                                            "cache_read", "cache_write"};
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    switch (i) {
      case 0: return fastInt(x, t.Input);
      case 1: return fastInt(x, t.Output);
      case 2: return fastInt(x, t.Reasoning);
      case 3: return fastInt(x, t.CacheRead);
      default: return fastInt(x, t.CacheWrite);
    }
  });
}

bool fastPart(JsonView v, Part& p) {
  static constexpr std::array<std::string_view, 18> kKeys = {
      "type",       "content",   "tool_id",    "tool_name",   "tool_input", "is_error",
      "is_compacted", "is_synthetic", "status", "snapshot",   "patch_hash", "patch_files",
      "started_at", "ended_at",  "step_cost",  "step_tokens", "title",      "metadata"};
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    switch (i) {
      case 0: return fastStr(x, p.Type);
      case 1: return fastStr(x, p.Content);
      case 2: return fastStr(x, p.ToolID);
      case 3: return fastStr(x, p.ToolName);
      case 4: return fastObject(x, p.ToolInput);
      case 5: return fastBool(x, p.IsError);
      case 6: return fastBool(x, p.IsCompacted);
      case 7: return fastBool(x, p.IsSynthetic);
      case 8: return fastStr(x, p.Status);
      case 9: return fastStr(x, p.Snapshot);
      case 10: return fastStr(x, p.PatchHash);
      case 11: return x.IsNull() || fastStrList(x, p.PatchFiles);
      case 12: return fastTime(x, p.StartedAt);
      case 13: return fastTime(x, p.EndedAt);
      case 14: return fastDouble(x, p.StepCost);
      case 15: return fastOptional(x, p.StepTokens, fastStepTokens);
      case 16: return fastStr(x, p.Title);
      default: return fastObject(x, p.Metadata);
    }
  });
}

bool fastMessageError(JsonView v, MessageError& e) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "message", "code"};
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    return fastStr(x, i == 0 ? e.Type : i == 1 ? e.Message : e.Code);
  });
}

bool fastMessage(JsonView v, Message& m) {
  static constexpr std::array<std::string_view, 18> kKeys = {
      "id",         "role",         "content",   "parts",      "created_at",  "completed_at",
      "tokens_in",  "tokens_out",   "tokens_cache", "cost",    "is_summary",  "agent_name",
      "parent_msg_id", "variant",   "model_id",  "provider_id", "finish_reason", "error"};
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    switch (i) {
      case 0: return fastStr(x, m.ID);
      case 1: return fastStr(x, m.Role);
      case 2: return fastStr(x, m.Content);
      case 3:
        if (x.IsNull()) return true;
        if (x.kind() != Kind::kArray) return false;
        m.Parts.reserve(x.Size());
        return x.Elements([&](JsonView e) {
          Part& p = m.Parts.emplace_back();
          return e.IsNull() || fastPart(e, p);
        });
      case 4: return fastTime(x, m.CreatedAt);
      case 5: return fastTime(x, m.CompletedAt);
      case 6: return fastInt(x, m.TokensIn);
      case 7: return fastInt(x, m.TokensOut);
      case 8: return fastInt(x, m.TokensCache);
      case 9: return fastDouble(x, m.Cost);
      case 10: return fastBool(x, m.IsSummary);
      case 11: return fastStr(x, m.AgentName);
      case 12: return fastStr(x, m.ParentMsgID);
      case 13: return fastStr(x, m.Variant);
      case 14: return fastStr(x, m.ModelID);
      case 15: return fastStr(x, m.ProviderID);
      case 16: return fastStr(x, m.FinishReason);
      default: return fastOptional(x, m.Error, fastMessageError);
    }
  });
}

bool fastSummary(JsonView v, Summary& s) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "additions", "deletions", "files", "file_count", "tokens_in", "tokens_out", "tool_calls",
      "total_cost"};
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    switch (i) {
      case 0: return fastInt(x, s.Additions);
      case 1: return fastInt(x, s.Deletions);
      case 2:
        if (x.IsNull()) return true;
        s.Files.emplace();
        return fastStrList(x, *s.Files);
      case 3: return fastInt(x, s.FileCount);
      case 4: return fastInt(x, s.TokensIn);
      case 5: return fastInt(x, s.TokensOut);
      case 6: return fastInt(x, s.ToolCalls);
      default: return fastDouble(x, s.TotalCost);
    }
  });
}

bool fastRevert(JsonView v, RevertInfo& r) {
  static constexpr std::array<std::string_view, 4> kKeys = {"message_id", "part_id", "snapshot",
                                                            "diff"};
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    return fastStr(x, i == 0 ? r.MessageID : i == 1 ? r.PartID : i == 2 ? r.Snapshot : r.Diff);
  });
}

bool fastSession(JsonView v, Session& s) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "id",         "title",      "agent",    "model",   "provider", "parent_id",
      "created_at", "updated_at", "messages", "summary", "status",   "revert"};
  s.NullMessages = true;
  return fastRecord(v, kKeys, [&](size_t i, JsonView x) {
    switch (i) {
      case 0: return fastStr(x, s.ID);
      case 1: return fastStr(x, s.Title);
      case 2: return fastStr(x, s.Agent);
      case 3: return fastStr(x, s.Model);
      case 4: return fastStr(x, s.Provider);
      case 5: return fastStr(x, s.ParentID);
      case 6: return fastTime(x, s.CreatedAt);
      case 7: return fastTime(x, s.UpdatedAt);
      case 8:
        if (x.IsNull()) return true;
        if (x.kind() != Kind::kArray) return false;
        s.NullMessages = false;
        s.Messages.reserve(x.Size());
        return x.Elements([&](JsonView e) {
          Message& m = s.Messages.emplace_back();
          return e.IsNull() || fastMessage(e, m);
        });
      case 9: return fastOptional(x, s.Summary, fastSummary);
      case 10: return fastStr(x, s.Status);
      default: return fastOptional(x, s.Revert, fastRevert);
    }
  });
}

// ---- Writing with reused message encodings ----

void appendMember(std::string& out, bool& first, std::string_view key, const OrderedJson& v) {
  out.append(first ? "\n  " : ",\n  ");
  first = false;
  platform::AppendQuoted(out, key);
  out.append(": ");
  platform::AppendIndented(out, v, 1);
}

// The bytes MarshalSession gives, from the messages' encodings in `cache`
// (filled in where missing). Checks for NaN and infinities in the order
// MarshalSession does; encoded messages have passed that check already.
Result<std::string> encodeSession(const Session& s, std::vector<std::string>& cache) {
  if (s.Summary && !std::isfinite(s.Summary->TotalCost)) {
    return FailWrap("failed to marshal session",
                    Errorf("json: unsupported value: {}", floatText(s.Summary->TotalCost)));
  }
  cache.resize(s.Messages.size());
  size_t total = 512;
  for (size_t i = 0; i < s.Messages.size(); ++i) {
    std::string& enc = cache[i];
    if (enc.empty()) {
      Session one;
      one.Messages.push_back(s.Messages[i]);
      if (auto bad = nonFinite(one)) {
        enc.clear();
        return FailWrap("failed to marshal session",
                        Errorf("json: unsupported value: {}", floatText(*bad)));
      }
      platform::AppendIndented(enc, ToJSON(s.Messages[i]), 2);
    }
    total += enc.size() + 6;
  }

  std::string out;
  out.reserve(total);
  out.push_back('{');
  bool first = true;
  appendMember(out, first, "id", s.ID);
  appendMember(out, first, "title", s.Title);
  appendMember(out, first, "agent", s.Agent);
  appendMember(out, first, "model", s.Model);
  appendMember(out, first, "provider", s.Provider);
  if (!s.ParentID.empty()) appendMember(out, first, "parent_id", s.ParentID);
  appendMember(out, first, "created_at", s.CreatedAt.FormatRFC3339Nano());
  appendMember(out, first, "updated_at", s.UpdatedAt.FormatRFC3339Nano());
  out.append(",\n  \"messages\": ");
  if (s.Messages.empty()) {
    out.append(s.NullMessages ? "null" : "[]");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < cache.size(); ++i) {
      out.append(i == 0 ? "\n    " : ",\n    ");
      out.append(cache[i]);
    }
    out.append("\n  ]");
  }
  if (s.Summary) appendMember(out, first, "summary", toJSON(*s.Summary));
  appendMember(out, first, "status", s.Status);
  if (s.Revert) appendMember(out, first, "revert", toJSON(*s.Revert));
  out.append("\n}");
  return out;
}

}  // namespace

// ---- Records ----

OrderedJson ToJSON(const Part& p) {
  OrderedJson j = OrderedJson::object();
  j["type"] = p.Type;
  putText(j, "content", p.Content);
  putText(j, "tool_id", p.ToolID);
  putText(j, "tool_name", p.ToolName);
  putObject(j, "tool_input", p.ToolInput);
  putFlag(j, "is_error", p.IsError);
  putFlag(j, "is_compacted", p.IsCompacted);
  putFlag(j, "is_synthetic", p.IsSynthetic);
  putText(j, "status", p.Status);
  putText(j, "snapshot", p.Snapshot);
  putText(j, "patch_hash", p.PatchHash);
  if (!p.PatchFiles.empty()) j["patch_files"] = stringList(p.PatchFiles);
  putTime(j, "started_at", p.StartedAt);
  putTime(j, "ended_at", p.EndedAt);
  putNumber(j, "step_cost", p.StepCost);
  if (p.StepTokens) j["step_tokens"] = toJSON(*p.StepTokens);
  putText(j, "title", p.Title);
  putObject(j, "metadata", p.Metadata);
  return j;
}

OrderedJson ToJSON(const Message& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.ID;
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Parts.empty()) {
    OrderedJson parts = OrderedJson::array();
    for (const Part& p : m.Parts) parts.push_back(ToJSON(p));
    j["parts"] = std::move(parts);
  }
  putTime(j, "created_at", m.CreatedAt);
  putTime(j, "completed_at", m.CompletedAt);
  putNumber(j, "tokens_in", m.TokensIn);
  putNumber(j, "tokens_out", m.TokensOut);
  putNumber(j, "tokens_cache", m.TokensCache);
  putNumber(j, "cost", m.Cost);
  putFlag(j, "is_summary", m.IsSummary);
  putText(j, "agent_name", m.AgentName);
  putText(j, "parent_msg_id", m.ParentMsgID);
  putText(j, "variant", m.Variant);
  putText(j, "model_id", m.ModelID);
  putText(j, "provider_id", m.ProviderID);
  putText(j, "finish_reason", m.FinishReason);
  if (m.Error) j["error"] = toJSON(*m.Error);
  return j;
}

OrderedJson ToJSON(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.ID;
  j["title"] = s.Title;
  j["agent"] = s.Agent;
  j["model"] = s.Model;
  j["provider"] = s.Provider;
  putText(j, "parent_id", s.ParentID);
  putTime(j, "created_at", s.CreatedAt);
  putTime(j, "updated_at", s.UpdatedAt);
  if (s.NullMessages && s.Messages.empty()) {
    j["messages"] = nullptr;
  } else {
    OrderedJson msgs = OrderedJson::array();
    for (const Message& m : s.Messages) msgs.push_back(ToJSON(m));
    j["messages"] = std::move(msgs);
  }
  if (s.Summary) j["summary"] = toJSON(*s.Summary);
  j["status"] = s.Status;
  if (s.Revert) j["revert"] = toJSON(*s.Revert);
  return j;
}

Result<std::string> MarshalSession(const Session& s) {
  if (auto bad = nonFinite(s)) {
    return FailWrap("failed to marshal session",
                    Errorf("json: unsupported value: {}", floatText(*bad)));
  }
  return platform::MarshalIndent(ToJSON(s));
}

Result<Session> ParseSession(std::string_view data) {
  {
    Session s;
    if (platform::ParseFast(data, [&](JsonView root) { return fastSession(root, s); })) return s;
  }
  auto parsed = platform::ParseJSON(data);
  if (!parsed) return std::unexpected(parsed.error());
  Session s;
  if (auto st = decodeSession(*parsed, s); !st) return std::unexpected(st.error());
  return s;
}

bool ValidID(std::string_view id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- Store ----

namespace {

// The start of a file in the form we write: the identifier is its first
// member.
constexpr std::string_view kIdPrefix = "{\n  \"id\": \"";

// Identifiers as numbers: 8 lowercase hex digits are 32 bits.
std::optional<uint32_t> idValue(std::string_view id) {
  if (!ValidID(id)) return std::nullopt;
  uint32_t v = 0;
  for (char c : id) v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

std::string idText(uint32_t v) { return fmt::format("{:08x}", v); }

// The identifier the file `name` of the directory `dfd` names first, when
// its start has our form.
std::optional<uint32_t> leadingID(int dfd, const char* name) {
  char buf[kIdPrefix.size() + 9];
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string_view head(buf, sizeof buf);
  if (!head.starts_with(kIdPrefix) || head.back() != '"') return std::nullopt;
  return idValue(head.substr(kIdPrefix.size(), 8));
}

// A temporary file of WriteFileAtomic for a "*.json" target.
bool isTempName(std::string_view name) {
  size_t at = name.rfind(".json.tmp-");
  if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos) return false;
  std::string_view hex = name.substr(at + 10);
  return hex.size() == 12 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Runs fn(i) for i in [0, n) on up to 8 threads; small counts stay on the
// caller's thread.
template <typename Fn>
void parallelFor(size_t n, Fn&& fn, size_t perThread = 64) {
  size_t workers = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 8, (n + perThread - 1) / perThread});
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    const size_t step = std::min<size_t>(16, perThread);
    for (size_t i; (i = next.fetch_add(step)) < n;) {
      for (size_t k = i; k < std::min(n, i + step); ++k) fn(k);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
}

// The session in `file` when it decodes and names `id`. A file that names
// another identifier is not this identifier's and is skipped; `moved` is
// then set (the file was rewritten since its start was read, or names
// another identifier later on, in a repeated "id").
std::shared_ptr<Session> decodeClaim(const std::string& dir, const std::string& file,
                                     const std::string& id, std::atomic<bool>* moved) {
  auto data = platform::ReadFile(platform::path::Join({dir, file}));
  if (!data) return nullptr;
  auto s = ParseSession(*data);
  if (!s) return nullptr;
  if (s->ID != id) {
    if (moved != nullptr) moved->store(true);
    return nullptr;
  }
  return std::make_shared<Session>(std::move(*s));
}

}  // namespace

namespace {

// A claim found at open: file `name` names identifier `id` (decoded whole
// when it is not in our form).
struct Odd {
  std::string name;
  std::string id;
  std::shared_ptr<Session> decoded;
};

}  // namespace

// What opening learns of the directory, from a scan or from the kept index.
struct DirListing {
  std::vector<uint32_t> own;           // "<id>.json" files in our form naming <id>
  std::vector<uint64_t> ownInode;      // their inodes, one for one
  std::vector<Odd> claims;             // every other claim
  std::vector<std::string> decodes;    // "*.json" not in our form
  std::vector<std::string> temps;      // temporary files young enough to keep
  size_t files = 0;                    // "*.json" files
  bool trusted = false;                // (from the index) for the directory as it is
};

namespace {

// ---- The kept index ----
//
// DirListing and reading the start of 10,000 files costs more than the rest of
// a command that needs one session, so the identifiers found are kept in a
// file outside the directory (writing inside would change what it records)
// and reused while the directory's entry list is unchanged:
//
//   nimbo-session-index 1
//   dir <dev> <inode> <mtime s> <mtime ns> <listed s> <listed ns>
//   <id> <inode>         "<id>.json", in our form, names <id>
//   c <id> <name>        <name>, in our form, names <id>
//   d <name>             not in our form: decoded whole at every open
//   t <name>             a temporary file, young when listed
//   end <records>
//
// Any change to the entries of a directory (a file created, removed or
// renamed over, ours included, since every write goes through a temporary
// file) sets its modification time, so the record holds while the dev,
// inode and time are the ones recorded. File times come from a coarse
// clock, though: a change in the same tick as the last recorded one leaves
// the time as it was. The time the listing began ("listed", read before the
// directory's time) must therefore lie a margin past the directory's time;
// then every change after the listing began gets a later time. Otherwise
// the record is not trusted, and the next open lists again.
//
// A record that is not trusted still spares most of the work: the
// directory is listed, but a "<id>.json" entry of the inode recorded for it
// is the file whose start was read then (our writes, and most editors',
// replace a file by renaming a new one over it, which brings a new inode),
// so only the entries not recorded so are read.
//
// What the record cannot see is a file rewritten in place (not by us: we
// always rename) so that it names another identifier. Decoding such a file
// finds an identifier other than the recorded one; the store then drops the
// record and lists the directory afresh (Store::heal).

constexpr std::string_view kIndexMagic = "nimbo-session-index 1";

// File systems that keep whole seconds (a zero nanosecond part) get a
// margin of two seconds (FAT's step); others a tenth of one, well above a
// clock tick.
bool pastMargin(const timespec& dirTime, const timespec& listed) {
  const int64_t margin = dirTime.tv_nsec == 0 ? 2'000'000'000 : 100'000'000;
  const int64_t d = (listed.tv_sec - dirTime.tv_sec) * 1'000'000'000 +
                    (listed.tv_nsec - dirTime.tv_nsec);
  return d > margin;
}

std::string dirLine(const struct stat& st, const timespec& listed) {
  return fmt::format("dir {} {} {} {} {} {}", st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, listed.tv_sec, listed.tv_nsec);
}

// The kept listing when it is complete and recorded for the directory `st`
// shows (the same device and inode); `trusted` when it also holds for the
// directory's entries as they are now.
std::optional<DirListing> readIndex(const std::string& file, const struct stat& st) {
  auto data = platform::ReadFile(file);
  if (!data) return std::nullopt;
  std::string_view rest(*data);
  auto line = [&]() -> std::optional<std::string_view> {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return l;
  };
  if (line() != kIndexMagic) return std::nullopt;
  auto dir = line();
  if (!dir) return std::nullopt;
  unsigned long long dev = 0, ino = 0;
  long long ms = 0, mns = 0, ls = 0, lns = 0;
  if (std::sscanf(std::string(*dir).c_str(), "dir %llu %llu %lld %lld %lld %lld", &dev, &ino, &ms,
                  &mns, &ls, &lns) != 6) {
    return std::nullopt;
  }
  const timespec recorded{.tv_sec = ms, .tv_nsec = mns}, listed{.tv_sec = ls, .tv_nsec = lns};
  if (dev != st.st_dev || ino != st.st_ino) return std::nullopt;
  DirListing out;
  out.trusted = recorded.tv_sec == st.st_mtim.tv_sec && recorded.tv_nsec == st.st_mtim.tv_nsec &&
                pastMargin(recorded, listed);
  // Most lines are "<id> <inode>"; the inodes matter only when the
  // directory is listed again.
  out.own.reserve(rest.size() / 16);
  if (!out.trusted) out.ownInode.reserve(rest.size() / 16);
  size_t records = 0;
  for (;;) {
    auto l = line();
    if (!l) return std::nullopt;  // cut short
    if (l->starts_with("end ")) {
      if (*l != fmt::format("end {}", records) || !rest.empty()) return std::nullopt;
      break;
    }
    ++records;
    if (auto v = l->size() > 9 && (*l)[8] == ' ' ? idValue(l->substr(0, 8)) : std::nullopt) {
      uint64_t inode = 0;
      auto [end, ec] = std::from_chars(l->data() + 9, l->data() + l->size(), inode);
      if (ec != std::errc() || end != l->data() + l->size()) return std::nullopt;
      if (!out.own.empty() && out.own.back() >= *v) return std::nullopt;  // written sorted
      out.own.push_back(*v);
      if (!out.trusted) out.ownInode.push_back(inode);
    } else if (l->size() > 11 && l->starts_with("c ") && (*l)[10] == ' ' &&
               ValidID(l->substr(2, 8))) {
      out.claims.push_back({std::string(l->substr(11)), std::string(l->substr(2, 8)), nullptr});
    } else if (l->size() > 2 && l->starts_with("d ")) {
      out.decodes.emplace_back(l->substr(2));
    } else if (l->size() > 2 && l->starts_with("t ")) {
      out.temps.emplace_back(l->substr(2));
    } else {
      return std::nullopt;
    }
  }
  out.files = out.own.size() + out.claims.size() + out.decodes.size();
  return out;
}

// Written whole through a temporary file and a rename, without syncing:
// after a crash the record is old (and checked as any other) or cut short
// (and refused for its missing last line).
void writeIndex(const std::string& file, const struct stat& st, const timespec& listed,
                const DirListing& l) {
  std::string out;
  out.reserve(64 + l.own.size() * 24 + l.claims.size() * 32);
  out.append(kIndexMagic).push_back('\n');
  out.append(dirLine(st, listed)).push_back('\n');
  auto named = [&](std::string_view tag, std::string_view name) {
    // A name that would break the line form: nothing is recorded, and an
    // older record goes.
    if (name.find('\n') != std::string_view::npos) {
      (void)::unlink(file.c_str());
      return false;
    }
    out.append(tag).append(name).push_back('\n');
    return true;
  };
  for (size_t i = 0; i < l.own.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{:08x} {}\n", l.own[i], l.ownInode[i]);
  }
  for (const Odd& o : l.claims) {
    if (o.decoded) continue;  // decoded whole: listed among the decodes
    if (!named(fmt::format("c {} ", o.id), o.name)) return;
  }
  for (const std::string& n : l.decodes) {
    if (!named("d ", n)) return;
  }
  for (const std::string& n : l.temps) {
    if (!named("t ", n)) return;
  }
  const size_t records = l.own.size() + l.decodes.size() + l.temps.size() +
                         static_cast<size_t>(std::count_if(
                             l.claims.begin(), l.claims.end(),
                             [](const Odd& o) { return o.decoded == nullptr; }));
  out.append(fmt::format("end {}\n", records));

  if (!platform::MkdirAll(platform::path::Dir(file), 0700)) return;
  // Named for the process (O_EXCL settles the rest): drawing random bytes
  // would start the cryptographic library for this alone.
  static std::atomic<unsigned> serial{0};
  const std::string tmp = fmt::format("{}.tmp-{}-{}", file, ::getpid(), serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = true;
  for (std::string_view rest(out); ok && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

// The file decoded whole, when it holds a session of an identifier of the
// store's form.
std::optional<Odd> decodeWhole(const std::string& dir, const std::string& name) {
  auto data = platform::ReadFile(platform::path::Join({dir, name}));
  if (!data) return std::nullopt;
  auto s = ParseSession(*data);
  // Identifiers become file paths: only the form the store draws is taken.
  if (!s || !ValidID(s->ID)) return std::nullopt;
  std::string id = s->ID;
  return Odd{name, std::move(id), std::make_shared<Session>(std::move(*s))};
}

// Removes the temporary file `name` when it is older than kStaleTempAge:
// left by a process that died while writing (a younger one may be a write
// in progress in another process). False when it was removed.
bool keepTemp(int dfd, const char* name, const Time& staleBefore) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >= staleBefore) return true;
  return ::unlinkat(dfd, name, 0) != 0;
}

// Lists the directory and reads the start of each "*.json" file that
// `prior` (a kept record, or null) does not know by its inode.
nimbo::Status scanDir(const std::string& dirPath, int dfd, const DirListing* prior,
                      DirListing& out) {
  DIR* dir = ::fdopendir(::dup(dfd));
  if (dir == nullptr) return Fail(platform::PathError("open", dirPath, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  // The listing's entry types spare a stat per file; only temporary files
  // are looked at, for their age.
  const Time staleBefore = Time::Now().Add(-kStaleTempAge);
  std::vector<std::pair<uint32_t, uint64_t>> hexNames;  // "<id>.json" as numbers, inodes
  std::vector<std::string> others;  // any other "*.json"
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return Fail(platform::PathError("readdirent", dirPath, errno));
      break;
    }
    if (d->d_type == DT_DIR) continue;
    std::string_view name(d->d_name);
    if (platform::EndsWith(name, ".json")) {
      if (auto v = name.size() == 13 ? idValue(name.substr(0, 8)) : std::nullopt) {
        hexNames.emplace_back(*v, d->d_ino);
      } else {
        others.emplace_back(name);
      }
    } else if (isTempName(name) && (d->d_type == DT_REG || d->d_type == DT_UNKNOWN)) {
      if (keepTemp(dfd, d->d_name, staleBefore)) out.temps.emplace_back(name);
    }
  }
  // Fixed-width lowercase hex sorts as its numbers do.
  std::sort(hexNames.begin(), hexNames.end());

  // Only the start of a file in our form is read now; any other file is
  // decoded whole to learn its identifier. Files are independent, so this
  // runs on several threads.
  std::vector<uint8_t> own(hexNames.size(), 0);
  std::mutex mu;  // for the rare claims that are not a file's own name
  auto keep = [&](std::optional<Odd> o, const std::string& name, bool ourForm) {
    std::lock_guard g(mu);
    if (!ourForm) out.decodes.push_back(name);
    if (o) out.claims.push_back(std::move(*o));
  };
  // A file still the one an earlier listing read (same inode) is taken as
  // it was; only the others are read, on threads when there are many.
  std::vector<size_t> toRead;
  toRead.reserve(prior != nullptr ? others.size() : hexNames.size() + others.size());
  for (size_t i = 0; i < hexNames.size(); ++i) {
    if (prior != nullptr) {
      const auto [id, inode] = hexNames[i];
      auto at = std::lower_bound(prior->own.begin(), prior->own.end(), id);
      if (at != prior->own.end() && *at == id &&
          prior->ownInode[static_cast<size_t>(at - prior->own.begin())] == inode) {
        own[i] = 1;
        continue;
      }
    }
    toRead.push_back(i);
  }
  for (size_t i = 0; i < others.size(); ++i) toRead.push_back(hexNames.size() + i);
  parallelFor(toRead.size(), [&](size_t k) {
    const size_t i = toRead[k];
    std::string name;
    if (i >= hexNames.size()) {
      name = others[i - hexNames.size()];
    } else {
      const uint32_t id = hexNames[i].first;
      char buf[16];
      fmt::format_to_n(buf, sizeof buf, "{:08x}.json", id);
      buf[13] = '\0';
      if (auto v = leadingID(dfd, buf); v && *v == id) {
        own[i] = 1;
        return;
      }
      name = buf;
    }
    if (auto v = leadingID(dfd, name.c_str())) {
      keep(Odd{name, idText(*v), nullptr}, name, true);
    } else {
      keep(decodeWhole(dirPath, name), name, false);
    }
  });
  for (size_t i = 0; i < hexNames.size(); ++i) {
    if (!own[i]) continue;
    out.own.push_back(hexNames[i].first);
    out.ownInode.push_back(hexNames[i].second);
  }
  std::sort(out.decodes.begin(), out.decodes.end());
  out.files = hexNames.size() + others.size();
  return Ok();
}

}  // namespace

std::string DefaultIndexFile(const std::string& dir) {
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    cache = x;
  } else if (std::string home = platform::HomeDir(); !home.empty()) {
    cache = platform::path::Join({home, ".cache"});
  } else {
    return "";
  }
  auto real = platform::RealPath(dir);
  if (!real) return "";
  // FNV-1a: a name, not a secret; starting a cryptographic library for it
  // costs more than the listing it spares on a small store. Two paths of one
  // name would only take turns at the file (its record names the directory
  // by device and inode).
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : *real) h = (h ^ ch) * 1099511628211ull;
  return platform::path::Join({cache, "nimbo", "session-index", fmt::format("{:016x}", h)});
}

nimbo::Status Store::open() {
  int dfd = ::open(baseDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("open", baseDir_, errno));
  }
  std::unique_ptr<int, void (*)(int*)> guard(&dfd, [](int* fd) { ::close(*fd); });
  // The clock first, then the directory's time (see the kept index).
  timespec listed{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &listed);
  struct stat st {};
  if (::fstat(dfd, &st) != 0) return Fail(platform::PathError("stat", baseDir_, errno));

  std::optional<DirListing> l;
  if (!options_.indexFile.empty() && !rescanned_) l = readIndex(options_.indexFile, st);
  fromIndex_ = l.has_value();
  if (l && l->trusted) {
    // The index's listing, but decoded and aged as a scan would have.
    const Time staleBefore = Time::Now().Add(-kStaleTempAge);
    for (const std::string& t : l->temps) (void)keepTemp(dfd, t.c_str(), staleBefore);
    std::vector<std::optional<Odd>> decoded(l->decodes.size());
    parallelFor(decoded.size(), [&](size_t i) { decoded[i] = decodeWhole(baseDir_, l->decodes[i]); }, 8);
    for (auto& o : decoded) {
      if (o) l->claims.push_back(std::move(*o));
    }
  } else {
    std::optional<DirListing> prior = std::move(l);
    l.emplace();
    if (auto s = scanDir(baseDir_, dfd, prior ? &*prior : nullptr, *l); !s) return s;
    if (!options_.indexFile.empty() && l->files >= options_.indexFrom) {
      writeIndex(options_.indexFile, st, listed, *l);
    }
  }
  take(std::move(*l));
  return Ok();
}

void Store::take(DirListing&& l) {
  std::vector<Odd>& claims = l.claims;
  plain_.clear();
  foreign_.clear();
  // Whatever is in memory stays as it is (a heal after a claim moved).
  std::erase_if(entries_, [](const auto& kv) { return !kv.second.loaded || !kv.second.session; });
  std::vector<uint32_t> kept;
  for (const auto& kv : entries_) kept.push_back(*idValue(kv.first));
  std::sort(kept.begin(), kept.end());
  auto inMemory = [&](uint32_t v) { return std::binary_search(kept.begin(), kept.end(), v); };
  // A file that claims its own name joins the other claims when another
  // file claims the same identifier, so that the claims of one identifier
  // stay in name order.
  if (claims.empty() && kept.empty()) {
    plain_ = std::move(l.own);  // the usual case: every file its own name's
    return;
  }
  std::vector<uint8_t> joined(l.own.size(), 0);
  if (!claims.empty()) {
    std::vector<uint32_t> oddIds;
    for (const Odd& o : claims) oddIds.push_back(*idValue(o.id));
    std::sort(oddIds.begin(), oddIds.end());
    for (size_t i = 0; i < l.own.size(); ++i) {
      if (std::binary_search(oddIds.begin(), oddIds.end(), l.own[i])) {
        joined[i] = 1;
        claims.push_back({idText(l.own[i]) + ".json", idText(l.own[i]), nullptr});
      }
    }
    std::sort(claims.begin(), claims.end(),
              [](const Odd& a, const Odd& b) { return a.name < b.name; });
    for (Odd& o : claims) {
      if (o.name != o.id + ".json" && o.name.size() == 13 &&
          ValidID(std::string_view(o.name).substr(0, 8))) {
        foreign_[o.name] = o.id;
      }
      if (inMemory(*idValue(o.id))) continue;
      entries_[o.id].claims.push_back({.file = std::move(o.name), .decoded = std::move(o.decoded)});
    }
  }
  plain_.reserve(l.own.size());
  for (size_t i = 0; i < l.own.size(); ++i) {
    if (!joined[i] && !inMemory(l.own[i])) plain_.push_back(l.own[i]);
  }
}

bool Store::heal() const {
  if (!fromIndex_ || !claimMoved_.load()) return false;
  (void)::unlink(options_.indexFile.c_str());
  rescanned_ = true;
  (void)const_cast<Store*>(this)->open();
  return true;
}

Error SessionNotFound(std::string_view id) {
  return Error(fmt::format("session not found: {}", id), ErrorCode::kNotFound);
}

Error MessageNotFound(std::string_view id) {
  return Error(fmt::format("message not found: {}", id), ErrorCode::kNotFound);
}

Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  if (dir.empty()) return NewStore(dir, {});
  if (auto st = platform::MkdirAll(dir, 0755); !st) {
    return FailWrap("failed to create session directory", st.error());
  }
  return NewStore(dir, {.indexFile = DefaultIndexFile(dir)});
}

Result<std::unique_ptr<Store>> NewStore(const std::string& dir, const StoreOptions& options) {
  // An empty setting would otherwise put session files in the working
  // directory.
  if (dir.empty()) {
    return FailWrap("failed to create session directory",
                    Error("mkdir : no such file or directory", ErrorCode::kNotFound));
  }
  if (auto st = platform::MkdirAll(dir, 0755); !st) {
    return FailWrap("failed to create session directory", st.error());
  }
  std::unique_ptr<Store> store(new Store(dir, options));
  if (auto st = store->open(); !st) return std::unexpected(st.error());
  return store;
}

Store::Store(std::string baseDir, StoreOptions options)
    : baseDir_(std::move(baseDir)), options_(std::move(options)), statusMgr_(NewStatusManager()) {}

std::string Store::sessionPath(const std::string& id) const {
  return platform::path::Join({baseDir_, id + ".json"});
}

nimbo::Status Store::save(const Session& s) {
  Entry& e = entries_[s.ID];
  auto data = encodeSession(s, e.encoded);
  if (!data) return std::unexpected(data.error());
  settleFile(s.ID + ".json");
  return platform::WriteFileAtomic(sessionPath(s.ID), *data, 0644,
                                   platform::DirSync::kWhenCreated);
}

void Store::messagesChanged(const std::string& id, size_t from) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.encoded.size() > from) it->second.encoded.resize(from);
}

void Store::messageChanged(const std::string& id, size_t only) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.encoded.size() > only) it->second.encoded[only].clear();
}

Store::Entry* Store::entry(const std::string& id) const {
  if (auto it = entries_.find(id); it != entries_.end()) return &it->second;
  auto v = idValue(id);
  if (!v) return nullptr;
  auto at = std::lower_bound(plain_.begin(), plain_.end(), *v);
  if (at == plain_.end() || *at != *v) return nullptr;
  plain_.erase(at);
  Entry& e = entries_[id];
  e.claims.push_back({.file = id + ".json", .decoded = nullptr});
  return &e;
}

void Store::load(const std::string& id, Entry& e) const {
  if (e.loaded) return;
  // A later file (in name order) with the same inner identifier replaces an
  // earlier one, so the last claim that decodes wins.
  for (size_t i = e.claims.size(); i-- > 0;) {
    Claim& c = e.claims[i];
    e.session = c.decoded ? std::move(c.decoded) : decodeClaim(baseDir_, c.file, id, &claimMoved_);
    if (e.session) break;
  }
  e.claims.clear();
  e.claims.shrink_to_fit();
  e.loaded = true;
}

void Store::loadAll() const {
  platform::ExpectManyFastReads();
  entries_.reserve(entries_.size() + plain_.size());
  for (uint32_t v : plain_) {
    std::string id = idText(v);
    entries_[id].claims.push_back({.file = id + ".json", .decoded = nullptr});
  }
  plain_.clear();
  plain_.shrink_to_fit();
  std::vector<std::pair<const std::string*, Entry*>> todo;
  for (auto& [id, e] : entries_) {
    if (!e.loaded) todo.emplace_back(&id, &e);
  }
  parallelFor(todo.size(), [&](size_t i) { load(*todo[i].first, *todo[i].second); });
  if (heal()) loadAll();
}

namespace {

SessionInfo infoOf(const Session& s) {
  return {.ID = s.ID,
          .Title = s.Title,
          .Agent = s.Agent,
          .MessageCount = s.Messages.size(),
          .UpdatedAt = s.UpdatedAt};
}

}  // namespace

std::vector<Store::Pick> Store::pickAll(bool withInfo) const {
  platform::ExpectManyFastReads();
  std::vector<Pick> picks;
  // The claims of what is not in memory: an entry's, or a plain file.
  std::vector<const Entry*> lazy;
  picks.reserve(entries_.size() + plain_.size());
  for (const auto& [id, e] : entries_) {
    if (!e.loaded || !e.session) continue;
    Pick& p = picks.emplace_back();
    p.id = id;
    p.updated = e.session->UpdatedAt;
    p.session = e.session;
    if (withInfo) p.info = std::make_unique<SessionInfo>(infoOf(*e.session));
  }
  const size_t lazyFrom = picks.size();
  for (const auto& [id, e] : entries_) {
    if (e.loaded) continue;
    picks.emplace_back().id = id;
    lazy.push_back(&e);
  }
  const size_t firstPlain = picks.size();
  for (uint32_t v : plain_) picks.emplace_back().id = idText(v);

  // A winner that does not decode now (gone since the open) is left out.
  std::vector<uint8_t> found(picks.size(), 1);
  parallelFor(picks.size() - lazyFrom, [&](size_t k) {
    Pick& p = picks[lazyFrom + k];
    auto take = [&](const std::string& file, const std::shared_ptr<Session>& decoded) {
      std::shared_ptr<Session> s = decoded ? decoded : decodeClaim(baseDir_, file, p.id, &claimMoved_);
      if (!s) return false;
      p.updated = s->UpdatedAt;
      if (decoded) {
        p.session = decoded;
      } else {
        p.file = file;
      }
      if (withInfo) p.info = std::make_unique<SessionInfo>(infoOf(*s));
      return true;
    };
    bool ok = false;
    if (lazyFrom + k < firstPlain) {
      const Entry& e = *lazy[k];
      for (size_t i = e.claims.size(); i-- > 0 && !ok;) {
        ok = take(e.claims[i].file, e.claims[i].decoded);
      }
    } else {
      ok = take(p.id + ".json", nullptr);
    }
    found[lazyFrom + k] = ok;
  });
  size_t kept = 0;
  for (size_t i = 0; i < picks.size(); ++i) {
    if (!found[i]) continue;
    if (kept != i) picks[kept] = std::move(picks[i]);
    ++kept;
  }
  picks.resize(kept);
  std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
    return a.updated != b.updated ? a.updated > b.updated : a.id < b.id;
  });
  if (heal()) return pickAll(withInfo);
  return picks;
}

void Store::settleFile(const std::string& name) {
  auto it = foreign_.find(name);
  if (it == foreign_.end()) return;
  if (auto e = entries_.find(it->second); e != entries_.end()) {
    std::lock_guard g(loadMu_);
    load(e->first, e->second);
  }
  foreign_.erase(it);
}

Store::Entry* Store::loaded(const std::string& id) const {
  Entry* e = entry(id);
  if (e == nullptr) return nullptr;
  load(id, *e);
  if (!heal()) return e;
  e = entry(id);
  if (e != nullptr) load(id, *e);
  return e;
}

const Session* Store::find(const std::string& id) const {
  std::lock_guard g(loadMu_);
  Entry* e = loaded(id);
  return e == nullptr ? nullptr : e->session.get();
}

Session* Store::mutableSession(const std::string& id) {
  if (find(id) == nullptr) return nullptr;
  std::shared_ptr<Session>& p = entries_.find(id)->second.session;
  // Snapshots are only handed out under the lock we hold, so a count of one
  // cannot grow meanwhile; the fence orders the last holder's reads before
  // our writes.
  if (p.use_count() > 1) {
    p = std::make_shared<Session>(*p);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return p.get();
}

std::string Store::newSessionID() const {
  for (;;) {
    std::string id = platform::ShortID();
    if (entries_.contains(id)) continue;
    if (std::binary_search(plain_.begin(), plain_.end(), *idValue(id))) continue;
    return id;
  }
}

SessionPtr Store::insert(Session s) {
  auto p = std::make_shared<Session>(std::move(s));
  Entry& e = entries_[p->ID];
  e = Entry{};
  e.loaded = true;
  e.session = p;
  return p;
}

Result<SessionPtr> Store::Create(const std::string& agent, const std::string& model,
                                 const std::string& provider) {
  std::unique_lock lock(mu_);
  Session s;
  s.ID = newSessionID();
  s.Title = "New Session";
  s.Agent = agent;
  s.Model = model;
  s.Provider = provider;
  s.CreatedAt = Time::Now();
  s.UpdatedAt = Time::Now();
  s.Summary.emplace();
  s.Status = "idle";
  SessionPtr p = insert(std::move(s));
  if (auto st = save(*p); !st) return std::unexpected(st.error());
  return p;
}

Result<SessionPtr> Store::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  std::lock_guard g(loadMu_);
  Entry* e = loaded(id);
  if (e == nullptr || !e->session) return Fail(SessionNotFound(id));
  return SessionPtr(e->session);
}

std::vector<SessionPtr> Store::List() const {
  std::vector<SessionPtr> out;
  {
    std::shared_lock lock(mu_);
    std::lock_guard g(loadMu_);
    loadAll();
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) {
      if (e.session) out.emplace_back(e.session);
    }
  }
  // The snapshots are immutable, so sorting needs no lock.
  std::sort(out.begin(), out.end(), [](const SessionPtr& a, const SessionPtr& b) {
    return a->UpdatedAt != b->UpdatedAt ? a->UpdatedAt > b->UpdatedAt : a->ID < b->ID;
  });
  return out;
}

std::vector<SessionInfo> Store::ListInfo() const {
  std::vector<Pick> picks;
  {
    std::shared_lock lock(mu_);
    std::lock_guard g(loadMu_);
    picks = pickAll(true);
  }
  std::vector<SessionInfo> out;
  out.reserve(picks.size());
  for (Pick& p : picks) out.push_back(std::move(*p.info));
  return out;
}

nimbo::Status Store::ForEachSession(
    const std::function<nimbo::Status(const Session&)>& fn) const {
  std::vector<Pick> items;
  {
    std::shared_lock lock(mu_);
    std::lock_guard g(loadMu_);
    items = pickAll(false);
  }
  // Decoded a batch at a time on several threads: the memory held is one
  // batch's, whatever the number of sessions.
  constexpr size_t kBatch = 64;
  for (size_t begin = 0; begin < items.size(); begin += kBatch) {
    const size_t end = std::min(items.size(), begin + kBatch);
    parallelFor(end - begin, [&](size_t k) {
      Pick& it = items[begin + k];
      if (!it.session) it.session = decodeClaim(baseDir_, it.file, it.id, nullptr);
    }, 8);
    for (size_t i = begin; i < end; ++i) {
      SessionPtr s = std::move(items[i].session);
      // Gone or rewritten since (a delete, or a save of this store): the
      // store's own record then holds what there is to show.
      if (!s) {
        auto now = Get(items[i].id);
        if (!now) continue;
        s = *now;
      }
      if (auto st = fn(*s); !st) return st;
    }
  }
  return Ok();
}

nimbo::Status Store::AddMessage(const std::string& id, Message msg) {
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  if (msg.ID.empty()) msg.ID = platform::ShortID();
  if (msg.CreatedAt.IsZero()) msg.CreatedAt = Time::Now();
  int64_t tokensIn = msg.TokensIn, tokensOut = msg.TokensOut;
  double cost = msg.Cost;
  s->Messages.push_back(std::move(msg));
  s->UpdatedAt = Time::Now();
  if (!s->Summary) s->Summary.emplace();
  s->Summary->TokensIn += tokensIn;
  s->Summary->TokensOut += tokensOut;
  s->Summary->TotalCost += cost;
  return save(*s);
}

nimbo::Status Store::UpdateStatus(const std::string& id, const std::string& status) {
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Status = status;
  return save(*s);
}

nimbo::Status Store::UpdateMessage(const std::string& id, const std::string& messageID,
                                   const std::function<void(Message&)>& change) {
  std::unique_lock lock(mu_);
  const Session* current = find(id);
  if (current == nullptr) return Fail(SessionNotFound(id));
  auto it = std::find_if(current->Messages.begin(), current->Messages.end(),
                         [&](const Message& m) { return m.ID == messageID; });
  if (it == current->Messages.end()) return Fail(MessageNotFound(messageID));
  size_t index = static_cast<size_t>(it - current->Messages.begin());
  Session* s = mutableSession(id);
  change(s->Messages[index]);
  messageChanged(id, index);
  s->UpdatedAt = Time::Now();
  return save(*s);
}

void Store::IncrementToolCalls(const std::string& id) {
  std::unique_lock lock(mu_);
  const Session* current = find(id);
  if (current == nullptr || !current->Summary) return;
  mutableSession(id)->Summary->ToolCalls++;
}

Result<SessionPtr> Store::Fork(const std::string& id, int count) {
  std::unique_lock lock(mu_);
  const Session* src = find(id);
  if (src == nullptr) return Fail(SessionNotFound(id));
  size_t n = src->Messages.size();
  if (count >= 1 && static_cast<size_t>(count) <= n) n = static_cast<size_t>(count);

  Session s;
  s.ID = newSessionID();
  s.Title = src->Title + " (fork)";
  s.Agent = src->Agent;
  s.Model = src->Model;
  s.Provider = src->Provider;
  s.ParentID = src->ID;
  s.CreatedAt = Time::Now();
  s.UpdatedAt = Time::Now();
  s.Messages.assign(src->Messages.begin(), src->Messages.begin() + static_cast<ptrdiff_t>(n));
  for (Message& m : s.Messages) m.ID = platform::ShortID();
  s.Summary.emplace();
  s.Status = "idle";
  SessionPtr p = insert(std::move(s));
  if (auto st = save(*p); !st) return std::unexpected(st.error());
  return p;
}

nimbo::Status Store::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  if (find(id) == nullptr) return Fail(SessionNotFound(id));
  entries_.erase(id);
  settleFile(id + ".json");
  return platform::Remove(sessionPath(id));
}

Result<std::string> Store::Export(const std::string& id) const {
  std::shared_lock lock(mu_);
  const Session* s = find(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  return MarshalSession(*s);
}

Result<SessionPtr> Store::Import(std::string_view data) {
  auto s = ParseSession(data);
  if (!s) return FailWrap("invalid session data", s.error());
  std::unique_lock lock(mu_);
  s->ID = newSessionID();
  s->UpdatedAt = Time::Now();
  SessionPtr p = insert(std::move(*s));
  if (auto st = save(*p); !st) return std::unexpected(st.error());
  return p;
}

nimbo::Status Store::Compact(const std::string& id, int /*keep*/) {
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Messages = PruneToolOutputs(std::move(s->Messages), true);
  messagesChanged(id, 0);
  s->UpdatedAt = Time::Now();
  return save(*s);
}

}  // namespace nimbo::session
