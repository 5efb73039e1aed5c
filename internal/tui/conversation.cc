/*
 * Keeps the chat's messages next to a cached layout for each one, and builds from them an
 * unchanging row list that a viewport reads. Append, Clear and Reload are the only ways the
 * messages change; each marks the object dirty and drops the last snapshot. Reload tries to carry
 * each held message's cached block over to its match among the new messages. Rows first gathers
 * how every tool call ended. It then lays out again only the blocks whose look or call outcomes
 * changed, rebuilds the footers whose counts moved, and stacks the results into pieces with
 * running start rows that Line binary-searches.
 */
#include "internal/tui/conversation.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "internal/engine/prompt.h"

namespace nimbo::tui {

namespace {

// What a message's block shows of it: everything but its identifier, times,
// token counts (the footer's) and bookkeeping fields.
bool SaysTheSame(const session::Message& a, const session::Message& b) {
  // The finish reason shows as the notice of an answer that ended early.
  if (a.Role != b.Role || a.Content != b.Content || a.FinishReason != b.FinishReason ||
      a.Parts.size() != b.Parts.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Parts.size(); ++i) {
    const session::Part& p = a.Parts[i];
    const session::Part& q = b.Parts[i];
    if (p.Type != q.Type || p.Content != q.Content || p.ToolID != q.ToolID ||
        p.ToolName != q.ToolName || p.IsError != q.IsError || p.Status != q.Status ||
        p.ToolInput != q.ToolInput) {
      return false;
    }
  }
  return true;
}

// Hashes only the role and the content, so messages that differ only in their parts share a key; a
// match must still be confirmed with SaysTheSame.
size_t ContentKey(const session::Message& m) {
  size_t h = std::hash<std::string_view>{}(m.Role.Text());
  h ^= std::hash<std::string_view>{}(m.Content) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A call with no identifier can never be paired with a result, so it counts as having none, as
// does an identifier missing from results.
CallEnd EndOf(const session::Part& call, const CallResults& results) {
  auto r = call.ToolID.empty() ? results.end() : results.find(call.ToolID);
  return r == results.end() ? CallEnd::kNoResult : r->second;
}

// How each tool call of `m` ended by the results held.
std::vector<char> Marks(const session::Message& m, const CallResults& results) {
  // One entry per tool-use part, in part order; a message with no calls gives an empty vector.
  std::vector<char> out;
  for (const session::Part& p : m.Parts) {
    if (p.Type == session::PartType::kToolUse) out.push_back(static_cast<char>(EndOf(p, results)));
  }
  return out;
}

// Whether `have` (as Marks gave it) still says how the calls ended.
bool MarksHold(const session::Message& m, const CallResults& results,
               const std::vector<char>& have) {
  // Walks the tool-use parts in the same order Marks used. It fails on more calls than marks or on
  // any changed outcome, and, at the end, on marks left over.
  size_t i = 0;
  for (const session::Part& p : m.Parts) {
    if (p.Type != session::PartType::kToolUse) continue;
    if (i >= have.size() || have[i] != static_cast<char>(EndOf(p, results))) return false;
    ++i;
  }
  return i == have.size();
}

std::shared_ptr<const Block> LayOut(const session::Message& m, const BlockLook& look,
                                    const CallResults& results, std::vector<char> marks) {
  auto b = std::make_shared<Block>();
  b->text = renderMessageBlock(m, look, results);
  // Records where each row starts. For "a\nb" the starts are 0 and 2; a final "\n" adds no empty
  // row, and an empty text gives zero rows.
  for (size_t at = 0; at < b->text.size();) {
    b->starts.push_back(static_cast<uint32_t>(at));
    const size_t nl = b->text.find('\n', at);
    at = nl == std::string::npos ? b->text.size() : nl + 1;
  }
  b->lead = m.Role == session::Role::kUser || m.Role == session::Role::kNotice;
  b->footerable = m.Role == session::Role::kAssistant && !m.Content.empty();
  b->marks = std::move(marks);
  return b;
}

}  // namespace

CallEnd callEnd(const session::Part& result) {
  // A cancelled status wins over the error flag; otherwise the flag decides between failed and
  // done.
  if (result.Status == session::CallStatus::kCancelled) return CallEnd::kCancelled;
  return result.IsError ? CallEnd::kFailed : CallEnd::kDone;
}

// Needs 0 <= i < Rows(). A row ends where the next one starts, or at the end of the text for the
// last row, and its newline is dropped.
std::string_view Block::Row(int i) const {
  const size_t from = starts[static_cast<size_t>(i)];
  const size_t to =
      static_cast<size_t>(i) + 1 < starts.size() ? starts[static_cast<size_t>(i) + 1] : text.size();
  std::string_view row(text.data() + from, to - from);
  if (row.ends_with('\n')) row.remove_suffix(1);
  return row;
}

std::string_view ConversationRows::Line(int i) const {
  // The piece that holds row i: the last one starting at or before it.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), i,
                             [](int row, const Piece& p) { return row < p.start; });
  // The first piece always starts at row 0, so for any i in [0, Count()) the search lands past the
  // first piece and it - 1 is valid.
  const Piece& p = *(it - 1);
  int at = i - p.start;
  // Row 0 of a lead piece is the blank row. For a lead piece with 2 block rows and a footer, row 0
  // is blank, rows 1–2 are the block and row 3 is the footer.
  if (p.lead) {
    if (at == 0) return {};
    --at;
  }
  if (at < p.block->Rows()) return p.block->Row(at);
  return *p.footer;
}

std::string ConversationRows::Text() const {
  std::string out;
  for (int i = 0; i < count_; ++i) {
    out += Line(i);
    out += '\n';
  }
  return out;
}

void Conversation::changed() {
  // Each mutator ends here, so the next Rows call rebuilds instead of returning the held snapshot.
  dirty_ = true;
  rows_.reset();
}

void Conversation::Append(session::Message m) {
  messages_.push_back(std::move(m));
  entries_.emplace_back();
  changed();
}

void Conversation::Clear() {
  messages_.clear();
  entries_.clear();
  changed();
}

void Conversation::Reload(const std::vector<session::Message>& stored,
                          const std::vector<Placed>& extra) {
  // The messages to show, in order: each stored one, then what is placed
  // after it (in the order given).
  std::vector<const session::Message*> want;
  want.reserve(stored.size() + extra.size());
  if (extra.empty()) {
    for (const session::Message& m : stored) want.push_back(&m);
  } else {
    std::unordered_multimap<std::string_view, const Placed*> after;
    for (const Placed& p : extra) after.emplace(p.after, &p);
    for (const session::Message& m : stored) {
      want.push_back(&m);
      if (m.ID.empty()) continue;
      std::vector<const Placed*> here;
      auto [from, to] = after.equal_range(m.ID);
      for (auto it = from; it != to; ++it) here.push_back(it->second);
      // Every pointer points into extra, so sorting them restores the order given there;
      // equal_range promises no order among equal keys.
      std::sort(here.begin(), here.end());
      for (const Placed* p : here) want.push_back(&p->message);
    }
  }

  // The stored messages held as they are stay where they stand: a reload
  // after a turn compares the history and moves nothing of it.
  size_t k = 0;
  // The kept prefix needs an identifier and full equality, so a message without an identifier is
  // always matched again below.
  while (k < want.size() && k < messages_.size() && !messages_[k].ID.empty() &&
         messages_[k].ID == want[k]->ID && messages_[k] == *want[k]) {
    ++k;
  }
  // Nothing differs: the snapshot stays valid and nothing is marked dirty.
  if (k == want.size() && k == messages_.size()) return;

  // The rest is matched with the rest of what is held: by identifier, else
  // (a message shown at send time, a note, an error) by what it says.
  std::vector<session::Message> old(
      std::make_move_iterator(messages_.begin() + static_cast<std::ptrdiff_t>(k)),
      std::make_move_iterator(messages_.end()));
  std::vector<Entry> oldEntries(
      std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(k)),
      std::make_move_iterator(entries_.end()));
  messages_.resize(k);
  entries_.resize(k);
  messages_.reserve(want.size());
  entries_.reserve(want.size());
  // Makes sure each held entry is reused at most once, even when copies share an identifier or a
  // content key.
  std::vector<char> used(old.size(), 0);
  std::unordered_map<std::string, size_t> byID;
  std::unordered_multimap<size_t, size_t> byContent;
  for (size_t i = 0; i < old.size(); ++i) {
    // Held messages with an identifier are found only by identifier; those without one are found
    // only by content.
    if (!old[i].ID.empty()) {
      byID.emplace(old[i].ID, i);
    } else {
      byContent.emplace(ContentKey(old[i]), i);
    }
  }
  for (size_t w = k; w < want.size(); ++w) {
    const session::Message& m = *want[w];
    size_t match = old.size();
    if (!m.ID.empty()) {
      if (auto it = byID.find(m.ID); it != byID.end() && !used[it->second]) match = it->second;
    }
    // When the identifier finds nothing, content is tried: a message shown at send time had no
    // identifier but is now stored with one.
    if (match == old.size() && !byContent.empty()) {
      auto [from, to] = byContent.equal_range(ContentKey(m));
      for (auto it = from; it != to; ++it) {
        if (!used[it->second] && SaysTheSame(old[it->second], m)) {
          match = it->second;
          break;
        }
      }
    }
    Entry e;
    bool same = false;
    // An identifier match that no longer says the same is refused here, so the message gets a
    // fresh Entry and is laid out again.
    if (match < old.size() && SaysTheSame(old[match], m)) {
      used[match] = 1;
      e = std::move(oldEntries[match]);
      // If the message is not fully equal (say its token counts came in), the new copy is held but
      // the cached Entry is kept; Rows redoes the footer when its counts moved.
      same = old[match] == m;
    }
    if (same) {
      messages_.push_back(std::move(old[match]));
    } else {
      messages_.push_back(m);
    }
    entries_.push_back(std::move(e));
  }
  changed();
}

std::shared_ptr<const ConversationRows> Conversation::Rows(const BlockLook& look,
                                                           const FooterLook& footer) {
  // The snapshot is reused only when nothing changed the messages and neither look changed.
  if (rows_ && !dirty_ && look == look_ && footer == footerLook_) return rows_;
  if (!(look == look_)) {
    for (Entry& e : entries_) e.block.reset();
    look_ = look;
  }
  // The head depends only on agent and model, so toggling shown alone keeps it; the empty check
  // builds it on first use.
  if (!(footer.agent == footerLook_.agent && footer.model == footerLook_.model) ||
      footerHead_.empty()) {
    footerHead_ = renderFooterHead(footer);
    for (Entry& e : entries_) e.footer.reset();
  }
  footerLook_ = footer;
  dirty_ = false;

  // Outcomes come from every message first, because a result sits in a later message than its
  // call. A new result then breaks MarksHold for the calling message, which is laid out again.
  CallResults results;
  for (const session::Message& m : messages_) {
    for (const session::Part& p : m.Parts) {
      if (p.Type == session::PartType::kToolResult && !p.ToolID.empty())
        results[p.ToolID] = callEnd(p);
    }
  }
  auto rows = std::make_shared<ConversationRows>();
  rows->pieces_.reserve(messages_.size());
  int count = 0;
  for (size_t i = 0; i < messages_.size(); ++i) {
    const session::Message& m = messages_[i];
    Entry& e = entries_[i];
    if (!e.block || !MarksHold(m, results, e.block->marks)) {
      e.block = LayOut(m, look_, results, Marks(m, results));
      ++laidOut_;
    }
    ConversationRows::Piece p;
    p.block = e.block;
    // The first message never gets a blank row, nor does a block that rendered to nothing.
    p.lead = i > 0 && e.block->lead && !e.block->text.empty();
    if (footer.shown && e.block->footerable) {
      // Every token the prompt held: the cached ones are not among those
      // billed as input.
      const int64_t in = m.TokensIn + m.TokensCacheRead + m.TokensCacheWrite;
      // The initial -1 counts force the first build; after that, the footer is rebuilt only when a
      // shown count or the cost differs.
      if (!e.footer || e.footerIn != in || e.footerOut != m.TokensOut || e.footerCost != m.Cost) {
        e.footer = std::make_shared<const std::string>(footerHead_ +
                                                       renderFooterTokens(in, m.TokensOut, m.Cost));
        e.footerIn = in;
        e.footerOut = m.TokensOut;
        e.footerCost = m.Cost;
      }
      p.footer = e.footer;
    }
    // For a user block of 3 rows after another message, n is 1 + 3 + 0 = 4. A piece with n of 0 is
    // skipped, so Line never lands on it.
    const int n = (p.lead ? 1 : 0) + e.block->Rows() + (p.footer ? 1 : 0);
    if (n == 0) continue;
    p.start = count;
    count += n;
    rows->pieces_.push_back(std::move(p));
  }
  rows->count_ = count;
  rows_ = std::move(rows);
  return rows_;
}

}  // namespace nimbo::tui
