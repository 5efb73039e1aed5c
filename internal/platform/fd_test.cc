#include "internal/platform/fd.h"

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The stream takes the descriptor over in every outcome: closed with the
// stream, closed when no stream could be made, and errno telling why.
TEST(FdTest, DirStreamOwnsItsDescriptorWhateverHappens) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  DirStream d = OpenDirStream(Fd(dir));
  ASSERT_TRUE(d);
  EXPECT_EQ(::dirfd(d.get()), dir);
  d.reset();
  EXPECT_FALSE(isOpen(dir));

  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  errno = 0;
  EXPECT_FALSE(OpenDirStream(Fd(file)));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(isOpen(file));

  // A failed open's errno survives to the caller's message.
  errno = ENOENT;
  EXPECT_FALSE(OpenDirStream(Fd(-1)));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace nimbo::platform
