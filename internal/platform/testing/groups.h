// Local groups for tests of who else may write a file
// (platform::OthersMayWrite): a group made for the test, with the members
// it lists, removed again when the object dies, and the group of the
// machine's other local user, nobody (65534), whose primary group is
// nogroup (65534).
//
//   testing::TestGroup shared({"nobody"});
//   if (!shared.gid()) GTEST_SKIP() << "needs root and groupadd";
//   ASSERT_EQ(::chown(file.c_str(), -1, *shared.gid()), 0);
//
// Making a group needs root (the tests and CI run as root) and groupadd.
// Other processes may be changing the group database at the same moment
// (tests run in parallel); a locked database is waited for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbo::testing {

// The machine's other local user and its primary group.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherUsersGroup = 65534;

class TestGroup {
 public:
  // A fresh group listing `members` (user names); none: a group whose only
  // users are those who are given it (by chown, as a file's group).
  explicit TestGroup(const std::vector<std::string>& members = {});
  ~TestGroup();
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  // nullopt when the group could not be made (not root, no groupadd).
  std::optional<gid_t> gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<gid_t> gid_;
};

}  // namespace nimbo::testing
