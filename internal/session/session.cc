#include "internal/session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  // An empty setting would otherwise put session files in the working
  // directory.
  if (dir.empty()) {
    return FailWrap("failed to create session directory",
                    Error("mkdir : no such file or directory", ErrorCode::kNotFound));
  }
  if (auto st = platform::MkdirAll(dir, 0755); !st) {
    return FailWrap("failed to create session directory", st.error());
  }
  std::unique_ptr<Store> store(new Store(dir));
  if (auto st = store->loadAll(); !st) return std::unexpected(st.error());
  return store;
}

Store::Store(std::string baseDir) : baseDir_(std::move(baseDir)), statusMgr_(NewStatusManager()) {}

std::string Store::sessionPath(const std::string& id) const {
  return platform::path::Join({baseDir_, id + ".json"});
}

nimbo::Status Store::save(const Session& s) const {
  auto data = MarshalSession(s);
  if (!data) return std::unexpected(data.error());
  return platform::WriteFileAtomic(sessionPath(s.ID), *data, 0644);
}

nimbo::Status Store::loadAll() {
  auto entries = platform::ReadDir(baseDir_);
  if (!entries) {
    if (entries.error().Is(ErrorCode::kNotFound)) return Ok();
    return std::unexpected(entries.error());
  }
  std::vector<std::string> names;
  for (const platform::FileInfo& e : *entries) {
    if (!e.is_dir && platform::EndsWith(e.name, ".json")) names.push_back(e.name);
  }

  // Decoding dominates opening a large directory; files are independent, so
  // they are decoded on several threads and then taken in name order.
  std::vector<std::shared_ptr<Session>> loaded(names.size());
  auto decodeRange = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      auto data = platform::ReadFile(platform::path::Join({baseDir_, names[i]}));
      if (!data) continue;
      auto s = ParseSession(*data);
      // Identifiers become file paths: only the form the store draws is taken.
      if (!s || !ValidID(s->ID)) continue;
      loaded[i] = std::make_shared<Session>(std::move(*s));
    }
  };
  constexpr size_t kFilesPerThread = 64;
  size_t workers = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                     (names.size() + kFilesPerThread - 1) / kFilesPerThread});
  if (workers <= 1) {
    decodeRange(0, names.size());
  } else {
    std::vector<std::thread> threads;
    size_t per = (names.size() + workers - 1) / workers;
    for (size_t begin = 0; begin < names.size(); begin += per) {
      threads.emplace_back(decodeRange, begin, std::min(names.size(), begin + per));
    }
    for (auto& t : threads) t.join();
  }

  // A later file with the same inner identifier replaces an earlier one.
  for (auto& s : loaded) {
    if (s) sessions_[s->ID] = std::move(s);
  }
  return Ok();
}

const Session* Store::find(const std::string& id) const {
  if (!ValidID(id)) return nullptr;
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

Session* Store::mutableSession(const std::string& id) {
  if (!ValidID(id)) return nullptr;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<Session>& p = it->second;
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
    if (!sessions_.contains(id)) return id;
  }
}

SessionPtr Store::insert(Session s) {
  auto p = std::make_shared<Session>(std::move(s));
  sessions_[p->ID] = p;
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
  if (!ValidID(id)) return Failf("session not found: {}", id);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Failf("session not found: {}", id);
  return SessionPtr(it->second);
}

std::vector<SessionPtr> Store::List() const {
  std::vector<SessionPtr> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.emplace_back(s);
  }
  // The snapshots are immutable, so sorting needs no lock.
  std::sort(out.begin(), out.end(),
            [](const SessionPtr& a, const SessionPtr& b) { return a->UpdatedAt > b->UpdatedAt; });
  return out;
}

nimbo::Status Store::AddMessage(const std::string& id, Message msg) {
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
  if (s == nullptr) return Failf("session not found: {}", id);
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
  if (s == nullptr) return Failf("session not found: {}", id);
  s->Status = status;
  return save(*s);
}

nimbo::Status Store::UpdateMessage(const std::string& id, const std::string& messageID,
                                   const std::function<void(Message&)>& change) {
  std::unique_lock lock(mu_);
  const Session* current = find(id);
  if (current == nullptr) return Failf("session not found: {}", id);
  auto it = std::find_if(current->Messages.begin(), current->Messages.end(),
                         [&](const Message& m) { return m.ID == messageID; });
  if (it == current->Messages.end()) return Failf("message not found: {}", messageID);
  size_t index = static_cast<size_t>(it - current->Messages.begin());
  Session* s = mutableSession(id);
  change(s->Messages[index]);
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
  if (src == nullptr) return Failf("session not found: {}", id);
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
  if (find(id) == nullptr) return Failf("session not found: {}", id);
  sessions_.erase(id);
  return platform::Remove(sessionPath(id));
}

Result<std::string> Store::Export(const std::string& id) const {
  std::shared_lock lock(mu_);
  const Session* s = find(id);
  if (s == nullptr) return Failf("session not found: {}", id);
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
  if (s == nullptr) return Failf("session not found: {}", id);
  s->Messages = PruneToolOutputs(std::move(s->Messages), true);
  s->UpdatedAt = Time::Now();
  return save(*s);
}

}  // namespace nimbo::session
