// The highlighting module: KSyntaxHighlighting behind the C interface of
// abi.h. Built as nimbo-highlight.so and opened by highlight.cc on first use,
// so that Qt is loaded only by the commands that draw code.
//
// The loader serialises every call; nothing here is thread-safe.
#include <QByteArray>
#include <QColor>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <QtGlobal>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/highlight/module/abi.h"
#include "internal/platform/no_destructor.h"

// Entry points keep their unmangled C names and stay visible in the shared object even when other
// symbols are hidden.
#define NIMBO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace ksh = KSyntaxHighlighting;

// Qt reports oddities (a missing theme file, a bad definition) on stderr,
// which is the user's screen while the interface runs.
void DropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The first call installs the message handler and builds the repository. Both statics are
// initialised once, and the repository is never destroyed.
ksh::Repository& Repo() {
  static const bool quiet = (qInstallMessageHandler(DropQtMessage), true);
  (void)quiet;
  static nimbo::platform::NoDestructor<ksh::Repository> repo;
  return *repo;
}

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names people write after a fence that are neither a definition name nor
// an extension the definitions list. "" means plain text on purpose.
struct Alias {
  const char* alias;
  const char* name;
};
// Detect looks a lowered language up here. FromContent looks up a shebang's interpreter word and
// skips entries with an empty name instead of treating them as plain text.
constexpr Alias kAliases[] = {
    {"py", "Python"},
    {"python3", "Python"},
    {"rs", "Rust"},
    {"sh", "Bash"},
    {"shell", "Bash"},
    {"bash", "Bash"},
    {"console", "Bash"},
    {"zsh", "Zsh"},
    {"golang", "Go"},
    {"kt", "Kotlin"},
    {"rb", "Ruby"},
    {"md", "Markdown"},
    {"js", "JavaScript"},
    {"node", "JavaScript"},
    {"ts", "TypeScript"},
    {"jsx", "JavaScript React (JSX)"},
    {"tsx", "TypeScript React (TSX)"},
    {"yml", "YAML"},
    {"c++", "C++"},
    {"cpp", "C++"},
    {"cs", "C#"},
    {"csharp", "C#"},
    {"objc", "Objective-C"},
    {"ps1", "PowerShell"},
    {"pwsh", "PowerShell"},
    {"make", "Makefile"},
    {"patch", "Diff"},
    {"dockerfile", "Dockerfile"},
    {"hs", "Haskell"},
    {"ex", "Elixir"},
    {"exs", "Elixir"},
    {"tf", "Terraform"},
    {"text", ""},
    {"txt", ""},
    {"plain", ""},
    {"plaintext", ""},
    {"none", ""},
};

// Tries the repository's exact lookup first, then a case-insensitive scan of all definitions, so
// "PYTHON" finds Python; an invalid Definition means nothing matched.
ksh::Definition ByName(const QString& name) {
  ksh::Definition d = Repo().definitionForName(name);
  if (d.isValid()) return d;
  for (const auto& def : Repo().definitions()) {
    if (def.name().compare(name, Qt::CaseInsensitive) == 0) return def;
  }
  return {};
}

// Guesses in a fixed order: JSON when the text after leading whitespace parses as a JSON document,
// then a shebang's interpreter, then a MIME type sniffed from the bytes. An invalid Definition
// means plain text; "{\"a\": 1," fails to parse and matches nothing else.
ksh::Definition FromContent(std::string_view code) {
  std::string_view t = code;
  while (!t.empty() &&
         (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r')) {
    t.remove_prefix(1);
  }
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    QJsonParseError err;
    QJsonDocument::fromJson(QByteArray(t.data(), static_cast<int>(t.size())), &err);
    if (err.error == QJsonParseError::NoError) return Repo().definitionForName("JSON");
  }
  if (code.starts_with("#!")) {
    // "#!/usr/bin/env python3 -u" → "python3" → Python.
    std::string_view line = code.substr(0, code.find('\n'));
    std::vector<std::string_view> words;
    size_t i = 2;
    while (i < line.size()) {
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    // Trace for "#!/usr/bin/env python3.11 -u": "/usr/bin/env" becomes "env" and is skipped.
    // "python3.11" loses its trailing digits and dots and becomes "python", which no alias lists,
    // so ByName finds Python case-insensitively.
    for (auto w : words) {
      w = w.substr(w.rfind('/') == std::string_view::npos ? 0 : w.rfind('/') + 1);
      if (w == "env" || w.starts_with('-')) continue;
      std::string name = Lower(w);
      while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) {
        name.pop_back();
      }
      for (const auto& a : kAliases) {
        if (name == a.alias && *a.name != '\0') return ByName(a.name);
      }
      if (auto d = ByName(Q(name)); d.isValid()) return d;
      // Only the first word that is neither env nor a flag is tried; if it names nothing, the MIME
      // check below decides.
      break;
    }
  }
  QMimeDatabase mimes;
  QMimeType mime = mimes.mimeTypeForData(QByteArray(code.data(), static_cast<int>(code.size())));
  if (mime.isValid() && !mime.isDefault() && mime.name() != "text/plain") {
    if (auto d = Repo().definitionForMimeType(mime.name()); d.isValid()) return d;
  }
  return {};
}

// Order: definition name, then alias (a plain-text alias stops here with no definition), then
// extension, file name and finally content. An empty language goes straight to the content, and so
// does a name none of these know, such as "nosuchlang" with an XML body.
ksh::Definition Detect(std::string_view language, std::string_view code) {
  if (!language.empty()) {
    QString lang = Q(language);
    if (auto d = ByName(lang); d.isValid()) return d;
    std::string low = Lower(language);
    for (const auto& a : kAliases) {
      if (low == a.alias) return *a.name == '\0' ? ksh::Definition() : ByName(a.name);
    }
    // An extension ("go", ".go") or a file name ("main.go", "Makefile").
    std::string file(language);
    // ".rs" becomes "x.rs". A bare word such as "go" or "Makefile" is tried first as an extension
    // ("x.go") and then as a whole file name, while "main.go" is used as it is.
    if (file.starts_with('.')) file = "x" + file;
    if (file.find('.') == std::string::npos) {
      if (auto d = Repo().definitionForFileName(Q("x." + file)); d.isValid()) return d;
    }
    if (auto d = Repo().definitionForFileName(Q(file)); d.isValid()) return d;
  }
  return FromContent(code);
}

// Collects the formatted runs of one line; applyFormat's offsets are in
// UTF-16 units of the QString.
class Collector : public ksh::AbstractHighlighter {
 public:
  struct Run {
    int offset, length;
    ksh::Format format;
  };
  std::vector<Run> runs;
  // Clears the previous line's runs and returns the state for the next line, which carries open
  // constructs such as multi-line strings across lines.
  ksh::State Line(const QString& text, const ksh::State& state) {
    runs.clear();
    return highlightLine(QStringView(text), state);
  }

 protected:
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length > 0) runs.push_back({offset, length, format});
  }
};

// Maps an RGB colour to the xterm 256-colour palette: the nearest point of the 6x6x6 cube (16 +
// 36r + 6g + b) or of the 24-step gray ramp (232-255, value 8 + 10i), whichever has the smaller
// weighted distance. Pure red (255,0,0) hits cube levels 5,0,0 exactly and gives 196. Mid gray
// (128,128,128) is 441 from the cube point at 135 but 0 from ramp step 12, giving 244.
int Nearest256(const QColor& c) {
  static constexpr int kCube[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kCube[i] - v) < std::abs(kCube[best] - v)) best = i;
    }
    return best;
  };
  auto dist = [](int r1, int g1, int b1, int r2, int g2, int b2) {
    int dr = r1 - r2, dg = g1 - g2, db = b1 - b2;
    return dr * dr * 3 + dg * dg * 4 + db * db * 2;
  };
  int r = c.red(), g = c.green(), b = c.blue();
  int ri = level(r), gi = level(g), bi = level(b);
  int cube_d = dist(r, g, b, kCube[ri], kCube[gi], kCube[bi]);
  int gray = std::clamp(((r + g + b) / 3 - 3) / 10, 0, 23);
  int gv = 8 + 10 * gray;
  if (dist(r, g, b, gv, gv, gv) < cube_d) return 232 + gray;
  return 16 + 36 * ri + 6 * gi + bi;
}

// The SGR sequence for a format; "" for text drawn in the terminal's own
// colours (the theme's normal text), so light and dark terminals both read it.
std::string Sgr(const ksh::Format& f, const ksh::Theme& theme) {
  std::string params;
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (f.isBold(theme)) add("1");
  if (f.isItalic(theme)) add("3");
  if (f.isUnderline(theme)) add("4");
  if (!f.isDefaultTextStyle(theme) && f.hasTextColor(theme)) {
    add("38;5;" + std::to_string(Nearest256(f.textColor(theme))));
  }
  return params.empty() ? "" : "\x1b[" + params + "m";
}

}  // namespace

NIMBO_EXPORT int nimbo_hl_abi(void) { return NIMBO_HL_ABI; }

NIMBO_EXPORT void nimbo_hl_detect(const char* language, const char* code, size_t code_len,
                                  nimbo_hl_sink sink, void* ctx) {
  ksh::Definition d = Detect(language, std::string_view(code, code_len));
  if (!d.isValid()) return;
  QByteArray name = d.name().toUtf8();
  sink(ctx, name.constData(), static_cast<size_t>(name.size()));
}

NIMBO_EXPORT int nimbo_hl_highlight(const char* code, size_t code_len, const char* definition,
                                    const char* theme_name, nimbo_hl_sink sink, void* ctx) {
  // Returns 1 before writing anything when the definition name is unknown. An unknown theme falls
  // back to Monokai and then to the repository's default.
  ksh::Definition def = Repo().definitionForName(QString::fromUtf8(definition));
  if (!def.isValid()) return 1;
  ksh::Theme theme = Repo().theme(QString::fromUtf8(theme_name));
  if (!theme.isValid()) theme = Repo().theme("Monokai");
  if (!theme.isValid()) theme = Repo().defaultTheme();

  Collector hl;
  hl.setDefinition(def);
  hl.setTheme(theme);
  std::string_view all(code, code_len);
  std::string out;
  out.reserve(code_len * 2);
  ksh::State state;
  // Theme lookups per run are the formatter's main cost; a format's
  // sequence never changes within one call.
  std::unordered_map<quint16, std::string> sgr_of;
  auto sgr = [&](const ksh::Format& f) -> const std::string& {
    auto it = sgr_of.find(f.id());
    if (it == sgr_of.end()) it = sgr_of.emplace(f.id(), Sgr(f, theme)).first;
    return it->second;
  };
  // Every unfilled slot, including one extra at the end, holds line.size(), so a run ending at the
  // line's end maps to its last byte offset.
  std::vector<size_t> byte_at;  // UTF-16 index → byte offset within the line
  size_t start = 0;
  while (true) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? nl : nl - start);
    QString text = Q(line);
    state = hl.Line(text, state);

    byte_at.assign(static_cast<size_t>(text.size()) + 1, line.size());
    size_t unit = 0;
    // Takes each character's length from its UTF-8 lead byte. For "aé" (3 bytes, 2 units) byte_at
    // is [0,1,3]; for "😀x" (5 bytes, 3 units) it is [0,0,4,5], with both surrogates of the emoji
    // pointing at its first byte.
    for (size_t i = 0; i < line.size() && unit < byte_at.size();) {
      auto b = static_cast<unsigned char>(line[i]);
      size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
      byte_at[unit++] = i;
      if (n == 4 && unit < byte_at.size()) byte_at[unit++] = i;  // surrogate pair
      i += n;
    }
    auto byte = [&](int u) {
      return byte_at[std::min(static_cast<size_t>(std::max(u, 0)), byte_at.size() - 1)];
    };

    size_t at = 0;
    std::string open;  // the SGR in force
    // Writes a reset and the new sequence only when the sequence changes, so adjacent runs of one
    // format merge into one span, and plain text after a coloured run is preceded by a reset.
    auto emit = [&](size_t from, size_t to, const std::string& sgr) {
      if (to <= from) return;
      if (sgr != open) {
        if (!open.empty()) out += "\x1b[0m";
        out += sgr;
        open = sgr;
      }
      out.append(line.substr(from, to - from));
    };
    for (const auto& run : hl.runs) {
      size_t from = byte(run.offset), to = byte(run.offset + run.length);
      if (from < at) from = at;
      emit(at, from, "");
      emit(from, to, sgr(run.format));
      at = std::max(at, to);
    }
    emit(at, line.size(), "");
    // Each line closes its own colour before the newline, so no sequence spans two lines.
    if (!open.empty()) out += "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  sink(ctx, out.data(), out.size());
  return 0;
}
