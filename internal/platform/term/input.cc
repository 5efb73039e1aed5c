#include "internal/platform/term/input.h"

#include <termkey.h>

#include <cstdlib>
#include <cstring>

namespace nimbo::term {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string EncodeUTF8(long cp) {
  std::string s;
  auto c = static_cast<unsigned long>(cp);
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

const char* SymName(TermKeySym sym) {
  switch (sym) {
    case TERMKEY_SYM_BACKSPACE: return "backspace";
    case TERMKEY_SYM_TAB: return "tab";
    case TERMKEY_SYM_ENTER: return "enter";
    case TERMKEY_SYM_ESCAPE: return "esc";
    case TERMKEY_SYM_SPACE: return " ";
    case TERMKEY_SYM_DEL: return "backspace";
    case TERMKEY_SYM_UP: return "up";
    case TERMKEY_SYM_DOWN: return "down";
    case TERMKEY_SYM_LEFT: return "left";
    case TERMKEY_SYM_RIGHT: return "right";
    case TERMKEY_SYM_INSERT: return "insert";
    case TERMKEY_SYM_DELETE: return "delete";
    case TERMKEY_SYM_PAGEUP: return "pgup";
    case TERMKEY_SYM_PAGEDOWN: return "pgdown";
    // The VT220 editing keypad's Find and Select sit where Home and End are;
    // terminfo for xterm names "CSI 1~" and "CSI 4~" so.
    case TERMKEY_SYM_HOME: case TERMKEY_SYM_FIND: case TERMKEY_SYM_BEGIN: return "home";
    case TERMKEY_SYM_END: case TERMKEY_SYM_SELECT: return "end";
    case TERMKEY_SYM_KPENTER: return "enter";
    default: return nullptr;
  }
}

std::string Prefix(int mods, bool with_shift) {
  std::string p;
  if (mods & TERMKEY_KEYMOD_CTRL) p += "ctrl+";
  if (mods & TERMKEY_KEYMOD_ALT) p += "alt+";
  if (with_shift && (mods & TERMKEY_KEYMOD_SHIFT)) p += "shift+";
  return p;
}

// The key's name, or nullopt for what is not a key to us.
std::optional<KeyMsg> Name(const TermKeyKey& k) {
  int mods = k.modifiers;
  bool ctrl = mods & TERMKEY_KEYMOD_CTRL;
  bool alt = mods & TERMKEY_KEYMOD_ALT;
  switch (k.type) {
    case TERMKEY_TYPE_UNICODE: {
      long cp = k.code.codepoint;
      // The kitty protocol's functional keys (keypad, media) sit in the
      // private use area; they are no text and have no name here.
      if (cp >= 0xE000 && cp <= 0xF8FF) return std::nullopt;
      if (ctrl) {
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        if (cp == ' ') cp = '@';
        return KeyMsg{Prefix(mods, true) + EncodeUTF8(cp), false, alt};
      }
      // A shifted printable key is its own character; the CSI-u form may
      // report the unshifted letter with the shift bit.
      if ((mods & TERMKEY_KEYMOD_SHIFT) && cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
      std::string ch = EncodeUTF8(cp);
      if (alt) return KeyMsg{"alt+" + ch, true, true};
      return KeyMsg{ch, true, false};
    }
    case TERMKEY_TYPE_KEYSYM: {
      const char* n = SymName(k.code.sym);
      if (!n) return std::nullopt;
      if (std::string_view(n) == " " && !ctrl && !alt) return KeyMsg{" ", true, false};
      return KeyMsg{Prefix(mods, true) + n, false, alt};
    }
    case TERMKEY_TYPE_FUNCTION:
      return KeyMsg{Prefix(mods, true) + "f" + std::to_string(k.code.number), false, alt};
    default:
      return std::nullopt;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses an SGR mouse report "ESC [ < b ; x ; y (M|m)" at the start of `s`.
// Returns its length, 0 when `s` is not one, -1 when it may still become one.
int ParseSGRMouse(std::string_view s, MouseMsg* out) {
  constexpr std::string_view kIntro = "\x1b[<";
  if (s.size() < kIntro.size()) return kIntro.starts_with(s) ? -1 : 0;
  if (!s.starts_with(kIntro)) return 0;
  long nums[3] = {0, 0, 0};
  int n = 0;
  bool digits = false;
  for (size_t i = kIntro.size(); i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      nums[n] = nums[n] * 10 + (c - '0');
      if (nums[n] > 100000) return 0;
      digits = true;
    } else if (c == ';' && digits && n < 2) {
      ++n;
      digits = false;
    } else if ((c == 'M' || c == 'm') && digits && n == 2) {
      long b = nums[0];
      MouseMsg m;
      m.x = static_cast<int>(nums[1]) - 1;
      m.y = static_cast<int>(nums[2]) - 1;
      m.shift = b & 4;
      m.alt = b & 8;
      m.ctrl = b & 16;
      bool motion = b & 32;
      long base = b & ~(4 | 8 | 16 | 32);
      using B = MouseMsg::Button;
      using A = MouseMsg::Action;
      switch (base) {
        case 0: m.button = B::kLeft; break;
        case 1: m.button = B::kMiddle; break;
        case 2: m.button = B::kRight; break;
        case 3: m.button = B::kNone; break;
        case 64: m.button = B::kWheelUp; break;
        case 65: m.button = B::kWheelDown; break;
        case 66: m.button = B::kWheelLeft; break;
        case 67: m.button = B::kWheelRight; break;
        default: m.button = B::kNone; break;
      }
      if (motion) {
        m.action = A::kMotion;
      } else if (c == 'm') {
        m.action = A::kRelease;
      } else {
        m.action = A::kPress;
      }
      *out = m;
      return static_cast<int>(i + 1);
    } else {
      return 0;
    }
  }
  return -1;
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
  TermKey* tk = nullptr;
  std::chrono::milliseconds wait;
  std::string held;    // bytes the pre-filter keeps back
  bool in_paste = false;
  std::string paste;   // the paste so far
  bool tk_partial = false;

  void Drain(std::vector<Msg>& out) {
    TermKeyKey k;
    TermKeyResult r;
    while ((r = termkey_getkey(tk, &k)) == TERMKEY_RES_KEY) {
      if (auto m = Name(k)) out.emplace_back(std::move(*m));
    }
    tk_partial = r == TERMKEY_RES_AGAIN;
  }

  void Push(std::string_view bytes, std::vector<Msg>& out) {
    while (!bytes.empty()) {
      size_t n = termkey_push_bytes(tk, bytes.data(), bytes.size());
      if (n == 0 || n == static_cast<size_t>(-1)) {
        // The buffer is full of undecodable bytes; force them out.
        ForceDrain(out);
        n = termkey_push_bytes(tk, bytes.data(), bytes.size());
        if (n == 0 || n == static_cast<size_t>(-1)) return;
      }
      bytes.remove_prefix(n);
      Drain(out);
    }
  }

  void ForceDrain(std::vector<Msg>& out) {
    TermKeyKey k;
    while (termkey_getkey_force(tk, &k) == TERMKEY_RES_KEY) {
      if (auto m = Name(k)) out.emplace_back(std::move(*m));
    }
    tk_partial = false;
  }

  std::vector<Msg> Feed(std::string_view bytes) {
    std::vector<Msg> out;
    held.append(bytes);
    std::string_view s = held;
    size_t keep_from = std::string::npos;
    while (!s.empty()) {
      if (in_paste) {
        size_t end = s.find(kPasteEnd);
        if (end == std::string_view::npos) {
          // Keep back what might be the start of the end marker.
          size_t tail = 0;
          for (size_t n = std::min(s.size(), kPasteEnd.size() - 1); n > 0; --n) {
            if (kPasteEnd.starts_with(s.substr(s.size() - n))) {
              tail = n;
              break;
            }
          }
          paste.append(s.substr(0, s.size() - tail));
          s.remove_prefix(s.size() - tail);
          keep_from = held.size() - s.size();
          s = {};
          break;
        }
        paste.append(s.substr(0, end));
        out.emplace_back(PasteMsg{NormalizePaste(paste)});
        paste.clear();
        in_paste = false;
        s.remove_prefix(end + kPasteEnd.size());
        continue;
      }
      size_t esc = s.find('\x1b');
      if (esc == std::string_view::npos) {
        Push(s, out);
        s = {};
        break;
      }
      if (esc > 0) {
        Push(s.substr(0, esc), out);
        s.remove_prefix(esc);
      }
      // s starts with ESC.
      if (s.starts_with(kPasteStart)) {
        in_paste = true;
        s.remove_prefix(kPasteStart.size());
        continue;
      }
      MouseMsg mouse;
      int m = ParseSGRMouse(s, &mouse);
      if (m > 0) {
        out.emplace_back(mouse);
        s.remove_prefix(static_cast<size_t>(m));
        continue;
      }
      bool maybe_paste = s.size() < kPasteStart.size() && kPasteStart.starts_with(s);
      if (m < 0 || maybe_paste) {
        // Cut short by the read: wait for the rest (or the escape timer).
        keep_from = held.size() - s.size();
        s = {};
        break;
      }
      // Anything else starting with ESC goes to termkey, up to the next ESC
      // that does not belong to it. termkey itself treats "ESC ESC" as alt+esc.
      size_t next = s.find('\x1b', 1);
      if (next == 1) next = s.find('\x1b', 2);
      Push(s.substr(0, next == std::string_view::npos ? s.size() : next), out);
      s.remove_prefix(next == std::string_view::npos ? s.size() : next);
    }
    if (keep_from == std::string::npos) {
      held.clear();
    } else {
      held.erase(0, keep_from);
    }
    return out;
  }
};

InputDecoder::InputDecoder(std::string term, std::chrono::milliseconds escape_wait)
    : impl_(std::make_unique<Impl>()) {
  if (term.empty()) {
    const char* t = std::getenv("TERM");
    term = t && *t ? t : "xterm-256color";
  }
  impl_->wait = escape_wait;
  impl_->tk = termkey_new_abstract(term.c_str(), TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOTERMIOS);
  if (!impl_->tk) impl_->tk = termkey_new_abstract("xterm", TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOTERMIOS);
  if (impl_->tk) termkey_set_canonflags(impl_->tk, TERMKEY_CANON_DELBS);
}

InputDecoder::~InputDecoder() {
  if (impl_->tk) termkey_destroy(impl_->tk);
}

std::vector<Msg> InputDecoder::Feed(std::string_view bytes) {
  if (!impl_->tk) return {};
  return impl_->Feed(bytes);
}

std::optional<std::chrono::milliseconds> InputDecoder::Pending() const {
  // A paste in progress waits for its end without a timer.
  if (impl_->in_paste) return std::nullopt;
  if (!impl_->held.empty() || impl_->tk_partial) return impl_->wait;
  return std::nullopt;
}

std::vector<Msg> InputDecoder::Flush() {
  std::vector<Msg> out;
  if (!impl_->tk || impl_->in_paste) return out;
  std::string held = std::move(impl_->held);
  impl_->held.clear();
  if (!held.empty()) {
    termkey_push_bytes(impl_->tk, held.data(), held.size());
    impl_->Drain(out);
  }
  impl_->ForceDrain(out);
  return out;
}

}  // namespace nimbo::term
