/*
 * Tests module loading: a module opened by path yields a callable symbol, a second load returns
 * the same cached Module, and a failed symbol or file lookup names what was sought.
 */
#include "internal/platform/module.h"

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

TEST(Module, OpensOnceAndFindsSymbols) {
  auto mod = LoadModule(NIMBO_TEST_MODULE_PATH);
  ASSERT_TRUE(mod) << mod.error().What();
  auto fn = (*mod)->Symbol<int()>("nimbo_test_module_answer");
  ASSERT_TRUE(fn) << fn.error().What();
  EXPECT_EQ((*fn)(), 42);
  // The second call finds the per-process table's entry, so it returns the very pointer the first
  // call stored.
  auto again = LoadModule(NIMBO_TEST_MODULE_PATH);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *mod);

  auto missing = (*mod)->Symbol<int()>("no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("no_such_symbol"), std::string::npos);
}

TEST(Module, MissingFileIsNamed) {
  auto bare = LoadModule("nimbo-no-such-module.so");
  ASSERT_FALSE(bare);
  // A bare file name is joined to ExecutableDir, so the error names that full path.
  std::string want = ExecutableDir() + "/nimbo-no-such-module.so";
  EXPECT_NE(bare.error().What().find(want), std::string::npos) << bare.error().What();

  auto abs = LoadModule("/nonexistent/dir/m.so");
  ASSERT_FALSE(abs);
  EXPECT_NE(abs.error().What().find("/nonexistent/dir/m.so"), std::string::npos);
}

TEST(Module, ExecutableDirIsAbsolute) {
  std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
}

}  // namespace
}  // namespace nimbo::platform
