// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/platform/root_test.cpp -- the system root: which values of
 * ORVIX_ROOT count, how fixed paths are mapped, and refusal (never cutting)
 * when a mapped path does not fit.
 */
#include "platform/root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* Restores ORVIX_ROOT after each test. */
class PlatformRoot : public ::testing::Test {
  protected:
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. Unset and empty are kept apart by had_.
    void SetUp() override
    {
        const char *v = std::getenv("ORVIX_ROOT");
        had_ = v != nullptr;
        if (had_)
            old_ = v;
    }
    void TearDown() override
    {
        if (had_)
            setenv("ORVIX_ROOT", old_.c_str(), 1);
        else
            unsetenv("ORVIX_ROOT");
    }

  private:
    bool had_ = false;
    std::string old_;
};

TEST_F(PlatformRoot, OnlyAbsoluteRootsCount)
{
    unsetenv("ORVIX_ROOT");
    EXPECT_EQ(orvix_root(), nullptr);
    // An empty or relative value counts the same as an unset one.
    setenv("ORVIX_ROOT", "", 1);
    EXPECT_EQ(orvix_root(), nullptr);
    setenv("ORVIX_ROOT", "relative/dir", 1);
    EXPECT_EQ(orvix_root(), nullptr);
    setenv("ORVIX_ROOT", "/tmp/r", 1);
    EXPECT_STREQ(orvix_root(), "/tmp/r");
}

TEST_F(PlatformRoot, FixedPathsAreMappedUnderTheRoot)
{
    char buf[64];
    // Without a root the path is copied unchanged; with one, the root is put in front as it
    // stands.
    unsetenv("ORVIX_ROOT");
    ASSERT_EQ(orvix_path("/etc/vextapetab", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/etc/vextapetab");
    setenv("ORVIX_ROOT", "/tmp/r", 1);
    ASSERT_EQ(orvix_path("/etc/vextapetab", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/r/etc/vextapetab");
    ASSERT_EQ(orvix_console_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/r/dev/syscon");
}

TEST_F(PlatformRoot, PathsThatDoNotFitAreRefused)
{
    setenv("ORVIX_ROOT", "/tmp/r", 1);
    // 6 bytes of root, 16 of path and the terminating zero make 23, so a size of 23 is accepted
    // and 22 refused.
    const std::size_t need = std::strlen("/tmp/r/etc/syslog.conf") + 1;
    char buf[64];
    ASSERT_EQ(orvix_path("/etc/syslog.conf", buf, need), 0);
    EXPECT_STREQ(buf, "/tmp/r/etc/syslog.conf");
    // Cleared so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(orvix_path("/etc/syslog.conf", buf, need - 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(orvix_console_path(buf, 4), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The limit holds without a root too: "/dev/syscon" needs 12 bytes and gets 4.
    unsetenv("ORVIX_ROOT");
    errno = 0;
    EXPECT_EQ(orvix_console_path(buf, 4), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
