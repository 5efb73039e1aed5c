// Telling whether a process that wrote something down still runs.
//
// A pid alone says little once its process has gone: the kernel hands the
// number to the next process that asks. A process is named here by its pid,
// the time it started (clock ticks after boot, from /proc/<pid>/stat) and
// the boot it ran in (/proc/sys/kernel/random/boot_id), which together name
// no other process, on this machine or another.
//
//   ProcessIdentity me = SelfIdentity();   // written down with a lock, a status
//   ...
//   if (!StillRunning(me)) ...             // read back by a later process
#pragma once

#include <cstdint>
#include <string>

namespace nimbo::platform {

struct ProcessIdentity {
  int64_t pid = 0;
  int64_t start = 0;   // 0 where /proc could not be read
  std::string boot{};  // "" where the system does not say
};

// This process (a child forked without exec gets its own). Thread-safe;
// read from /proc once per process.
const ProcessIdentity& SelfIdentity();

// True while the process `id` names runs: the pid is in use in this boot by
// a process that started at `id.start` and has not ended (a zombie waiting
// to be reaped has ended). A start or boot left unknown when `id` was taken
// is not compared; without /proc, only whether the pid is in use counts.
bool StillRunning(const ProcessIdentity& id);

}  // namespace nimbo::platform
