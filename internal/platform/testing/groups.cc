#include "internal/platform/testing/groups.h"

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/context.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::testing {
namespace {

// groupadd and groupdel exit 10 while another process holds the database's
// lock; they are asked again for a while.
bool RunGroupTool(const std::vector<std::string>& argv) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    platform::Command cmd;
    cmd.argv = argv;
    cmd.timeout = std::chrono::seconds(30);
    auto r = platform::RunProcess(Context::Background(), cmd);
    if (!r) return false;
    if (!r->exit_error && !r->timed_out) return true;
    if (r->exit_code != 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The shadow tools live in /usr/sbin, which a test's search path may lack.
std::string Tool(const std::string& name) {
  const std::string sbin = "/usr/sbin/" + name;
  return ::access(sbin.c_str(), X_OK) == 0 ? sbin : name;
}

}  // namespace

TestGroup::TestGroup(const std::vector<std::string>& members) {
  static std::atomic<int> made{0};
  name_ = "nimbo-t" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (::geteuid() != 0) return;
  std::vector<std::string> argv = {Tool("groupadd")};
  if (!members.empty()) argv.insert(argv.end(), {"-U", platform::JoinStrings(members, ",")});
  argv.push_back(name_);
  if (!RunGroupTool(argv)) return;
  if (const struct group* g = ::getgrnam(name_.c_str()); g != nullptr) gid_ = g->gr_gid;
}

TestGroup::~TestGroup() {
  if (gid_) RunGroupTool({Tool("groupdel"), name_});
}

}  // namespace nimbo::testing
