// Heavy libraries stay out of the commands that do not draw: Qt comes only
// with the highlighting module, which `nimbo version` must never open.
#include <gtest/gtest.h>

#include "internal/platform/process.h"

namespace nimbo {
namespace {

TEST(Modules, VersionDoesNotLoadQt) {
  // The dynamic loader lists every object it maps, dlopen'ed ones included.
  auto r = platform::RunProcess(Context::Background(),
                                {.argv = {NIMBO_BINARY, "version"}, .env = {"LD_DEBUG=files"}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->exit_error) << r->err;
  ASSERT_NE(r->err.find("file="), std::string::npos) << "the loader printed nothing";
  EXPECT_EQ(r->err.find("libQt5"), std::string::npos);
  EXPECT_EQ(r->err.find("nimbo-highlight"), std::string::npos);
}

}  // namespace
}  // namespace nimbo
