// A disk for tests whose syncs fail when told: the atomic writers given it
// (platform::WriteFileAtomic, a store's StoreOptions::syncer) ask `fault`
// before each sync, and a non-zero answer is taken as that sync's errno, as
// from a disk whose write-back failed. Without a fault, or on 0, the real
// sync is made. Safe to change while other threads write.
//
//   testing::FaultySyncer disk;
//   disk.Fail([](platform::SyncStage, const std::string&) { return EIO; });
//   auto st = platform::WriteFileAtomic(p, "x", 0644, platform::DirSync::kAlways, disk);
//   disk.Fail(nullptr);
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/mutex.h"

namespace nimbo::testing {

class FaultySyncer final : public platform::Syncer {
 public:
  using Fault = std::function<int(platform::SyncStage stage, const std::string& path)>;

  void Fail(Fault fault) {
    platform::MutexLock lock(mu_);
    fault_ = std::move(fault);
  }

  int Sync(int fd, platform::SyncStage stage, const std::string& path) const override {
    {
      platform::MutexLock lock(mu_);
      if (fault_) {
        if (int err = fault_(stage, path); err != 0) return err;
      }
    }
    return platform::RealSyncer().Sync(fd, stage, path);
  }

 private:
  mutable platform::Mutex mu_;
  Fault fault_ GUARDED_BY(mu_);
};

}  // namespace nimbo::testing
