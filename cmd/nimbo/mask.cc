#include "cmd/nimbo/mask.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/platform/strings.h"

namespace nimbo::cli {

namespace {

using platform::OrderedJson;

constexpr size_t kShownBytes = 4;
constexpr size_t kFullyHiddenUpTo = 8;

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"'; }

// Appends `url` (one address, scheme first) with its user part and query
// masked; `sep` is the position of its "://".
void AppendMaskedURL(std::string& out, std::string_view url, size_t sep) {
  size_t authority = sep + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view host_part = url.substr(authority, authority_end - authority);
  out.append(url.substr(0, authority));
  if (size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    out += MaskSecret(host_part.substr(0, at));
    out.append(host_part.substr(at));
  } else {
    out.append(host_part);
  }
  std::string_view rest = url.substr(authority_end);
  size_t q = rest.find('?');
  size_t hash = rest.find('#');
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) {
    out.append(rest);
    return;
  }
  out.append(rest.substr(0, q + 1));
  size_t query_end = hash == std::string_view::npos ? rest.size() : hash;
  out += MaskSecret(rest.substr(q + 1, query_end - q - 1));
  out.append(rest.substr(query_end));
}

void MaskAllTexts(OrderedJson& v) {
  if (v.is_string()) {
    v = MaskSecret(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) MaskAllTexts(child);
  }
}

void MaskUnder(OrderedJson& v, std::string_view name) {
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    const bool secret = IsMaskedName(name) || config::SecretOf(name) == config::Secret::kText;
    v = secret ? MaskSecret(text) : MaskCommandLine(text);
  } else if (v.is_array()) {
    const bool words = !IsMaskedName(name) &&
                       std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
    if (words) {
      // A list of texts is often a command line ("command": ["srv",
      // "--api-key", "sk-..."]), whose options name the secrets.
      std::vector<std::string> list;
      for (const auto& e : v) list.push_back(e.template get<std::string>());
      list = MaskCommandWords(std::move(list));
      for (size_t i = 0; i < list.size(); ++i) v[i] = list[i];
      return;
    }
    for (auto& item : v) MaskUnder(item, name);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Environment and header tables routinely carry credentials under
      // names no rule can foresee ("X-Api", "DB_URL"), so all of it goes;
      // the settings table says which keys hold such tables.
      if (it->is_object() && config::SecretOf(it.key()) == config::Secret::kEntries) {
        MaskAllTexts(*it);
      } else {
        MaskUnder(*it, it.key());
      }
    }
  }
}

}  // namespace

bool IsMaskedName(std::string_view name) {
  static constexpr std::string_view kSecretParts[] = {"KEY",  "TOKEN",      "SECRET", "PASS",
                                                      "AUTH", "CREDENTIAL", "COOKIE"};
  const std::string upper = platform::ToUpper(name);
  for (std::string_view part : kSecretParts) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return config::IsSecretName(name);
}

std::string MaskSecret(std::string_view value) {
  if (value.empty()) return "";
  if (value.size() <= kFullyHiddenUpTo) return "****";
  // The shown part stays valid UTF-8.
  return std::string(platform::CutUTF8(value, kShownBytes)) + "...";
}

std::string MaskURLs(std::string_view text) {
  std::string out;
  size_t done = 0;
  size_t sep = text.find("://");
  while (sep != std::string_view::npos) {
    size_t start = sep;
    while (start > done && IsSchemeChar(text[start - 1])) --start;
    while (start < sep && !IsLetter(text[start])) ++start;  // a scheme begins with a letter
    if (start == sep) {
      sep = text.find("://", sep + 3);
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    out.append(text.substr(done, start - done));
    AppendMaskedURL(out, text.substr(start, end - start), sep - start);
    done = end;
    sep = text.find("://", end);
  }
  out.append(text.substr(done));
  return out;
}

std::vector<std::string> MaskCommandWords(std::vector<std::string> words) {
  bool next_is_secret = false;
  for (std::string& w : words) {
    if (next_is_secret && !w.starts_with("-")) {
      w = MaskSecret(w);
      next_is_secret = false;
      continue;
    }
    next_is_secret = false;
    std::string_view name = w;
    while (name.starts_with("-")) name.remove_prefix(1);
    const size_t eq = name.find('=');
    // Only a plain name counts ("--api-key=", "TOKEN="): an address keeps
    // its own rule, its query and user part.
    const bool plain = std::all_of(
        name.begin(), name.begin() + static_cast<ptrdiff_t>(std::min(eq, name.size())), [](char c) {
          return IsLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        });
    if (eq != std::string_view::npos && eq > 0 && plain && IsMaskedName(name.substr(0, eq))) {
      const size_t at = w.size() - name.size() + eq + 1;
      w = w.substr(0, at) + MaskSecret(std::string_view(w).substr(at));
    } else if (eq == std::string_view::npos && w.starts_with("-") && IsMaskedName(name)) {
      next_is_secret = true;
    } else {
      w = MaskURLs(w);
    }
  }
  return words;
}

std::string MaskCommandLine(std::string_view line) {
  return platform::JoinStrings(MaskCommandWords(platform::Split(line, " ")), " ");
}

void MaskSecrets(OrderedJson& value) { MaskUnder(value, ""); }

}  // namespace nimbo::cli
