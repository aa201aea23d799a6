// Tests of LineLimit: one warning line per second and reason, then the count
// of the lines not shown, on the next line of a later second or on a flush.
#include "util/LineLimit.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/util/UtilTestSupport.h"

using utiltest::captureStdout;

namespace {

int64_t fakeSecond = 100;
int64_t fakeClock()
{
    return fakeSecond;
}

size_t countOf(const std::string &text, const std::string &fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        count++;
    return count;
}

class LineLimitTest : public testing::Test {
protected:
    void SetUp() override { setLineLimitClock(fakeClock); }
    void TearDown() override { setLineLimitClock(nullptr); }
};

} // namespace

TEST_F(LineLimitTest, FloodPrintsOneLinePerSecondThenItsCount)
{
    static LineLimit limit = LINE_LIMIT_INIT("Illegal connection user: ", "other users");
    fakeSecond = 100;
    std::string out = captureStdout([] {
        for (int i = 0; i < 1000; i++)
            printLimitedWarningLine(&limit, "65534");
    });
    EXPECT_EQ(1u, countOf(out, "Illegal connection user: ")) << out;
    EXPECT_EQ(1u, countOf(out, "65534")) << out;

    // The next second's first refusal is shown, after the count of the last.
    fakeSecond = 101;
    out = captureStdout([] { printLimitedWarningLine(&limit, "65534"); });
    size_t count = out.find("999 more not shown (other users)");
    size_t line = out.find("65534");
    ASSERT_NE(std::string::npos, count) << out;
    ASSERT_NE(std::string::npos, line) << out;
    EXPECT_LT(count, line);
    EXPECT_NE(std::string::npos, out.find("[Warning] Illegal connection user: ")) << out;

    // Nothing hidden in that second: a flush prints nothing.
    fakeSecond = 102;
    out = captureStdout([] { flushLimitedLines(); });
    EXPECT_EQ("", out);
}

TEST_F(LineLimitTest, FloodThatStopsIsCountedByTheFlush)
{
    static LineLimit limit = LINE_LIMIT_INIT("Illegal connection ip: ", "addresses");
    fakeSecond = 200;
    captureStdout([] {
        for (int i = 0; i < 5; i++)
            printLimitedWarningLine(&limit, "127.0.0.2");
    });
    // Within the same second the count waits.
    std::string out = captureStdout([] { flushLimitedLines(); });
    EXPECT_EQ(std::string::npos, out.find("more not shown")) << out;
    fakeSecond = 201;
    out = captureStdout([] { flushLimitedLines(); });
    EXPECT_EQ(1u, countOf(out, "Illegal connection ip: ")) << out;
    EXPECT_NE(std::string::npos, out.find("4 more not shown (addresses)")) << out;
    // Counted once only; and the next refusal is shown at once.
    out = captureStdout([] {
        flushLimitedLines();
        printLimitedWarningLine(&limit, "127.0.0.3");
    });
    EXPECT_EQ(std::string::npos, out.find("more not shown")) << out;
    EXPECT_NE(std::string::npos, out.find("127.0.0.3")) << out;
}

TEST_F(LineLimitTest, EachReasonHasItsOwnSecond)
{
    static LineLimit users = LINE_LIMIT_INIT("Illegal connection user: ", "other users");
    static LineLimit unknown = LINE_LIMIT_INIT("Illegal connection user: ", "Unknown");
    fakeSecond = 300;
    std::string out = captureStdout([] {
        printLimitedWarningLine(&users, "1001");
        printLimitedWarningLine(&unknown, "Unknown");
        printLimitedWarningLine(&users, "1002");
    });
    EXPECT_NE(std::string::npos, out.find("1001")) << out;
    EXPECT_NE(std::string::npos, out.find("Unknown")) << out;
    EXPECT_EQ(std::string::npos, out.find("1002")) << out;
}
