// `session list`, `session delete`, `export`, `import` and `stats`: what the
// session directory holds, without running a turn.
//
//   SessionList("table", std::cout);
//   ExportSession("1a2b3c4d", std::cout);
//
// Each command loads the settings and opens its own store on `session_dir`,
// so it sees the directory as it is at that moment. Failures of the load
// and of the store come back unchanged; nothing is printed on failure.
// Tables follow the listing conventions of listing_cmd.h. Main thread only.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/session/session.h"

namespace nimbo::cli {

// "No sessions found." for an empty store whatever the format; format
// "json" prints the sessions as one indented JSON array, any other value
// the table of PrintSessionTable. Newest first.
Status SessionList(const std::string& format, std::ostream& out);
// Prints "Session <id> deleted.". Error: "session not found: <id>".
Status SessionDelete(const std::string& id, std::ostream& out);
// The session's file form and a newline. Error: "session not found: <id>".
Status ExportSession(const std::string& id, std::ostream& out);
// Reads `file` (its error before anything else), stores it under a new
// identifier and prints "Imported session: <id> (<title>)".
// Error: "invalid session data: ...".
Status ImportSession(const std::string& file, std::ostream& out);
// Counts over every stored session; "No sessions found." when none.
Status Stats(std::ostream& out);

// The rows of `session list`: identifier, title (cut to 28 bytes), agent,
// message count and the update time as "Jan 02 15:04" in the offset it was
// stored with.
void PrintSessionTable(const std::vector<session::SessionInfo>& sessions, std::ostream& out);
// The report of `stats` for a non-empty list; tallies sorted by name.
void PrintStats(const std::vector<session::SessionPtr>& sessions, std::ostream& out);

}  // namespace nimbo::cli
