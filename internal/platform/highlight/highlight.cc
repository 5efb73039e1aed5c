#include "internal/platform/highlight/highlight.h"

#include "internal/platform/highlight/module/abi.h"
#include "internal/platform/module.h"
#include "internal/platform/mutex.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::highlight {
namespace {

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

platform::Mutex mu;  // serialises the module: its library is not thread-safe
bool tried GUARDED_BY(mu) = false;
Api api GUARDED_BY(mu);

// Made on first use, not by a static constructor at every start.
std::string& ModuleFile() REQUIRES(mu) {
  static std::string file = "nimbo-highlight.so";
  return file;
}

const Api* LoadedApi() REQUIRES(mu) {
  if (!tried) {
    tried = true;
    auto mod = platform::LoadModule(ModuleFile());
    if (mod) {
      auto abi = (*mod)->Symbol<nimbo_hl_abi_fn>("nimbo_hl_abi");
      auto hl = (*mod)->Symbol<nimbo_hl_highlight_fn>("nimbo_hl_highlight");
      auto detect = (*mod)->Symbol<nimbo_hl_detect_fn>("nimbo_hl_detect");
      if (abi && hl && detect && (**abi)() == NIMBO_HL_ABI) {
        api.highlight = *hl;
        api.detect = *detect;
      }
    }
  }
  return api.highlight != nullptr ? &api : nullptr;
}

void Append(void* ctx, const char* data, size_t len) {
  static_cast<std::string*>(ctx)->append(data, len);
}

bool ValidUtf8(std::string_view s) { return platform::ValidUTF8(s); }

std::string DetectLocked(const Api& a, std::string_view language, std::string_view code)
    REQUIRES(mu) {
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
    if (style == t.style || style == t.library) return t.library;
  }
  return "Monokai";
}

std::string Highlight(std::string_view code, std::string_view language, std::string_view style) {
  if (code.empty() || style::CurrentProfile() == style::Profile::kNone || !ValidUtf8(code)) {
    return std::string(code);
  }
  platform::MutexLock lock(mu);
  const Api* a = LoadedApi();
  if (a == nullptr) return std::string(code);
  std::string def = DetectLocked(*a, language, code);
  if (def.empty()) return std::string(code);
  std::string theme = ThemeName(style);
  std::string out;
  if (a->highlight(code.data(), code.size(), def.c_str(), theme.c_str(), Append, &out) != 0) {
    return std::string(code);
  }
  return out;
}

std::string DetectLanguage(std::string_view language, std::string_view code) {
  if (!ValidUtf8(code)) return "";
  platform::MutexLock lock(mu);
  const Api* a = LoadedApi();
  if (a == nullptr) return "";
  return DetectLocked(*a, language, code);
}

bool Available() {
  platform::MutexLock lock(mu);
  return LoadedApi() != nullptr;
}

void SetModuleFile(std::string file) {
  platform::MutexLock lock(mu);
  ModuleFile() = std::move(file);
  tried = false;
  api = Api{};
}

}  // namespace nimbo::highlight
