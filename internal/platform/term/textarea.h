// A multi-line text input.
//
// Soft-wraps its lines to the width, scrolls to keep the cursor in view,
// and draws exactly `height` rows. The cursor moves, and deletes, by whole
// grapheme clusters (cluster.h): one Left crosses a flag or a family
// joined by U+200D, one Backspace removes it, and the cursor stands on the
// cell the terminal draws after it. Keys edit only while it is focused;
// Insert works either way. The cursor is the terminal's own: View draws
// none, Cursor says where it stands while focused, and the program loop
// puts the terminal's cursor there, so blinking costs no redraw and no
// timer. "ctrl+v" reads the system clipboard (wl-paste, xclip or xsel) on a
// worker and the text arrives as a PasteMsg, which Update inserts.
//
// Text is taken whole or not at all: a paste or a key that would pass the
// limit (or a paste that came cut) changes nothing, and TakeRefusal says
// what was turned away so the owner can tell the user; a paste that ended
// mid-word and went out cut would be worse than none.
//
//   TextArea t;
//   t.SetPlaceholder("Message..."); t.SetCharLimit(50000); t.SetHeight(3);
//   t.Focus();
//   Cmd c = t.Update(msg);
//   std::string rows = t.View();
//   std::optional<CursorPos> at = t.Cursor();   // within those rows
//
// A value; called on the UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/term/msg.h"
#include "internal/platform/term/screen.h"

namespace nimbo::term {

class TextArea {
 public:
  TextArea();

  void SetPlaceholder(std::string text) { placeholder_ = std::move(text); }
  // Characters (code points) at most, 0 for none; input that would pass it
  // is refused whole.
  void SetCharLimit(int n) { char_limit_ = n; }
  int CharLimit() const { return char_limit_; }
  void SetWidth(int w);
  void SetHeight(int h);
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Line numbers are never drawn; kept so callers can say so.
  void SetShowLineNumbers(bool) {}
  // A clipboard read of more bytes than this is refused.
  void SetPasteLimit(size_t bytes) { paste_limit_ = bytes; }

  void Focus();
  void Blur();
  bool Focused() const { return focused_; }

  std::string Value() const;
  void SetValue(std::string_view text);  // cursor at the end
  void Reset();                          // empty, cursor at the start
  // Inserts at the cursor, focused or not; false, and nothing inserted, when
  // the text would pass the limit.
  bool InsertString(std::string_view text);
  int Length() const { return static_cast<int>(length_); }  // code points, "\n" included
  int Line() const { return row_; }  // cursor's logical line
  int Column() const;                // how many clusters stand before the cursor in it
  int LineCount() const { return static_cast<int>(lines_.size()); }

  void CursorStart();  // start of the line
  void CursorEnd();    // end of the line
  void CursorUp();
  void CursorDown();

  // The command that reads the system clipboard into a PasteMsg.
  Cmd PasteCmd() const;

  // Keys while focused; PasteMsg inserts.
  Cmd Update(const Msg& msg);

  // What the last Update or InsertString turned away, taken once.
  struct Refusal {
    bool paste = false;  // a paste (else a typed key)
    bool cut = false;    // the paste came cut short: it was too large to read
    int length = 0;      // characters it held (after line-end and tab rules)
    int room = 0;        // characters the input had room for
    int limit = 0;       // the input's limit
  };
  std::optional<Refusal> TakeRefusal();
  // Exactly Height() rows joined by "\n".
  std::string View() const;
  // The insertion point within View's rows while focused; none otherwise.
  std::optional<CursorPos> Cursor() const;

 private:
  struct VisualRow {
    int line;
    size_t start;  // byte offsets in the line, at cluster boundaries
    size_t end;
  };
  std::vector<VisualRow> Wrap() const;
  size_t CursorRow(const std::vector<VisualRow>& rows) const;
  void MoveToRow(const std::vector<VisualRow>& rows, size_t to, int column);
  bool Insert(std::string_view text, bool paste);
  // Removes bytes [from, to) of the cursor's line.
  void Erase(size_t from, size_t to);
  void ClampScroll();

  std::vector<std::string> lines_{std::string()};  // UTF-8
  int row_ = 0;
  size_t col_ = 0;        // byte offset in the line, always between clusters
  int64_t length_ = 0;    // code points, line breaks included
  int scroll_ = 0;
  std::string placeholder_;
  int char_limit_ = 0;
  int width_ = 40;
  int height_ = 6;
  size_t paste_limit_ = 1 << 20;
  bool focused_ = false;
  std::optional<Refusal> refusal_;
  struct PlaceholderView {
    std::string text;
    int width = -1, height = -1;
    uint64_t widths = 0;  // the terminal widths' generation it was measured in
    std::string view;
  };
  mutable PlaceholderView placeholderView_;  // the placeholder as last drawn
};

}  // namespace nimbo::term
