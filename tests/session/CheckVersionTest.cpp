#include <string>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "session/CheckVersion.h"

struct VersionCase {
    const char *a;
    const char *b;
    int order;
    bool isStringCompare; // the "String compare mode" lines are printed
};

static const VersionCase kVersions[] = {
    {"1.0.22.0804", "1.0.22.0804", 0, false},
    {"1.0.9", "1.0.22", -1, false}, // fields compare as numbers
    {"1.0.22", "1.0.9", 1, false},
    {"1.0.22.804", "1.0.22.0804", 0, false}, // leading zeros do not matter
    {"1.1", "1.0.22", 3, false},             // field counts differ
    {"1.0.a", "1.0.b", 2, true},
    {"1.0.a", "1.0.a", 0, true}, // equal texts go on, lines still printed
    {"1.0.1", "1.0.b", 2, true}, // B's field not a number
    {"1.0.b", "1.0.b", 0, true},
    {"1..3", "1.2.3", 61005, false},       // an empty field
    {"1.0.22.", "1.0.22.1", 61005, false}, // a final dot makes an empty field
    {"1.0..", "1.0.22", 3, false},         // field count decided first
    {"1.0, 22", "1.0.22", 0, false},       // comma and blank
    {" 1 . 2 ", "1.2", 0, false},
    {"+1.0", "1.0", 2, true}, // strict numbers only
    {"-1.0", "0.0", -1, false},
    {"", "1.0.22.0804", 3, false}, // the empty text has no fields
    {"", "", 0, false},
    {"99999999999999999999.0", "1.0", 2, true}, // beyond 64 bits is no number
};

struct VersionRun {
    const VersionCase *c;
    int order;
};

TEST(CheckVersion, Table)
{
    for (const VersionCase &c : kVersions) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        VersionRun run = {&c, -100};
        std::string output = captureOutput(
            [](void *context) {
                VersionRun *run = static_cast<VersionRun *>(context);
                run->order = checkVersion(run->c->a, run->c->b);
            },
            &run);
        EXPECT_EQ(c.order, run.order);
        EXPECT_EQ(c.isStringCompare, output.find("String compare mode") != std::string::npos);
    }
}

TEST(CheckVersion, NullInputIs61001WithWarning)
{
    struct NullCase {
        const char *a;
        const char *b;
        const char *name;
    } cases[] = {{nullptr, "1", "inputVersionA"}, {"1", nullptr, "inputVersionB"}};
    for (NullCase &c : cases) {
        int order = 0;
        struct Run {
            NullCase *c;
            int *order;
        } run = {&c, &order};
        std::string output = captureOutput(
            [](void *context) {
                Run *run = static_cast<Run *>(context);
                *run->order = checkVersion(run->c->a, run->c->b);
            },
            &run);
        EXPECT_EQ(61001, order);
        EXPECT_NE(std::string::npos, output.find(std::string("Parameter ") + c.name + " is null at Tool"));
    }
}
