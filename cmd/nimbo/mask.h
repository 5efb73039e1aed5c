// Hiding secrets in what `debug config` and `debug env` print. Those
// outputs are meant to be pasted into bug reports, so nothing that could
// be a key, token, password or cookie is shown whole.
//
//   MaskSecret("sk-ant-0123456789")          // "sk-a..."
//   MaskSecret("short")                      // "****"
//   MaskURLs("https://u:pw@host/x?key=v")    // "https://****@host/x?****"
//   MaskSecrets(json);                       // the whole settings record
//
// A masked value keeps at most its first 4 bytes, so even a key of 9 bytes
// never shows its end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/json.h"

namespace nimbo::cli {

// True when the name, compared in upper case, contains KEY, TOKEN, SECRET,
// PASS, AUTH, CREDENTIAL or COOKIE anywhere: wider than the settings
// loader's word rule (config::IsSecretName), which it holds whole, so that
// everything a project's settings may not read is masked here, and a name
// such as "keybinds" or "AUTHOR" too: a value shown masked costs nothing.
bool IsMaskedName(std::string_view name);

// "****" for up to 8 bytes, else the first 4 bytes (never a split UTF-8
// sequence) and "..."; an empty value stays empty.
std::string MaskSecret(std::string_view value);

// Masks the user part and the query of every "scheme://" address in the
// text; everything else is kept.
std::string MaskURLs(std::string_view text);

// The words of a command line with the secrets written into them masked:
// the value of "--api-key=sk-…" or "TOKEN=…" (a secret name before "="),
// and the word after an option of a secret name given apart
// ("--token", "sk-…"); the addresses in the other words as MaskURLs.
std::vector<std::string> MaskCommandWords(std::vector<std::string> words);
// The same for a command line written as one text of blank-separated words.
std::string MaskCommandLine(std::string_view line);

// Masks, in place, every text value that stands under a secret name (the
// key directly above it; list items count as under the list's key) or under
// a key the settings table marks secret, every text value inside an object
// whose key the table marks as holding secret entries ("env", "headers"),
// and the addresses in all other texts, the secrets in command lines
// included (a list of texts is taken as the words of one, MaskCommandWords).
// Numbers and switches are never masked, and an object under a secret name
// (such as "keybinds") is walked, not hidden whole.
void MaskSecrets(platform::OrderedJson& value);

}  // namespace nimbo::cli
