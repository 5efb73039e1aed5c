#include "internal/platform/term/input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/platform/strings.h"

namespace nimbo::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

enum Mod : int { kShift = 1, kAlt = 2, kCtrl = 4 };

// Parameter values above this are no key, mouse position or mode of ours.
constexpr long kMaxParam = 9'999'999;
constexpr size_t kMaxParams = 16;

std::string Prefix(int mods) {
  std::string p;
  if (mods & kCtrl) p += "ctrl+";
  if (mods & kAlt) p += "alt+";
  if (mods & kShift) p += "shift+";
  return p;
}

// A key with a name ("up", "f5").
KeyMsg Named(std::string_view name, int mods) {
  return KeyMsg{Prefix(mods) + std::string(name), false, (mods & kAlt) != 0};
}

// The key of a character: typed, or reported by its code point. C0
// controls and DEL are the keys that send them ("\x01" is ctrl+a); code
// points that are no text (C1 controls, surrogates, the private use area
// where the kitty protocol puts keypad and media keys) give nothing.
std::optional<KeyMsg> Char(char32_t cp, int mods) {
  switch (cp) {
    case 0x09:
      return Named("tab", mods);
    case 0x0D:
      return Named("enter", mods);
    case 0x1B:
      return Named("esc", mods);
    case 0x7F:
      return Named("backspace", mods);
    default:
      break;
  }
  if (cp < 0x20) {
    cp = cp == 0 ? '@' : cp <= 0x1A ? cp + 0x60 : cp + 0x40;
    mods |= kCtrl;
  }
  if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) ||
      (cp >= 0xE000 && cp <= 0xF8FF) || cp > 0x10FFFF) {
    return std::nullopt;
  }
  const bool alt = mods & kAlt;
  if (mods & kCtrl) {
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == ' ') cp = '@';
    std::string name = Prefix(mods);
    platform::AppendRune(name, cp);
    return KeyMsg{std::move(name), false, alt};
  }
  // A shifted printable key is its own character; the CSI-u form may
  // report the unshifted letter with the shift bit.
  if ((mods & kShift) && cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
  std::string ch;
  platform::AppendRune(ch, cp);
  if (alt) return KeyMsg{"alt+" + ch, true, true};
  return KeyMsg{ch, true, false};
}

// Bytes a UTF-8 character that starts with `b` takes; 0 for no lead byte.
size_t Utf8Need(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as its first continuation byte (no overlong
// form, surrogate or value past U+10FFFF).
bool FirstContinuation(unsigned char lead, unsigned char b) {
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return b >= lo && b <= hi;
}

// "CSI n ~" keys of the VT220 editing keypad and function keys; xterm's
// terminfo names "CSI 1~" and "CSI 4~" (Find, Select) home and end.
const char* TildeKey(long n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    default:
      break;
  }
  static constexpr const char* kF[] = {"f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",
                                       "f8",  "f9",  "f10", "f11", "f12", "f13", "f14",
                                       "f15", "f16", "f17", "f18", "f19", "f20"};
  // 11..15, 17..21, 23..26, 28..29, 31..34: the gaps are the VT220's.
  static constexpr int kStart[] = {11, 17, 23, 28, 31};
  static constexpr int kCount[] = {5, 5, 4, 2, 4};
  int first = 0;
  for (int g = 0; g < 5; ++g) {
    if (n >= kStart[g] && n < kStart[g] + kCount[g]) return kF[first + (n - kStart[g])];
    first += kCount[g];
  }
  return nullptr;
}

// The cursor and keypad keys by final byte, shared by CSI and SS3.
const char* LetterKey(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'E':
      return "home";  // the keypad's centre (Begin)
    case 'F':
      return "end";
    case 'H':
      return "home";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return nullptr;
  }
}

const char* RxvtArrow(char c) {
  switch (c) {
    case 'a':
      return "up";
    case 'b':
      return "down";
    case 'c':
      return "right";
    case 'd':
      return "left";
    default:
      return nullptr;
  }
}

std::string NormalizePaste(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct InputDecoder::Impl {
  enum class State {
    kGround,
    kUtf8,       // inside a multi-byte character
    kEscape,     // after ESC
    kCsi,        // after "ESC ["
    kSs3,        // after "ESC O"
    kString,     // inside an OSC, DCS, SOS, PM or APC string
    kStringEsc,  // an ESC inside a string: ST or the start of something else
    kX10,        // the three bytes of an X10 mouse report after "ESC [ M"
    kLinuxFn,    // after "ESC [ [" (Linux console F1..F5)
    kPaste,      // between the paste markers
  };

  std::chrono::milliseconds wait;
  std::chrono::milliseconds paste_gap;
  std::chrono::milliseconds report_wait;
  State state = State::kGround;
  bool alt = false;  // an ESC came before the sequence being read
  std::vector<Msg>* out = nullptr;

  unsigned char utf8_lead = 0;
  size_t utf8_need = 0, utf8_len = 0;
  char32_t utf8_cp = 0;
  int utf8_mods = 0;

  std::string csi;  // parameter and intermediate bytes, at most kMaxSequence
  bool csi_overlong = false;

  char string_intro = 0;
  bool string_empty = true;

  int x10_left = 0;

  std::string paste;
  size_t paste_match = 0;  // bytes of the end marker seen so far
  bool paste_cut = false;  // bytes of this paste were dropped

  // Terminal reports still to come (ExpectReports).
  int owed = 0;
  // The start of a report that other input came into the middle of (a
  // link that delays the rest of an answer lets the keys typed meanwhile
  // pass); it begins with ESC, and later bytes that carry it on are its.
  std::string parked;

  void Emit(std::optional<KeyMsg> k) {
    if (k) out->emplace_back(std::move(*k));
  }
  int AltMods() const { return alt ? kAlt : 0; }

  void AppendPaste(std::string_view s) {
    if (paste.size() + s.size() > kMaxPaste) paste_cut = true;
    if (paste.size() >= kMaxPaste) return;
    paste.append(s.substr(0, kMaxPaste - paste.size()));
  }

  void ClosePaste() {
    out->emplace_back(PasteMsg{NormalizePaste(paste), paste_cut});
    paste.clear();
    paste.shrink_to_fit();
    paste_match = 0;
    paste_cut = false;
    state = State::kGround;
  }

  void StartUtf8(unsigned char b, int mods) {
    utf8_lead = b;
    utf8_need = Utf8Need(b);
    utf8_len = 1;
    utf8_cp = b & (utf8_need == 2 ? 0x1F : utf8_need == 3 ? 0x0F : 0x07);
    utf8_mods = mods;
    state = State::kUtf8;
  }

  // A report came: one fewer is owed.
  void ReportSeen() {
    if (owed > 0) --owed;
  }

  // The parameters read so far could begin a cursor position report
  // ("row ; col") or a device attributes answer ("? n ; n ...").
  bool ReportLike() const {
    std::string_view s = csi;
    if (csi_overlong) return false;
    if (!s.empty() && s[0] == '?') {
      return s.find_first_not_of("0123456789;", 1) == std::string_view::npos;
    }
    return s.find_first_not_of("0123456789;") == std::string_view::npos &&
           std::count(s.begin(), s.end(), ';') <= 1;
  }

  // Whether a CSI ending in `final` after what csi holds makes a key, mouse
  // report or report of ours (Csi); anything else ends in nothing.
  bool FinalCounts(char final) const {
    if (!csi.empty() && csi[0] == '?') return final == 'c';
    if (csi.empty() && (final == 'M' || final == '[' || RxvtArrow(final) != nullptr)) return true;
    return LetterKey(final) != nullptr ||
           std::string_view("Zu~^@").find(final) != std::string_view::npos;
  }

  // Sets what was read of a report aside, for the rest to find it.
  void Park(std::string start) {
    parked = std::move(start);
    state = State::kGround;
  }

  // Whether `b` carries the parked report on; completes it when it ends it.
  bool CarriesParked(unsigned char b) {
    const std::string_view p = parked;
    const bool digit = b >= '0' && b <= '9';
    bool ok = false;
    bool done = false;
    if (p.size() == 1) {
      ok = b == '[';
    } else if (p.size() == 2) {
      ok = b == '?' || digit;
    } else if (p[2] == '?') {
      ok = digit || b == ';' || (b == 'c' && p.size() > 3);
      done = b == 'c';
    } else {
      const bool hasSemi = p.find(';') != std::string_view::npos;
      const bool lastDigit = p.back() >= '0' && p.back() <= '9';
      ok = digit || (b == ';' && !hasSemi && lastDigit) || (b == 'R' && hasSemi && lastDigit);
      done = b == 'R';
    }
    if (!ok || parked.size() >= kMaxSequence) return false;
    if (!done) {
      parked += static_cast<char>(b);
      return true;
    }
    if (b == 'R') {
      long row = 0, col = 0;
      const size_t semi = parked.find(';');
      for (size_t i = 2; i < semi; ++i) row = std::min(row * 10 + (parked[i] - '0'), kMaxParam);
      for (size_t i = semi + 1; i < parked.size(); ++i) {
        col = std::min(col * 10 + (parked[i] - '0'), kMaxParam);
      }
      if (row >= 2 && col >= 1) {
        out->emplace_back(CursorReportMsg{static_cast<int>(row), static_cast<int>(col)});
      }
    }
    ReportSeen();
    parked.clear();
    return true;
  }

  // One byte, in whatever state the decoder is.
  void Step(unsigned char b) {
    for (;;) {
      switch (state) {
        case State::kGround:
          if (!parked.empty() && CarriesParked(b)) return;
          if (b == 0x1B) {
            state = State::kEscape;
            alt = false;
          } else if (b < 0x80) {
            Emit(Char(b, 0));
          } else if (Utf8Need(b) > 0) {
            StartUtf8(b, 0);
          }
          // Any other byte is not UTF-8: nothing.
          return;

        case State::kUtf8: {
          bool ok = utf8_len == 1 ? FirstContinuation(utf8_lead, b) : (b & 0xC0) == 0x80;
          if (!ok) {
            state = State::kGround;  // the cut character is dropped
            continue;
          }
          utf8_cp = (utf8_cp << 6) | (b & 0x3F);
          if (++utf8_len == utf8_need) {
            state = State::kGround;
            Emit(Char(utf8_cp, utf8_mods));
          }
          return;
        }

        case State::kEscape:
          switch (b) {
            case '[':
              state = State::kCsi;
              csi.clear();
              csi_overlong = false;
              return;
            case 'O':
              state = State::kSs3;
              return;
            case ']':
            case 'P':
            case 'X':
            case '^':
            case '_':
              state = State::kString;
              string_intro = static_cast<char>(b);
              string_empty = true;
              return;
            case 0x1B:
              if (owed > 0) {
                // The first may begin a report whose rest is still coming.
                Park("\x1b");
                state = State::kEscape;
                alt = false;
                return;
              }
              // "ESC ESC ...": alt and the key the second ESC begins.
              alt = true;
              return;
            default:
              break;
          }
          if (owed > 0) {
            // While the terminal owes answers, an ESC may be the start of
            // one whose rest a slow link holds back: what came after it
            // is read as itself, not as an alt key.
            Park("\x1b");
            continue;
          }
          if (b < 0x80) {
            state = State::kGround;
            Emit(Char(b, kAlt));
          } else if (Utf8Need(b) > 0) {
            StartUtf8(b, kAlt);
          } else {
            state = State::kGround;
            Emit(Named("esc", AltMods()));
          }
          return;

        case State::kCsi:
          if (b >= 0x20 && b <= 0x3F) {
            if (csi.size() < kMaxSequence) {
              csi += static_cast<char>(b);
            } else {
              csi_overlong = true;
            }
            return;
          }
          if (b >= 0x40 && b <= 0x7E) {
            if (owed > 0 && ReportLike() && !FinalCounts(static_cast<char>(b))) {
              // A byte typed into the middle of a report: the report waits
              // for its rest, the byte is a key.
              Park("\x1b[" + csi);
              continue;
            }
            state = State::kGround;
            if (csi.empty() && b == 'M') {
              state = State::kX10;
              x10_left = 3;
            } else if (csi.empty() && b == '[') {
              state = State::kLinuxFn;
            } else if (!csi_overlong) {
              Csi(static_cast<char>(b));
            }
            return;
          }
          // A control or a byte outside the grammar ends the sequence
          // unfinished; the byte is read anew.
          if (owed > 0 && ReportLike()) {
            Park("\x1b[" + csi);
            continue;
          }
          state = State::kGround;
          if (csi.empty()) Emit(Char('[', kAlt));
          continue;

        case State::kSs3: {
          state = State::kGround;
          if (const char* k = LetterKey(static_cast<char>(b))) {
            Emit(Named(k, AltMods()));
          } else if (b == 'M') {
            Emit(Named("enter", AltMods()));
          } else if (b == 'Z') {
            Emit(Named("tab", AltMods() | kShift));
          } else if (const char* a = RxvtArrow(static_cast<char>(b))) {
            Emit(Named(a, AltMods() | kCtrl));
          } else if ((b >= 'j' && b <= 'y') || b == 'X') {
            // The application keypad's digits and signs: no keys of ours.
          } else {
            Emit(Char('O', kAlt));
            continue;
          }
          return;
        }

        case State::kString:
          if (b == 0x1B) {
            state = State::kStringEsc;
          } else if (b == 0x07 && string_intro == ']') {
            state = State::kGround;  // xterm ends OSC with BEL too
          } else {
            string_empty = false;
          }
          return;

        case State::kStringEsc:
          if (b == '\\') {
            state = State::kGround;
            return;
          }
          // Not ST: the string is abandoned and the ESC begins what follows.
          if (string_empty) Emit(Char(static_cast<unsigned char>(string_intro), kAlt));
          state = State::kEscape;
          alt = false;
          continue;

        case State::kX10:
          if (--x10_left == 0) state = State::kGround;
          return;

        case State::kLinuxFn:
          state = State::kGround;
          if (b >= 'A' && b <= 'E') {
            static constexpr const char* kF[] = {"f1", "f2", "f3", "f4", "f5"};
            Emit(Named(kF[b - 'A'], AltMods()));
            return;
          }
          continue;

        case State::kPaste:
          if (static_cast<char>(b) == kPasteEnd[paste_match]) {
            if (++paste_match == kPasteEnd.size()) ClosePaste();
            return;
          }
          // The end marker's first byte appears nowhere else in it.
          AppendPaste(kPasteEnd.substr(0, paste_match));
          paste_match = 0;
          if (b == 0x1B) {
            paste_match = 1;
          } else {
            char c = static_cast<char>(b);
            AppendPaste(std::string_view(&c, 1));
          }
          return;
      }
    }
  }

  // A whole control sequence "ESC [ <csi> <final>".
  void Csi(char final) {
    std::string_view s = csi;
    char marker = 0;
    if (!s.empty() && s[0] >= '<' && s[0] <= '?') {
      marker = s[0];
      s.remove_prefix(1);
    }
    // Parameters: numbers separated by ";", each maybe with ":" sub-values
    // (the kitty protocol's alternate keys), of which the first counts.
    // Intermediate bytes or a marker later on make no form we read.
    std::vector<long> p;
    long v = -1;
    bool sub = false;
    for (char c : s) {
      if (c >= '0' && c <= '9') {
        if (sub) continue;
        v = (v < 0 ? 0 : v) * 10 + (c - '0');
        if (v > kMaxParam) return;
      } else if (c == ';') {
        if (p.size() == kMaxParams) return;
        p.push_back(v);
        v = -1;
        sub = false;
      } else if (c == ':') {
        sub = true;
      } else {
        return;
      }
    }
    p.push_back(v);
    auto at = [&](size_t i) { return i < p.size() ? p[i] : -1; };

    if (marker == '<') {
      if ((final == 'M' || final == 'm') && p.size() == 3 && at(0) >= 0 && at(1) >= 0 &&
          at(2) >= 0) {
        Mouse(at(0), at(1), at(2), final == 'm');
      }
      return;
    }
    // Replies to queries (device attributes, modes, the kitty keyboard
    // flags) carry a marker: none is a key.
    if (marker != 0) {
      if (marker == '?' && final == 'c') ReportSeen();
      return;
    }

    if (final == 'R' && p.size() == 2 && at(0) >= 2 && at(1) >= 1 && !alt) {
      out->emplace_back(CursorReportMsg{static_cast<int>(at(0)), static_cast<int>(at(1))});
      ReportSeen();
      return;
    }

    int mods = AltMods();
    if (at(1) > 0) mods |= static_cast<int>((at(1) - 1) & (kShift | kAlt | kCtrl));

    if (const char* k = LetterKey(final)) {
      Emit(Named(k, mods));
      return;
    }
    switch (final) {
      case 'Z':
        Emit(Named("tab", mods | kShift));
        return;
      case 'u':
        if (at(0) >= 0) Emit(Char(static_cast<char32_t>(at(0)), mods));
        return;
      case '~':
      case '^':  // rxvt: with ctrl
      case '@':  // rxvt: with ctrl and shift
        if (final == '~' && at(0) == 200) {
          state = State::kPaste;
          paste_match = 0;
          return;
        }
        if (final == '~' && at(0) == 27) {
          // xterm's modifyOtherKeys: "CSI 27 ; m ; key ~".
          if (at(2) >= 0) Emit(Char(static_cast<char32_t>(at(2)), mods));
          return;
        }
        if (final == '^') mods |= kCtrl;
        if (final == '@') mods |= kCtrl | kShift;
        if (const char* k = TildeKey(at(0))) Emit(Named(k, mods));
        return;
      default:
        break;
    }
    if (p.size() == 1 && at(0) < 0) {
      if (const char* a = RxvtArrow(final)) Emit(Named(a, mods | kShift));
    }
    // Anything else (focus reports, unknown finals) is no key.
  }

  void Mouse(long b, long x, long y, bool release) {
    MouseMsg m;
    m.x = static_cast<int>(x) - 1;
    m.y = static_cast<int>(y) - 1;
    m.shift = b & 4;
    m.alt = b & 8;
    m.ctrl = b & 16;
    bool motion = b & 32;
    using B = MouseMsg::Button;
    using A = MouseMsg::Action;
    switch (b & ~(4 | 8 | 16 | 32)) {
      case 0:
        m.button = B::kLeft;
        break;
      case 1:
        m.button = B::kMiddle;
        break;
      case 2:
        m.button = B::kRight;
        break;
      case 64:
        m.button = B::kWheelUp;
        break;
      case 65:
        m.button = B::kWheelDown;
        break;
      case 66:
        m.button = B::kWheelLeft;
        break;
      case 67:
        m.button = B::kWheelRight;
        break;
      default:
        m.button = B::kNone;
        break;
    }
    m.action = motion ? A::kMotion : release ? A::kRelease : A::kPress;
    out->emplace_back(m);
  }

  std::vector<Msg> Feed(std::string_view bytes) {
    std::vector<Msg> msgs;
    out = &msgs;
    size_t i = 0;
    while (i < bytes.size()) {
      // A paste is copied in runs up to the next ESC, not byte by byte.
      if (state == State::kPaste && paste_match == 0) {
        const void* esc = std::memchr(bytes.data() + i, 0x1B, bytes.size() - i);
        size_t end =
            esc ? static_cast<size_t>(static_cast<const char*>(esc) - bytes.data()) : bytes.size();
        AppendPaste(bytes.substr(i, end - i));
        i = end;
        if (i == bytes.size()) break;
      }
      Step(static_cast<unsigned char>(bytes[i]));
      ++i;
    }
    out = nullptr;
    return msgs;
  }

  std::vector<Msg> Flush() {
    std::vector<Msg> msgs;
    out = &msgs;
    if (state == State::kPaste) {
      // The end marker never came. What stood for its start may be keys
      // (an esc pressed after a stray start marker): it is read as such
      // and ends below like any sequence the timer cuts.
      const size_t cut = paste_match;
      ClosePaste();
      for (char c : kPasteEnd.substr(0, cut)) Step(static_cast<unsigned char>(c));
    }
    // A report's start whose rest never came is no key; an ESC alone may
    // have been one, and stays the key.
    if (parked == "\x1b") Emit(Named("esc", 0));
    parked.clear();
    switch (state) {
      case State::kEscape:
        Emit(Named("esc", AltMods()));
        break;
      case State::kCsi:
        if (csi.empty() && owed == 0) Emit(Char('[', kAlt));
        break;
      case State::kSs3:
        Emit(Char('O', kAlt));
        break;
      case State::kString:
        if (string_empty) Emit(Char(static_cast<unsigned char>(string_intro), kAlt));
        break;
      default:
        break;  // an unfinished character or sequence is dropped
    }
    state = State::kGround;
    out = nullptr;
    return msgs;
  }
};

InputDecoder::InputDecoder(std::chrono::milliseconds escape_wait,
                           std::chrono::milliseconds paste_gap,
                           std::chrono::milliseconds report_wait)
    : impl_(std::make_unique<Impl>()) {
  impl_->wait = escape_wait;
  impl_->paste_gap = paste_gap;
  impl_->report_wait = std::max(report_wait, escape_wait);
}

void InputDecoder::ExpectReports(int n) { impl_->owed += std::max(n, 0); }

void InputDecoder::StopExpectingReports() {
  impl_->owed = 0;
  impl_->parked.clear();
}

int InputDecoder::ReportsOwed() const { return impl_->owed; }

InputDecoder::~InputDecoder() = default;

std::vector<Msg> InputDecoder::Feed(std::string_view bytes) { return impl_->Feed(bytes); }

std::optional<std::chrono::milliseconds> InputDecoder::Pending() const {
  using S = Impl::State;
  const Impl& d = *impl_;
  if (d.state == S::kPaste) return d.paste_gap;
  // What may be the start of a report waits longer for its rest.
  const bool report =
      !d.parked.empty() ||
      (d.owed > 0 && (d.state == S::kEscape || (d.state == S::kCsi && d.ReportLike()) ||
                      (d.state == S::kString && !d.string_empty)));
  if (report) return d.report_wait;
  if (d.state == S::kGround) return std::nullopt;
  return d.wait;
}

std::vector<Msg> InputDecoder::Flush() { return impl_->Flush(); }

size_t InputDecoder::HeldBytes() const {
  using S = Impl::State;
  const size_t parked = impl_->parked.size();
  switch (impl_->state) {
    case S::kUtf8:
      return parked + impl_->utf8_len;
    case S::kCsi:
      return parked + impl_->csi.size();
    case S::kPaste:
      return parked + impl_->paste.size() + impl_->paste_match;
    default:
      return parked;
  }
}

}  // namespace nimbo::term
