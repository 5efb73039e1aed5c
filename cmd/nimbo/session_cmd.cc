/*
 * Runs the session subcommands and the usage statistics. Each command loads the settings and opens
 * the session store from their `session_dir` (openStore), then lists, deletes, exports, imports or
 * sums sessions and writes the result to the given stream. Listing prints a table of summary rows,
 * or in JSON streams whole sessions one at a time. Export streams pieces and ends with
 * `kExportEnd`. Import copies large regular files piece by piece and reads smaller ones whole.
 */
#include "cmd/nimbo/session_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "cmd/nimbo/listing_cmd.h"
#include "internal/config/config.h"
#include "internal/config/models.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/session/fileform.h"
#include "internal/session/filestream.h"

namespace nimbo::cli {

namespace {

// The settings are loaded again on each call, and a settings failure is returned as the command's
// failure before any store is made.
Result<std::unique_ptr<session::Store>> openStore() {
  Result<config::Config> cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  return session::NewStore(cfg->session_dir);
}

// "Jan 02 15:04" on the time's own wall clock. The month is named here, not
// by strftime, so that the locale cannot change it.
std::string shortTime(const platform::Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = std::atoi(t.Format("%m").c_str());
  const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
  // A time in July on the 5th at 09:30 gives "Jul 05 09:30", 12 characters in the 15-wide Updated
  // column.
  return std::string(name) + " " + t.Format("%d %H:%M");
}

}  // namespace

namespace {

void printTableHead(std::ostream& out) {
  // Column widths 10, 30, 10, 8 and 15 plus four separating spaces come to 77, under the 80-dash
  // rule below; printTableRow uses the same widths.
  out << PadRight("ID", 10) << ' ' << PadRight("Title", 30) << ' ' << PadRight("Agent", 10) << ' '
      << PadRight("Msgs", 8) << ' ' << PadRight("Updated", 15) << '\n'
      << std::string(80, '-') << '\n';
}

void printTableRow(const session::SessionInfo& s, std::ostream& out) {
  // The title goes through CutText with 28 and is then padded to the same 30 as its heading.
  out << PadRight(s.ID, 10) << ' ' << PadRight(CutText(s.Title, 28), 30) << ' '
      << PadRight(s.Agent, 10) << ' ' << PadRight(std::to_string(s.MessageCount), 8) << ' '
      << PadRight(shortTime(s.UpdatedAt), 15) << '\n';
}

}  // namespace

void PrintSessionTable(const std::vector<session::SessionInfo>& sessions, std::ostream& out) {
  printTableHead(out);
  for (const session::SessionInfo& s : sessions) printTableRow(s, out);
}

Status SessionList(const std::string& format, std::ostream& out) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  // Any format other than exactly "json" gets the table.
  const bool json = format == "json";
  if (!json) {
    // One decoding pass over the store (on several threads) that keeps
    // only the rows.
    std::vector<session::SessionInfo> sessions = (*store)->ListInfo();
    if (sessions.empty()) {
      out << "No sessions found.\n";
    } else {
      PrintSessionTable(sessions, out);
    }
    return Ok();
  }
  // Session by session, so that neither the store nor the output is ever
  // held whole: a JSON listing of a large store is larger than the store.
  bool any = false;
  std::string piece;
  auto st = (*store)->ForEachSession([&](const session::Session& s) -> Status {
    // The first session opens the array and each later one is preceded by a comma, so two sessions
    // A and B come out as "[\n  A,\n  B" before the closing "\n]\n".
    piece.assign(any ? ",\n  " : "[\n  ");
    session::AppendJSON(piece, s, session::JsonForm::kIndented, 1);
    out << piece;
    any = true;
    return Ok();
  });
  // On a failure the status is returned as it is, and the array opened above is left without its
  // closing bracket.
  if (!st) return st;
  // An empty store prints the same sentence as table mode, not an empty JSON array.
  out << (any ? "\n]\n" : "No sessions found.\n");
  return Ok();
}

Status SessionDelete(const std::string& id, std::ostream& out) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  // The confirmation is printed only when Delete succeeds; its failure is returned unchanged.
  if (auto st = (*store)->Delete(id); !st) return st;
  out << fmt::format("Session {} deleted.\n", id);
  return Ok();
}

Status ExportSession(const std::string& id, std::ostream& out) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  // Written as it is read: a long session is never held whole.
  auto st = (*store)->ExportTo(id, [&](std::string_view piece) -> Status {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // A failed write on the stream is reported to ExportTo as a failure.
    if (!out) return Fail("failed to write the export");
    return Ok();
  });
  if (!st) return st;
  // The end marker is written only after ExportTo has succeeded.
  out << session::form::kExportEnd;
  return Ok();
}

Status ImportSession(const std::string& file, std::ostream& out) {
  // A large file is checked and copied a piece at a time, never held whole.
  if (struct stat st{};
      ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= session::kWalkFrom) {
    auto store = openStore();
    if (!store) return Fail(store.error());
    Result<session::SessionInfo> s = (*store)->ImportFile(file);
    if (!s) return Fail(s.error());
    out << fmt::format("Imported session: {} ({})\n", s->ID, s->Title);
    return Ok();
  }
  Result<std::string> data = platform::ReadFile(file);
  if (!data) return Fail(data.error());
  auto store = openStore();
  if (!store) return Fail(store.error());
  Result<session::SessionPtr> s = (*store)->Import(*data);
  if (!s) return Fail(s.error());
  out << fmt::format("Imported session: {} ({})\n", (*s)->ID, (*s)->Title);
  return Ok();
}

void PrintStats(const std::vector<session::SessionPtr>& sessions, std::ostream& out) {
  // Counts are int64_t so that sums over many sessions have room.
  int64_t messages = 0, toolCalls = 0;
  // Summed over the messages: a session's summary holds no cache counts.
  int64_t in = 0, cacheWrite = 0, cacheRead = 0, output = 0, reasoning = 0;
  double cost = 0;
  std::map<std::string, int64_t> byProvider, byModel, byAgent;
  for (const session::SessionPtr& s : sessions) {
    messages += static_cast<int64_t>(s->Messages.size());
    for (const session::Message& m : s->Messages) {
      in += m.TokensIn;
      cacheWrite += m.TokensCacheWrite;
      cacheRead += m.TokensCacheRead;
      output += m.TokensOut;
      reasoning += m.TokensReasoning;
      cost += m.Cost;
      for (const session::Part& p : m.Parts) {
        if (p.Type == session::PartType::kToolUse) ++toolCalls;
      }
    }
    // Each session adds one to the tally for its provider, its model and its agent; std::map
    // prints these names sorted.
    ++byProvider[s->Provider];
    ++byModel[s->Model];
    ++byAgent[s->Agent];
  }
  out << "=== Nimbo Usage Statistics ===\n\n"
      << fmt::format("  Sessions:    {}\n", sessions.size())
      << fmt::format("  Messages:    {}\n", messages)
      << fmt::format("  Tool calls:  {}\n", toolCalls);
  // The width pads the name column: 20 for providers and agents, 40 for models.
  auto section = [&](const char* title, const std::map<std::string, int64_t>& tally, size_t width) {
    out << '\n' << title << '\n';
    for (const auto& [name, count] : tally) {
      out << "  " << PadRight(name, width) << ' ' << count << " sessions\n";
    }
  };
  section("Provider usage:", byProvider, 20);
  section("Model usage:", byModel, 40);
  section("Agent usage:", byAgent, 20);
  // Each kind of token as its service bills it; the reasoning is among the
  // output.
  out << "\nToken usage:\n"
      << fmt::format("  Input:        {}\n", in) << fmt::format("  Cache write:  {}\n", cacheWrite)
      << fmt::format("  Cache read:   {}\n", cacheRead)
      << fmt::format("  Output:       {}\n", output)
      << fmt::format("  Reasoning:    {}\n", reasoning)
      << fmt::format("  Cost:         {}\n", config::FormatCost(cost));
}

Status Stats(std::ostream& out) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  // List gives whole sessions with their messages, which the sums above need, unlike the summary
  // rows of ListInfo.
  std::vector<session::SessionPtr> sessions = (*store)->List();
  // With no sessions the statistics block is not printed at all.
  if (sessions.empty()) {
    out << "No sessions found.\n";
    return Ok();
  }
  PrintStats(sessions, out);
  return Ok();
}

}  // namespace nimbo::cli
