// The terminal input decoder under random bytes: whatever they are and
// however they are split into reads, decoding never crashes or trips a
// sanitizer, never holds more of a sequence than its cap, gives the same
// messages as the same bytes read at once (pastes reassembled alike), and
// holds nothing once the wait it names has run out (no bytes can leave it
// stuck in a paste, a sequence or a report's start set aside).
//
// The first input byte seeds the read sizes and how many terminal answers
// are owed; the rest is what the terminal sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/term/input.h"

namespace {

using nimbo::term::CursorReportMsg;
using nimbo::term::InputDecoder;
using nimbo::term::KeyMsg;
using nimbo::term::MouseMsg;
using nimbo::term::Msg;
using nimbo::term::PasteMsg;

void Describe(const std::vector<Msg>& msgs, std::string& out) {
  for (const Msg& m : msgs) {
    if (const auto* k = m.As<KeyMsg>()) {
      out += "k:" + k->name + (k->text ? "T" : "") + (k->alt ? "A" : "");
    } else if (const auto* p = m.As<PasteMsg>()) {
      out += "p:" + p->text;
    } else if (const auto* r = m.As<CursorReportMsg>()) {
      out += "r:" + std::to_string(r->row) + "," + std::to_string(r->col);
    } else if (const auto* mo = m.As<MouseMsg>()) {
      out += "m:" + std::to_string(mo->x) + "," + std::to_string(mo->y) + "," +
             std::to_string(static_cast<int>(mo->button)) + "," +
             std::to_string(static_cast<int>(mo->action));
    } else {
      std::abort();  // the decoder makes no other message
    }
    out += '\x1f';
  }
}

// Distinct waits tell a held sequence (the escape wait) from a report's
// start and from a paste.
constexpr std::chrono::milliseconds kEscapeWait{25};
constexpr std::chrono::milliseconds kReportWait{700};
constexpr std::chrono::milliseconds kPasteGap{2000};

// Outside a paste, what is held is one sequence or character at most, and
// a report's start besides; with no wait named, nothing is held.
void CheckHeld(const InputDecoder& d) {
  const auto wait = d.Pending();
  if (wait == kEscapeWait && d.HeldBytes() > InputDecoder::kMaxSequence) std::abort();
  if (wait == kReportWait && d.HeldBytes() > 2 * InputDecoder::kMaxSequence + 8) std::abort();
  if (!wait && d.HeldBytes() != 0) std::abort();
  if (d.HeldBytes() > InputDecoder::kMaxPaste + 8) std::abort();
}

// The wait running out ends whatever was held.
void CheckFlushed(const InputDecoder& d) {
  if (d.Pending() || d.HeldBytes() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t rng = data[0] * 2654435761u + 1;
  const int owed = data[0] >> 5;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string whole;
  {
    InputDecoder d(kEscapeWait, kPasteGap, kReportWait);
    d.ExpectReports(owed);
    Describe(d.Feed(bytes), whole);
    CheckHeld(d);
    Describe(d.Flush(), whole);
    CheckFlushed(d);
  }

  std::string split;
  {
    InputDecoder d(kEscapeWait, kPasteGap, kReportWait);
    d.ExpectReports(owed);
    for (size_t at = 0; at < bytes.size();) {
      rng = rng * 1103515245u + 12345u;
      size_t n = 1 + (rng >> 16) % 16;
      Describe(d.Feed(bytes.substr(at, n)), split);
      CheckHeld(d);
      at += n;
    }
    Describe(d.Flush(), split);
    CheckFlushed(d);
  }
  if (split != whole) std::abort();

  // The wait running out at any moment (a paste's gap included), and the
  // answers given up on: no crash, bounds kept, nothing held after.
  InputDecoder d(kEscapeWait, kPasteGap, kReportWait);
  d.ExpectReports(owed);
  std::string ignored;
  for (size_t at = 0; at < bytes.size();) {
    rng = rng * 1103515245u + 12345u;
    size_t n = 1 + (rng >> 16) % 8;
    Describe(d.Feed(bytes.substr(at, n)), ignored);
    if (((rng >> 12) & 15) == 0) d.StopExpectingReports();
    if ((rng >> 8) & 1) {
      Describe(d.Flush(), ignored);
      CheckFlushed(d);
    }
    CheckHeld(d);
    at += n;
  }
  return 0;
}
