// Tests of TolvarineSite: which origins count as one site, the hosts that
// are their own site, the cache, and a list that cannot be read.
#include "value/TolvarineSite.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/value/ValueTestSupport.h"

namespace {

std::string siteOf(const char *origin)
{
    char site[TOLVARINE_SITE_SIZE];
    TolvarineSite_ofOrigin(origin, site);
    return site;
}

class Site : public testing::Test {
protected:
    void SetUp() override
    {
        beginCapture();
        TolvarineSite_init(nullptr);
        endCapture();
    }
};

struct SiteCase {
    const char *origin;
    const char *site;
};

// Origins of one registrable domain share a site, whatever their scheme,
// port, letter case or depth; a suffix the list does not know is covered
// by its default rule (one label).
TEST_F(Site, RegistrableDomainOfTheOriginsHost)
{
    const SiteCase cases[] = {
        {"https://a.evil.example", "evil.example"},
        {"https://b.evil.example", "evil.example"},
        {"http://deep.b.evil.example:8443", "evil.example"},
        {"https://A.Evil.Example", "evil.example"},
        {"https://a.evil.co.uk", "evil.co.uk"},
        {"https://b.evil.co.uk:443", "evil.co.uk"},
        {"https://evil.co.uk", "evil.co.uk"},
        {"https://x.y.unknowntld", "y.unknowntld"},
        {"https://www.example.com.", "example.com"},
        {"https://user1.github.io", "user1.github.io"},
        {"https://user2.github.io", "user2.github.io"},
    };
    for (const SiteCase &c : cases)
        EXPECT_EQ(c.site, siteOf(c.origin)) << c.origin;
}

// localhost, addresses, single labels and public suffixes themselves are
// their own site; a text without a host is its own site as given.
TEST_F(Site, HostsThatAreTheirOwnSite)
{
    const SiteCase cases[] = {
        {"https://localhost", "localhost"},
        {"https://localhost:8443", "localhost"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"http://127.0.0.2", "127.0.0.2"},
        {"https://[::1]:8443", "::1"},
        {"https://[2001:db8::1]", "2001:db8::1"},
        {"https://intranet", "intranet"},
        {"https://co.uk", "co.uk"},
        {"https://github.io", "github.io"},
        {"null", "null"},
        {"", ""},
    };
    for (const SiteCase &c : cases)
        EXPECT_EQ(c.site, siteOf(c.origin)) << c.origin;
    char site[TOLVARINE_SITE_SIZE] = "x";
    TolvarineSite_ofOrigin(nullptr, site);
    EXPECT_STREQ("", site);
    // Two addresses of one network are two sites: an address has no
    // registrable part.
    EXPECT_NE(siteOf("http://10.0.0.1"), siteOf("http://10.0.0.2"));
}

// The cache answers as the list does, also for origins that share a cache
// place, and an origin too long to cache is still answered.
TEST_F(Site, CachedAnswersMatchTheList)
{
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 3 * TOLVARINE_SITE_CACHE_SIZE; i++) {
            std::string origin = "https://p" + std::to_string(i) + ".s" + std::to_string(i % 7) + ".co.uk";
            std::string expected = "s" + std::to_string(i % 7) + ".co.uk";
            ASSERT_EQ(expected, siteOf(origin.c_str())) << origin;
        }
    }
    std::string longOrigin = "https://" + std::string(300, 'a') + ".evil.example";
    EXPECT_EQ("evil.example", siteOf(longOrigin.c_str()));
    char site[TOLVARINE_SITE_SIZE];
    TolvarineSite_ofHost("Mail.Evil.Co.Uk", site);
    EXPECT_STREQ("evil.co.uk", site);
}

// A list that cannot be read is named in a warning; the service then still
// tells sites apart (libpsl's own list, or each host its own site), never
// lumping unrelated hosts together.
TEST_F(Site, UnreadableListIsWarnedAbout)
{
    beginCapture();
    TolvarineSite_init("/nonexistent/public_suffix_list.dat");
    std::string printed = endCapture();
    EXPECT_NE(std::string::npos,
              printed.find("Public suffix list unavailable: /nonexistent/public_suffix_list.dat"))
        << printed;
    EXPECT_NE(siteOf("https://a.one.co.uk"), siteOf("https://a.two.co.uk"));
    EXPECT_EQ("localhost", siteOf("https://localhost"));

    // A list of one's own is read as the list: here "example" is a suffix.
    char path[] = "/tmp/site-list-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *file = fdopen(fd, "w");
    fputs("// test list\nexample\n*.wild.example\n", file);
    fclose(file);
    beginCapture();
    TolvarineSite_init(path);
    printed = endCapture();
    EXPECT_NE(std::string::npos, printed.find(std::string("Public suffix list: ") + path)) << printed;
    EXPECT_EQ("evil.example", siteOf("https://a.evil.example"));
    EXPECT_EQ("a.b.wild.example", siteOf("https://z.a.b.wild.example"));
    remove(path);
}

} // namespace
