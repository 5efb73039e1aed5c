// The conversation the chat screen shows: its messages and each message's
// laid-out rows, in one owner.
//
// Laying a message out (Markdown, highlighting, wrapping) is the expensive
// part of drawing, so each message keeps its rows for as long as what they
// depend on stays the same: the message itself, the results of its tool
// calls, the width and the look. Every change of the messages goes through
// this object, so nothing has to be told that the rows are stale; a reload
// from the store matches the stored messages with the ones held (by
// identifier, else by what they say) and keeps the rows of every message
// that did not change, so a turn lays out only the messages it added or
// changed.
//
//   Conversation c;
//   c.Reload(session->Messages);
//   std::shared_ptr<const ConversationRows> rows = c.Rows(look, footer);
//   viewport.SetContent(rows, live);
//
// A value; called on the UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/style/style.h"
#include "internal/platform/term/viewport.h"
#include "internal/session/session.h"
#include "internal/tui/components/markdown.h"
#include "internal/tui/components/syntax.h"

namespace nimbo::tui {

// How a tool call ended, by the result the session holds for it.
enum class CallEnd : char { kNoResult, kDone, kFailed, kCancelled };
using CallResults = std::unordered_map<std::string, CallEnd>;
CallEnd callEnd(const session::Part& result);

// What a message's rows depend on besides the message and its results.
struct BlockLook {
  int width = 20;     // the conversation width
  std::string theme;  // the theme's name
  const components::SyntaxHighlighter* hl = nullptr;
  const components::MarkdownRenderer* md = nullptr;
  style::Profile profile = style::Profile::kNone;  // colours come out in it
  uint64_t widths = 0;  // the terminal's widths of characters (cluster.h), by generation
  bool operator==(const BlockLook&) const = default;
};

// The footers under assistant messages: they name the interface's current
// agent and model (not those stored with the message) and are not shown
// while a turn runs.
struct FooterLook {
  std::string agent;
  std::string model;
  bool shown = true;
  bool operator==(const FooterLook&) const = default;
};

// One message's rows, laid out once.
struct Block {
  std::string text;              // the rows, each ending in "\n"
  std::vector<uint32_t> starts;  // where each row starts in `text`
  bool lead = false;             // a user or note block: a blank row before it, but first
  bool footerable = false;       // an assistant message with content
  std::vector<char> marks;       // how its tool calls ended, as laid out (see Conversation)
  int Rows() const { return static_cast<int>(starts.size()); }
  std::string_view Row(int i) const;
};

// The conversation's rows as one viewport content: every message's block,
// the blank rows between them and the footers. Never changes once made.
class ConversationRows : public term::LineSource {
 public:
  int Count() const override { return count_; }
  std::string_view Line(int i) const override;
  // Every row joined, each followed by "\n" (tests).
  std::string Text() const;

 private:
  friend class Conversation;
  struct Piece {
    std::shared_ptr<const Block> block;
    bool lead = false;
    std::shared_ptr<const std::string> footer;  // none: no footer row
    int start = 0;                              // its first row
  };
  std::vector<Piece> pieces_;
  int count_ = 0;
};

// A message shown after the stored message `after` names (a failed turn's
// error, kept in memory only).
struct Placed {
  std::string after;
  session::Message message;
};

class Conversation {
 public:
  const std::vector<session::Message>& Messages() const { return messages_; }
  bool empty() const { return messages_.empty(); }
  size_t size() const { return messages_.size(); }
  const session::Message& back() const { return messages_.back(); }

  // The only ways the messages change.
  //
  // The stored messages, each followed by what `extra` places after it.
  // A message equal to one held keeps it and its rows; one that says the
  // same as a held one (a message shown at send time, now stored under an
  // identifier; a message whose token counts came in) keeps its rows.
  void Reload(const std::vector<session::Message>& stored, const std::vector<Placed>& extra = {});
  void Append(session::Message m);
  void Clear();

  // The rows for `look` and `footer`: laid out where a message, its tool
  // results or the look changed since it was last laid out; the same
  // snapshot again while nothing changed.
  std::shared_ptr<const ConversationRows> Rows(const BlockLook& look, const FooterLook& footer);

  // Messages laid out so far (tests and benchmarks count the work).
  uint64_t LaidOut() const { return laidOut_; }

 private:
  struct Entry {
    std::shared_ptr<const Block> block;  // none until laid out
    std::shared_ptr<const std::string> footer;
    int64_t footerIn = -1, footerOut = -1;  // the counts `footer` shows
    double footerCost = -1;
  };
  void changed();

  std::vector<session::Message> messages_;
  std::vector<Entry> entries_;  // one per message
  bool dirty_ = true;           // messages changed since the last Rows
  BlockLook look_;
  FooterLook footerLook_;
  std::string footerHead_;  // the footer before its token counts
  std::shared_ptr<const ConversationRows> rows_;
  uint64_t laidOut_ = 0;
};

// The rows of one message at `look` (render.cc): `results` maps a tool
// call's identifier to how its result says it ended.
std::string renderMessageBlock(const session::Message& m, const BlockLook& look,
                               const CallResults& results);
// A footer's text before and after the token counts (render.cc).
std::string renderFooterHead(const FooterLook& footer);
std::string renderFooterTokens(int64_t in, int64_t out, double cost = 0);

}  // namespace nimbo::tui
