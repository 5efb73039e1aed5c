/*
 * Loads the highlighting module lazily through one mutex-guarded loader, keeps its two entry
 * points only when its reported ABI matches NIMBO_HL_ABI, and sends Highlight, DetectLanguage and
 * Available through it. The module writes results through the Append callback into a std::string.
 * Highlight detects the lexer first, then highlights with the resolved theme. Any failure along
 * the way yields the input unchanged, or "" for detection. SetModuleFile clears the loader so the
 * next call loads again.
 */
#include "internal/platform/highlight/highlight.h"

#include <string>
#include <utility>

#include "internal/platform/highlight/module/abi.h"
#include "internal/platform/module.h"
#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::highlight {
namespace {

// Pairs a style name callers pass with the library's theme name.
struct Theme {
  const char* style;
  const char* library;
};
constexpr Theme kThemes[] = {
    {"vim", "Vim Dark"},
    {"nord", "Nord"},
    {"github", "GitHub Light"},
    {"dracula", "Dracula"},
    {"solarized-dark", "Solarized Dark"},
    {"solarized-light", "Solarized Light"},
    {"monokai", "Monokai"},
};

struct Api {
  nimbo_hl_highlight_fn* highlight = nullptr;
  nimbo_hl_detect_fn* detect = nullptr;
};

// The module, loaded on first use (not by a static constructor at every
// start) and serialised: its library is not thread-safe.
class Loader {
 public:
  platform::Mutex mu;

  const Api* Loaded() REQUIRES(mu) {
    // A failed load is not retried: tried_ stays true until SetFile resets it.
    if (!tried_) {
      tried_ = true;
      auto mod = platform::LoadModule(file_);
      if (mod) {
        auto abi = (*mod)->Symbol<nimbo_hl_abi_fn>("nimbo_hl_abi");
        auto hl = (*mod)->Symbol<nimbo_hl_highlight_fn>("nimbo_hl_highlight");
        auto detect = (*mod)->Symbol<nimbo_hl_detect_fn>("nimbo_hl_detect");
        // Both functions are adopted only when all three symbols resolve and the ABI matches;
        // otherwise api_ stays empty and every caller falls back to plain output.
        if (abi && hl && detect && (**abi)() == NIMBO_HL_ABI) {
          api_.highlight = *hl;
          api_.detect = *detect;
        }
      }
    }
    return api_.highlight != nullptr ? &api_ : nullptr;
  }

  // Must be called with mu held; clearing tried_ and api_ makes the next Loaded open the new file.
  void SetFile(std::string file) REQUIRES(mu) {
    file_ = std::move(file);
    tried_ = false;
    api_ = Api{};
  }

 private:
  std::string file_ GUARDED_BY(mu) = "nimbo-highlight.so";
  bool tried_ GUARDED_BY(mu) = false;
  Api api_ GUARDED_BY(mu);
};

Loader& TheLoader() {
  static platform::NoDestructor<Loader> loader;
  return *loader;
}

// Output callback for the module; ctx must point at the std::string collecting the result.
void Append(void* ctx, const char* data, size_t len) {
  static_cast<std::string*>(ctx)->append(data, len);
}

bool ValidUtf8(std::string_view s) { return platform::ValidUTF8(s); }

// `l`'s lock held: the module's calls are serialised.
std::string DetectLocked([[maybe_unused]] Loader& l, const Api& a, std::string_view language,
                         std::string_view code) REQUIRES(l.mu) {
  // Copied so the language passed to the module is NUL-terminated; the code goes with its size
  // instead.
  std::string lang(language);
  std::string out;
  a.detect(lang.c_str(), code.data(), code.size(), Append, &out);
  return out;
}

}  // namespace

std::vector<std::string> Styles() {
  std::vector<std::string> out;
  for (const auto& t : kThemes) out.emplace_back(t.style);
  return out;
}

std::string ThemeName(std::string_view style) {
  for (const auto& t : kThemes) {
    // Either name matches: "nord" and "Nord" both give "Nord", while "foo" falls through to
    // "Monokai".
    if (style == t.style || style == t.library) return t.library;
  }
  return "Monokai";
}

std::string Highlight(std::string_view code, std::string_view language, std::string_view style) {
  // These checks run before the lock, so plain text and invalid UTF-8 never load the module.
  if (code.empty() || style::CurrentProfile() == style::Profile::kNone || !ValidUtf8(code)) {
    return std::string(code);
  }
  Loader& l = TheLoader();
  platform::MutexLock lock(l.mu);
  const Api* a = l.Loaded();
  if (a == nullptr) return std::string(code);
  std::string def = DetectLocked(l, *a, language, code);
  // An empty definition name means plain text.
  if (def.empty()) return std::string(code);
  std::string theme = ThemeName(style);
  std::string out;
  // A nonzero return is failure; any partial output in out is dropped.
  if (a->highlight(code.data(), code.size(), def.c_str(), theme.c_str(), Append, &out) != 0) {
    return std::string(code);
  }
  return out;
}

std::string DetectLanguage(std::string_view language, std::string_view code) {
  if (!ValidUtf8(code)) return "";
  Loader& l = TheLoader();
  platform::MutexLock lock(l.mu);
  const Api* a = l.Loaded();
  if (a == nullptr) return "";
  return DetectLocked(l, *a, language, code);
}

bool Available() {
  Loader& l = TheLoader();
  platform::MutexLock lock(l.mu);
  return l.Loaded() != nullptr;
}

void SetModuleFile(std::string file) {
  Loader& l = TheLoader();
  platform::MutexLock lock(l.mu);
  l.SetFile(std::move(file));
}

}  // namespace nimbo::highlight
