// Decoding terminal input into key, mouse and paste messages.
//
// Our own decoder, one byte at a time: every escape sequence is framed by
// the standard grammar (CSI, SS3, OSC, DCS, SOS, PM, APC, ESC + key) before
// anything is made of it, and only the forms that terminals send for keys
// (xterm's, both extended forms of modified keys `CSI 27;m;k~` and
// `CSI k;m u`, the Linux console's and rxvt's), SGR mouse reports, cursor
// position reports (CursorReportMsg) and bracketed paste become messages.
// Anything else, malformed or unknown, becomes nothing. A sequence cut short by a read is held
// until more bytes come; an ESC that stays alone for the escape wait becomes "esc".
//
// Answers to our own queries (ExpectReports) may come in pieces over a slow
// link, with keys typed meanwhile passed between them: while answers are
// owed, what may begin one (an ESC, "ESC [" with the parameters of a cursor
// report or of device attributes) waits the longer report wait, and a byte
// that cannot carry it on is read as itself while the start is set aside for
// the rest; such bytes never become typed text or alt keys. A paste whose
// end marker does not come within the paste gap of its last byte is delivered as it stands, and
// what follows is keys again: a stray start marker must not swallow every later key (ctrl+c
// included).
//
// Whatever the bytes, decoding costs constant time per byte and holds at
// most kMaxSequence bytes of a sequence and kMaxPaste bytes of a paste; how
// the bytes are split into reads never changes the messages (only Flush,
// the wait Pending names running out, ends what is held). The decoder reads
// no clock: the caller's wait for input is its timer.
//
//   InputDecoder d;
//   for (Msg& m : d.Feed(bytes)) loop.Send(m);
//   if (auto w = d.Pending()) poll(..., *w) ... else if timed out: d.Flush()
//
// Not thread-safe; one reader thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/term/msg.h"

namespace nimbo::term {

class InputDecoder {
 public:
  // Bytes kept of one control sequence; a longer one is dropped whole.
  static constexpr size_t kMaxSequence = 256;
  // Bytes kept of one bracketed paste; the rest of a longer one is dropped
  // and its message says so (PasteMsg::cut), so the paste is refused whole.
  static constexpr size_t kMaxPaste = size_t{16} << 20;

  // How long a paste may go without a byte before it counts as ended. A
  // terminal writes a paste to us in one go; over a remote link it comes in
  // bursts a round trip or a lost packet's retransmission apart, gaps well
  // under a second but on a failing link. Ending a real paste early is the
  // worse fault (the rest of it would arrive as keys, its line ends as
  // enter), so the gap is long; the cost is that the keys typed after a
  // stray start marker wait that long, once.
  static constexpr std::chrono::milliseconds kPasteGap{2000};

  // How long what may begin a terminal's answer waits for its rest while
  // answers are owed: a round trip of a slow remote link, well over the
  // escape wait. An Esc pressed meanwhile comes this late, only then.
  static constexpr std::chrono::milliseconds kReportWait{1500};

  explicit InputDecoder(std::chrono::milliseconds escape_wait = std::chrono::milliseconds(25),
                        std::chrono::milliseconds paste_gap = kPasteGap,
                        std::chrono::milliseconds report_wait = kReportWait);
  ~InputDecoder();
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;

  // Decodes what `bytes` completes; bytes that may begin a longer sequence
  // are kept for the next call.
  std::vector<Msg> Feed(std::string_view bytes);
  // How long to wait for more bytes before Flush, when something is held:
  // the escape wait for a sequence or character, the report wait for what
  // may begin an answer owed, the paste gap in a paste.
  std::optional<std::chrono::milliseconds> Pending() const;
  // No more bytes came in time: what is held is decoded as it stands (a
  // lone ESC is "esc", a lone "ESC [" is "alt+[" unless answers are owed); a
  // sequence or report left unfinished is dropped. An open paste is delivered with what it holds;
  // a cut end marker after it is read as keys. Nothing is held afterwards.
  std::vector<Msg> Flush();
  // `n` more terminal reports are owed: cursor position reports (CSI 6n)
  // and device attributes (CSI c). Each that comes counts one off.
  void ExpectReports(int n);
  // None is awaited any more (they are overdue); a start set aside goes.
  void StopExpectingReports();
  int ReportsOwed() const;
  // Bytes held for an unfinished character, sequence, report or paste
  // (tests).
  size_t HeldBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo::term
