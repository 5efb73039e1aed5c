// The store's title and revert-marker updates, the revert cycle and the
// figures computed from a session's messages.

#include <algorithm>
#include <utility>

#include "internal/platform/path.h"
#include "internal/session/listing.h"
#include "internal/session/session.h"
#include "internal/snapshot/snapshot.h"

namespace nimbo::session {

namespace {

// A git object name as Track prints it (SHA-1 or SHA-256). Hashes come from
// session files, which may have been imported from anywhere; anything else
// would reach git as an option ("--output=...") or a revision expression.
bool isObjectName(const std::string& h) {
  return (h.size() == 40 || h.size() == 64) && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// True when `file` lies strictly below `workDir` (lexically, after
// cleaning). The snapshot itself refuses links that lead outside.
bool insideWorkTree(const std::string& workDir, const std::string& file) {
  namespace path = platform::path;
  if (workDir.empty() || !path::IsAbs(workDir)) return false;
  const std::string work = path::Clean(workDir);
  const std::string abs = path::IsAbs(file) ? path::Clean(file) : path::Join({work, file});
  return abs != work && path::Within(work, abs);
}

}  // namespace

nimbo::Status Store::UpdateTitle(const std::string& id, const std::string& title) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  Session* s = listing_->mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Title = title;
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

nimbo::Status Store::UpdateModel(const std::string& id, const std::string& provider,
                                 const std::string& model) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  Session* s = listing_->mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Provider = provider;
  s->Model = model;
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

nimbo::Status Store::SetRevert(const std::string& id, std::optional<RevertInfo> revert) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  Session* s = listing_->mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Revert = std::move(revert);
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

nimbo::Status Store::Revert(const std::string& id, const std::string& messageID,
                            snapshot::Snapshot* snapshot) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  const Session* current = listing_->find(id);
  if (current == nullptr) return Fail(SessionNotFound(id));

  auto from = std::find_if(current->Messages.begin(), current->Messages.end(),
                           [&](const Message& m) { return m.ID == messageID; });
  if (from == current->Messages.end()) return Fail(MessageNotFound(messageID));

  // Patches oldest first, so each file ends as it was before the earliest
  // step that changed it. A session file can name any path; only those of
  // this work tree are ever put back or deleted.
  std::vector<snapshot::SnapshotPatch> patches;
  if (snapshot != nullptr) {
    for (auto m = from; m != current->Messages.end(); ++m) {
      for (const Part& p : m->Parts) {
        if (p.Type != PartType::kPatch || !isObjectName(p.PatchHash)) continue;
        snapshot::SnapshotPatch patch{.Hash = p.PatchHash};
        for (const std::string& f : p.PatchFiles) {
          if (insideWorkTree(snapshot->WorkDir(), f)) patch.Files.push_back(f);
        }
        if (!patch.Files.empty()) patches.push_back(std::move(patch));
      }
    }
  }

  // After several reverts the state before the first one is the one to go
  // back to.
  std::string undo;
  if (current->Revert && isObjectName(current->Revert->Snapshot)) {
    undo = current->Revert->Snapshot;
  } else if (snapshot != nullptr) {
    if (auto tracked = snapshot->Track()) undo = *tracked;
  }

  // A revert that could not put every file back may still have changed
  // some: the marker is kept either way, so that Unrevert can bring back
  // the work as it was, and the failure (which names the paths) returned.
  nimbo::Status reverted = Ok();
  if (snapshot != nullptr && !patches.empty()) reverted = snapshot->Revert(patches);

  RevertInfo marker{.MessageID = messageID, .Snapshot = undo};
  if (!undo.empty() && snapshot != nullptr) marker.Diff = snapshot->Diff(undo);

  Session* s = listing_->mutableSession(id);
  s->Revert = std::move(marker);
  s->UpdatedAt = clock_.Now();
  if (auto st = save(*s); !st) return st;
  return reverted;
}

nimbo::Status Store::Unrevert(const std::string& id, snapshot::Snapshot* snapshot) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  const Session* current = listing_->find(id);
  if (current == nullptr) return Fail(SessionNotFound(id));
  if (!current->Revert) return Ok();

  const std::string& state = current->Revert->Snapshot;
  if (!state.empty() && snapshot != nullptr) {
    if (!isObjectName(state)) {
      return FailWrap("failed to restore snapshot", Error("invalid snapshot hash: " + state));
    }
    if (auto st = snapshot->Restore(state); !st) {
      return FailWrap("failed to restore snapshot", st.error());
    }
  }

  Session* s = listing_->mutableSession(id);
  s->Revert.reset();
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

nimbo::Status Store::CleanupRevert(const std::string& id) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  const Session* current = listing_->find(id);
  if (current == nullptr) return Fail(SessionNotFound(id));
  if (!current->Revert) return Ok();

  Session* s = listing_->mutableSession(id);
  const std::string cut = s->Revert->MessageID;
  auto at = std::find_if(s->Messages.begin(), s->Messages.end(),
                         [&](const Message& m) { return m.ID == cut; });
  listing_->messagesChanged(id, static_cast<size_t>(at - s->Messages.begin()));
  s->Messages.erase(at, s->Messages.end());
  s->Revert.reset();
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

SessionPtr Store::GetLatest() {
  std::vector<SessionPtr> all = List();
  return all.empty() ? nullptr : all.front();
}

Result<double> Store::GetSessionCost(const std::string& id) {
  catchUp(id);
  HeldSession r(mu_, listing_.get(), id);
  const Session* s = r.session();
  if (s == nullptr) return Fail(SessionNotFound(id));
  double total = 0;
  for (const Message& m : s->Messages) total += m.Cost;
  return total;
}

Result<Summary> Store::GetSessionStats(const std::string& id) {
  catchUp(id);
  HeldSession r(mu_, listing_.get(), id);
  const Session* s = r.session();
  if (s == nullptr) return Fail(SessionNotFound(id));
  Summary sum;
  for (const Message& m : s->Messages) {
    sum.TokensIn += m.TokensIn;
    sum.TokensOut += m.TokensOut;
    sum.TotalCost += m.Cost;
    for (const Part& p : m.Parts) {
      if (p.Type == PartType::kToolUse) sum.ToolCalls++;
      if (p.Type == PartType::kPatch && !p.PatchFiles.empty()) {
        if (!sum.Files) sum.Files.emplace();
        sum.Files->insert(sum.Files->end(), p.PatchFiles.begin(), p.PatchFiles.end());
      }
    }
  }
  sum.FileCount = sum.Files ? static_cast<int64_t>(sum.Files->size()) : 0;
  return sum;
}

}  // namespace nimbo::session
