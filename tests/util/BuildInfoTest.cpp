#include <gtest/gtest.h>

#include <cstring>

#include "util/BuildInfo.h"

TEST(BuildInfo, CompileTimeHasTheCompilerForm)
{
    // "Mmm dd yyyy hh:mm:ss": 11 characters of date, a blank, 8 of time.
    const char *stamp = buildCompileTime();
    ASSERT_EQ(20u, std::strlen(stamp));
    EXPECT_EQ(' ', stamp[11]);
    EXPECT_EQ(':', stamp[14]);
    EXPECT_EQ(':', stamp[17]);
}

TEST(BuildInfo, GitTimeIsADateOrUnknown)
{
    const char *stamp = buildGitTime();
    ASSERT_NE(nullptr, stamp);
    if (std::strcmp(stamp, "unknown") != 0) {
        // "YYYY-MM-DD hh:mm:ss +zzzz"
        ASSERT_EQ(25u, std::strlen(stamp));
        EXPECT_EQ('-', stamp[4]);
        EXPECT_EQ(' ', stamp[10]);
    }
}
