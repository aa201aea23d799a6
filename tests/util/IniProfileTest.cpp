#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "UtilTestSupport.h"
#include "util/IniProfile.h"

static std::string dataFile(const char *name)
{
    return std::string(TOLVARINE_TEST_DATA_DIR) + "/" + name;
}

struct IniCase {
    const char *file;
    const char *section;
    const char *key;
    int size;
    int result;
    const char *value; // expected out; null: out untouched
};

static const IniCase kInis[] = {
    {"ini-entries.ini", "Log", "Log File", 128, 0, "/var/log/x.log"},
    {"ini-entries.ini", "log", "LOG FILE", 128, 0, "/var/log/x.log"}, // case ignored on both names
    {"ini-entries.ini", "Log", "Log MaxSize", 64, 0, "100"},          // blanks before the key
    {"ini-entries.ini", "Log", "Log Level", 16, 0, "5"},
    {"ini-entries.ini", "Log", "Blank Key", 64, 103, ""}, // blank before '='
    {"ini-entries.ini", "Log", "Commented", 64, 103, ""},
    {"ini-entries.ini", "Log", "Indented", 64, 103, ""}, // blanks, then ';'
    {"ini-entries.ini", "Log", "Empty", 64, 0, ""},
    {"ini-entries.ini", "Log", "Spaced", 64, 0, "  value with blanks  "}, // unquoted keeps its blanks
    {"ini-entries.ini", "Log", "Dup", 64, 0, "first"},
    {"ini-entries.ini", "Log", "Equals", 64, 0, "a=b"},        // split at the first '='
    {"ini-entries.ini", "Other Section", "Inner", 64, 0, "1"}, // blanks inside the brackets
    {"ini-entries.ini", "Log", "Inner", 64, 103, ""},          // behind the next header
    {"ini-entries.ini", "Log", "Late", 64, 103, ""},           // only the first header counts
    {"ini-entries.ini", "Missing", "Key", 64, 102, nullptr},
    {"ini-entries.ini", "Log", "Log File", 12, 0, "/v"}, // cut to 12 - 2 - 8 characters
    {"ini-missing.ini", "Log", "Key", 64, 101, nullptr},
    {"ini-quotes.ini", "Q", "Double", 64, 0, "quoted value"},
    {"ini-quotes.ini", "Q", "Single", 64, 0, "single"},
    {"ini-quotes.ini", "Q", "Open", 64, 0, "\"no closing"}, // a lone opening quote stays
    {"ini-quotes.ini", "Q", "Trailing", 64, 0, "a"},        // text after the closing quote dropped
    {"ini-quotes.ini", "Q", "Inner", 64, 0, "a\"b"},        // up to the last quote
    {"ini-quotes.ini", "Q", "Mixed", 64, 0, "\"a'"},        // quotes must match
    {"ini-quotes.ini", "Q", "BlankQuoted", 64, 0, "x"},
    {"ini-quotes.ini", "Q", "Crlf", 64, 0, "v"},
    {"ini-header-with-comment.ini", "Log", "Key", 64, 0, "2"}, // "[Log] ; ..." is no header
    {"ini-empty-header.ini", "S", "Key", 64, 103, ""},         // "[]" ends the section
    {"ini-empty-header.ini", "S", "Before", 64, 0, "1"},
    {"ini-long-level.ini", "Log", "Log Level", 16, 0, "12345"}, // 16 - 2 - 9 characters
    {"ini-crlf.ini", "Log", "Log Level", 16, 0, "5"},
    {"ini-entries.ini", "Log", "Log File", 1, 103, ""}, // no room for any piece
};

TEST(GetIniProfileString, Table)
{
    for (const IniCase &c : kInis) {
        SCOPED_TRACE(std::string(c.file) + " [" + c.section + "] " + c.key + " size " +
                     std::to_string(c.size));
        char out[256];
        memset(out, 0, sizeof out);
        strcpy(out, "untouched");
        std::string path = dataFile(c.file);
        EXPECT_EQ(c.result, GetIniProfileString(c.section, c.key, out, c.size, path.c_str()));
        EXPECT_STREQ(c.value != nullptr ? c.value : "untouched", out);
    }
}

TEST(GetIniProfileString, LongLineIsReadInPieces)
{
    // The section search reads 255 characters at a time: the rest of a long
    // line is looked at as a line of its own.
    utiltest::TempFolder folder;
    std::string path = folder.file("long.ini");
    ASSERT_TRUE(utiltest::writeFileText(path, std::string(255, 'x') + "[Hidden]\nKey=found\n"));
    char out[64] = {0};
    EXPECT_EQ(0, GetIniProfileString("Hidden", "Key", out, sizeof out, path.c_str()));
    EXPECT_STREQ("found", out);
}

TEST(GetIniProfileString, NullArguments)
{
    char out[16] = "untouched";
    std::string path = dataFile("ini-entries.ini");
    EXPECT_EQ(101, GetIniProfileString("Log", "Log Level", out, sizeof out, nullptr));
    EXPECT_EQ(102, GetIniProfileString(nullptr, "Log Level", out, sizeof out, path.c_str()));
    EXPECT_EQ(103, GetIniProfileString("Log", nullptr, out, sizeof out, path.c_str()));
    EXPECT_EQ(103, GetIniProfileString("Log", "Log Level", nullptr, sizeof out, path.c_str()));
    EXPECT_STREQ("untouched", out);
}
