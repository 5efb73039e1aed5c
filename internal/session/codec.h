// The session file's writer and its two decoders (codec.cc), for the store
// and for tests. Everything walks the field tables of fields.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/session/session.h"

namespace nimbo::session {

// The file form. `cache`, when given, holds the bytes of each message as
// the file holds them ("" where not encoded yet; filled in here), so that a
// write of a long conversation encodes only what changed. Errors: "failed
// to marshal session: json: unsupported value: NaN" (or +Inf, -Inf), and
// "... json: exceeded max depth" for a free object nested deeper than a
// reader takes (a file must read back).
Result<std::string> EncodeSessionFile(const Session& s, std::vector<std::string>* cache);
// The same bytes without joining them: `pieces` (in order) point into
// `glue` and into `cache`, and stay valid while both do.
nimbo::Status EncodeSessionPieces(const Session& s, std::vector<std::string>& cache,
                                  std::string& glue, std::vector<std::string_view>& pieces);

// The two decoders behind ParseSession. DecodeFast reads straight from the
// text and takes only what it can be sure DecodeReference reads the same
// way (exact keys, each once, values of their kind); it gives up (false,
// `out` then undefined) on anything else, and DecodeReference, over the
// generic parser, gives the answer and its error text.
bool DecodeFast(std::string_view data, Session& out);

// One element of a file's message list, as the file holds it (nested two
// levels deep): read by DecodeFast's rules, and written as the file form
// writes it (false for what the file form refuses). For readers that walk
// a file a message at a time (filestream.h).
bool DecodeFileMessage(std::string_view text, Message& out);
bool EncodeFileMessage(const Message& m, std::string& out);
Result<Session> DecodeReference(std::string_view data);

}  // namespace nimbo::session
