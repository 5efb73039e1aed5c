// Test fixture shared by the snapshot and turn-loop tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::snapshot::testing_git {

// A git on the search path whose `add` leaves git's index lock behind, as a
// git killed midway does, and then hangs; so does the listing of files that
// stands in for the add of a work tree's first state. Every other command
// is the real git's. `marker` appears once an add has started.
class HangingAdd {
 public:
  HangingAdd() {
    const char* p = std::getenv("PATH");
    path_ = p != nullptr ? p : "";
  }
  void Install() {
    auto real = platform::LookPath("git");
    ASSERT_TRUE(real);
    bin_.Write("git",
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  if [ \"$a\" = add ] || [ \"$a\" = ls-files ]; then\n"
               "    : > \"$GIT_INDEX_FILE.lock\"; : > '" +
                   Marker() +
                   "'; exec sleep 30\n"
                   "  fi\n"
                   "done\n"
                   "exec '" +
                   *real + "' \"$@\"\n");
    ASSERT_EQ(::chmod(bin_.Join("git").c_str(), 0755), 0);
    env_.emplace("PATH", (bin_.path() + ":" + path_).c_str());
  }
  void Remove() { env_.reset(); }
  std::string Marker() const { return bin_.Join("adding"); }
  // Waits (up to 20 s) for an add to start.
  bool WaitForAdd() const {
    for (int i = 0; i < 400 && !platform::Exists(Marker()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return platform::Exists(Marker());
  }

 private:
  ::nimbo::testing::TempDir bin_;
  std::string path_;
  std::optional<::nimbo::testing::ScopedEnv> env_;
};

}  // namespace nimbo::snapshot::testing_git
