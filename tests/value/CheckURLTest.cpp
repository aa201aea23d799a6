// Tests of checkURL: list compilation, the URL shape test, the host
// reduction and the whole-host wildcard match.
#include "value/checkURL.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/value/ValueTestSupport.h"

namespace {

struct DomainCase {
    const char *list;
    const char *origin;
    bool allowed;
    const char *output; // a fragment the status lines must hold, or null
};

// The list " a.b ; .c.d" compiles to a.b and *.c.d.
static const char kExampleList[] = " a.b ; .c.d";

static const DomainCase kDomains[] = {
    {kExampleList, "https://a.b", true, "Unlock original domain input: https://a.b"},
    {kExampleList, "https://A.B:8443", true, nullptr}, // case ignored, port cut
    {kExampleList, "http://a.b/", true, nullptr},      // one "/" after the host
    {kExampleList, "https://a.b/:80", true, nullptr},  // "/" comes before the port
    {kExampleList, "https://x.c.d", true, nullptr},
    {kExampleList, "https://x.y.c.d", true, nullptr},                    // "*" spans dots
    {kExampleList, "https://c.d", false, "Input domain is not matched"}, // nothing before .c.d
    {kExampleList, "https://a.b.e", false, "Input domain is not matched"},
    {kExampleList, "https://xa.b", false, nullptr},               // whole host only
    {"a.b", "https://axb", false, "Input domain is not matched"}, // "." is a dot
    {"a.b/", "https://a.b", true, nullptr},                       // the pattern's "/" is ignored
    {"A.B", "https://a.b", true, nullptr},
    {".", "https://a.b", true, "Url check list: *.*"},
    {".", "https://localhost", false, nullptr},
    {"a.b.", "https://a.b.cc", true, "Url check list: a.b.*"},
    {"a*b*c", "https://a-x.b.zc", true, nullptr},
    {"a*b*c", "https://a.cb", false, nullptr},
    {"*", "https://anything.at.all", true, nullptr},
    {"localhost", "http://LOCALHOST:56306", true, nullptr},
    {"127.0.0.1", "https://127.0.0.1:56306", true, nullptr},
    {"x.y;;  ;a.b", "https://a.b", true, nullptr}, // empty pieces dropped
    // The reduction removes only the lower-case scheme, so an upper-case one
    // leaves the scheme as the host.
    {"a.b", "HTTPS://a.b", false, "Input domain is not matched"},
    {"https", "HTTPS://a.b", true, nullptr},
    // Not URLs of a host.
    {"*", "", false, "[Warning] [Warning] Input domain is not url"},
    {"*", "null", false, "Input domain is not url"},
    {"*", "https://a.b:80/", false, "Input domain is not url"},
    {"*", "https://[::1]", false, "Input domain is not url"},
    {"*", "ftp://a.b", false, "Input domain is not url"},
    {"*", "https://", false, "Input domain is not url"},
    {"*", "https://a..b", false, "Input domain is not url"},
    {"*", "https://a.b.", false, "Input domain is not url"},
    {"*", "https://-a.b", false, "Input domain is not url"},
    {"*", "https://a-.b", false, "Input domain is not url"},
    {"*", "https://a.b:", false, "Input domain is not url"},
    {"*", "https://a.b:8x", false, "Input domain is not url"},
    {"*", "https://a b", false, "Input domain is not url"},
    {"*", "https://a.b//", false, "Input domain is not url"},
    {"*", "https://user@a.b", false, "Input domain is not url"},
    {"*", " https://a.b", false, "Input domain is not url"},
    // An empty list allows nobody, and says nothing about a list.
    {"", "https://a.b", false, nullptr},
    {"  ;  ", "https://a.b", false, "Enable url check list"},
};

} // namespace

TEST(CheckDomain, Table)
{
    UnlockList list{};
    for (const DomainCase &c : kDomains) {
        SCOPED_TRACE(std::string(c.list) + " | " + c.origin);
        beginCapture();
        setUnlockURL(&list, c.list);
        bool allowed = checkDomain(&list, c.origin);
        freeCheckURL(&list);
        std::string out = endCapture();
        EXPECT_EQ(c.allowed, allowed);
        if (c.output != nullptr) {
            EXPECT_NE(std::string::npos, out.find(c.output)) << out;
        }
    }
}

TEST(CheckDomain, ExampleListPrintsEachPattern)
{
    UnlockList list{};
    beginCapture();
    setUnlockURL(&list, kExampleList);
    freeCheckURL(&list);
    std::string out = endCapture();
    EXPECT_NE(std::string::npos, out.find("[Normal] Enable url check list\n")) << out;
    size_t first = out.find("Url check list: a.b\n");
    size_t second = out.find("Url check list: *.c.d\n");
    ASSERT_NE(std::string::npos, first) << out;
    ASSERT_NE(std::string::npos, second) << out;
    EXPECT_LT(first, second);
    EXPECT_EQ(std::string::npos, out.find("Url check list: \n")) << out;
}

TEST(CheckDomain, EmptyListPrintsNothing)
{
    UnlockList list{};
    beginCapture();
    setUnlockURL(&list, "");
    bool allowed = checkDomain(&list, "https://a.b");
    freeCheckURL(&list);
    std::string out = endCapture();
    EXPECT_FALSE(allowed);
    EXPECT_EQ("", out);
}

TEST(CheckDomain, NullArgumentsWarnAndRefuse)
{
    UnlockList list{};
    beginCapture();
    setUnlockURL(&list, nullptr);
    bool allowed = checkDomain(&list, nullptr);
    std::string out = endCapture();
    EXPECT_FALSE(allowed);
    EXPECT_NE(std::string::npos, out.find("Parameter domain_list is null at checkURL")) << out;
    EXPECT_NE(std::string::npos, out.find("Parameter domain is null at checkURL")) << out;
}

TEST(CheckDomain, FreedPatternsRefuseEveryOrigin)
{
    UnlockList list{};
    setUnlockURL(&list, "*");
    EXPECT_TRUE(checkDomain(&list, "https://a.b"));
    freeCheckURL(&list);
    EXPECT_FALSE(checkDomain(&list, "https://a.b"));
}

TEST(CheckDomain, LabelLengthLimit)
{
    UnlockList list{};
    std::string label63(63, 'a');
    std::string label64(64, 'a');
    setUnlockURL(&list, "*");
    EXPECT_TRUE(checkDomain(&list, ("https://" + label63 + ".b").c_str()));
    EXPECT_FALSE(checkDomain(&list, ("https://" + label64 + ".b").c_str()));
    freeCheckURL(&list);
}

// Patterns of many stars against a host of about a megabyte: a
// backtracking matcher would need time exponential in the number of stars
// (or recursion as deep as the host is long); this one refuses at once.
TEST(CheckDomain, LongHostileOriginIsRefused)
{
    UnlockList list{};
    std::string host;
    for (int i = 0; i < 16000; i++)
        host += std::string(63, 'a') + ".";
    host += "a";
    std::string stars;
    for (int i = 0; i < 200; i++)
        stars += "*a";
    std::string domainList = stars + "*b;" + stars + "a.ab*;" + std::string(2000, 'a') + "*c*";
    std::string origin = "https://" + host + ":443";

    beginCapture();
    setUnlockURL(&list, domainList.c_str());
    bool allowed = checkDomain(&list, origin.c_str());
    freeCheckURL(&list);
    std::string out = endCapture();
    EXPECT_FALSE(allowed);
    EXPECT_NE(std::string::npos, out.find("Input domain is not matched"));

    // The same patterns do admit a host they fit, so the refusal is the
    // match's answer and not a bail-out.
    setUnlockURL(&list, (stars + "*").c_str());
    EXPECT_TRUE(checkDomain(&list, origin.c_str()));
    freeCheckURL(&list);
}

// Each read compiles its own list: two lists live at once answer each by
// its own patterns, and giving one back leaves the other as it was.
TEST(CheckDomain, ListsOfTwoReadsAreIndependent)
{
    UnlockList first{};
    UnlockList second{};
    beginCapture();
    setUnlockURL(&first, "a.example");
    setUnlockURL(&second, ".b.example");
    EXPECT_TRUE(checkDomain(&first, "https://a.example"));
    EXPECT_FALSE(checkDomain(&second, "https://a.example"));
    EXPECT_TRUE(checkDomain(&second, "https://x.b.example"));
    freeCheckURL(&first);
    EXPECT_EQ(0u, first.count);
    EXPECT_EQ(nullptr, first.patterns);
    EXPECT_FALSE(checkDomain(&first, "https://a.example"));
    EXPECT_TRUE(checkDomain(&second, "https://x.b.example"));
    freeCheckURL(&second);
    setUnlockURL(nullptr, "a.example");
    std::string out = endCapture();
    EXPECT_NE(std::string::npos, out.find("Parameter list is null at checkURL")) << out;
    EXPECT_FALSE(checkDomain(nullptr, "https://a.example"));
}
