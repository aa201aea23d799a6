/*
 * Checks the logger through the files it leaves behind. ktlog_init keeps its settings for the
 * whole process and refuses a second successful set-up, so each case calls the logger in a child
 * made by runInChild and leaves the parent unconfigured. The child reports by its exit code, where
 * a distinct small number tells which call went wrong. The parent then reads the dated file in a
 * TempFolder, mostly through messagesOf, which checks the form of each line and strips it to its
 * message. The date is taken before the child runs, since it is part of the file name.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "UtilTestSupport.h"
#include "util/KTLog.h"

using utiltest::ChildResult;
using utiltest::readFileText;
using utiltest::runInChild;
using utiltest::TempFolder;

// The seconds of the clock the logger stamps its lines with. time() reads a
// coarser clock that may still show the previous second for a few
// milliseconds after the logger's clock has passed into the next one.
static time_t loggerSeconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// Today's date as the logger puts it into file names.
static std::string today()
{
    time_t now = loggerSeconds();
    struct tm local;
    localtime_r(&now, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 5 become "20240305".
    snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

// The messages of a log file, each line checked against the line form with
// the given tag.
static std::vector<std::string> messagesOf(const std::string &text, const std::string &tag)
{
    std::vector<std::string> messages;
    // The tag is inserted as a pattern, so callers escape its brackets. An empty tag leaves the
    // blanks on both sides of it, which demands exactly two blanks after the time.
    std::regex line("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} " + tag +
                    " \\[\\d{5}-\\d{5}\\] (.*)$");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A line without its line feed, or one of the wrong form, becomes a marked entry
            // instead of being dropped. The caller's comparison then fails and shows the text.
            messages.push_back("<unterminated: " + text.substr(start) + ">");
            break;
        }
        std::smatch match;
        std::string one = text.substr(start, end - start);
        if (std::regex_match(one, match, line))
            messages.push_back(match[1]);
        else
            messages.push_back("<bad line: " + one + ">");
        start = end + 1;
    }
    return messages;
}

// writeProfile: an INI for section "Log" in folder, returns its path.
static std::string writeProfile(const TempFolder &folder, const std::string &body)
{
    std::string path = folder.file("log.ini");
    // The section header is written here, so body holds only "key=value" lines for the section
    // that the cases pass to ktlog_init.
    utiltest::writeFileText(path, "[Log]\n" + body);
    return path;
}

TEST(KTLog, DatedNameAndLineForm)
{
    TempFolder folder;
    std::string ini = writeProfile(folder, "Log File=" + folder.file("service.log") + "\nLog Level=5\n");
    std::string date = today();
    // The clock is read before and after the child, which brackets the time stamp checked at the
    // end.
    time_t before = loggerSeconds();
    ChildResult child = runInChild([&] {
        if (ktlog_init("Log", ini.c_str()) != 0)
            return 2;
        if (ktlog(5, 0, "%s%s", "[P][Normal] Label: ", "value") != 0)
            return 3;
        // Level 6 lies above the configured 5, so the call must return -2 and leave no third line
        // in the file.
        if (ktlog(6, 0, "%s", "filtered") != -2)
            return 4;
        // The ids have to come from the child, since the parent has others. An id of 1234567
        // prints as 34567 and one of 42 as 00042, the form expected in the log.
        printf("%05lu-%05lu", (unsigned long)getpid() % 100000, (unsigned long)pthread_self() % 100000);
        return 0;
    });
    time_t after = loggerSeconds();
    ASSERT_EQ(0, child.exitCode);
    // After midnight the child may have written to a file of the next date, so the name built from
    // date would prove nothing.
    if (today() != date)
        GTEST_SKIP() << "the date changed while the case ran";
    // "service.log" gets the date in front of its dot. The expected list starts with the line that
    // ktlog_init writes itself.
    std::string text = readFileText(folder.file("service_" + date + ".log"));
    std::vector<std::string> expected = {"Log Enable '" + ini + "'", "[P][Normal] Label: value"};
    EXPECT_EQ(expected, messagesOf(text, "\\[DEBUG\\]")) << text;
    // The process id and the thread's id, each modulo 100000 in five digits
    // with leading zeros.
    std::smatch match;
    // The first match lies in the "Log Enable" line, which the same thread of the child wrote.
    ASSERT_TRUE(std::regex_search(text, match, std::regex("\\[(\\d{5}-\\d{5})\\]")));
    EXPECT_EQ(child.output, match[1].str());
    // The time stamp is the local time of the line, year first, then month,
    // day, hour, minute and second.
    ASSERT_GE(text.size(), 19u);
    // 19 characters reach from the year to the seconds and leave the milliseconds out. The bounds
    // below are whole seconds too, so equality is allowed on both sides.
    time_t stamp = utiltest::localSeconds(text.substr(0, 19), "%Y-%m-%d %H:%M:%S");
    EXPECT_LE(before, stamp) << text;
    EXPECT_GE(after, stamp) << text;
}

TEST(KTLog, LevelTags)
{
    struct TagCase {
        int level;
        const char *tag; // as a pattern
    };
    static const TagCase kTags[] = {
        {0, ""}, // two blanks after the time
        {1, "\\[FATAL\\]"},
        {2, "\\[ERROR\\]"},
        {3, "\\[WARN \\]"},
        {4, "\\[INFO \\]"},
        {5, "\\[DEBUG\\]"},
        {7, ""}, // outside the table: the empty tag
        {-3, ""},
    };
    for (const TagCase &c : kTags) {
        SCOPED_TRACE(c.level);
        TempFolder folder;
        // The level under test is also the configured one, so the line passes the filter, which
        // holds back only levels above the configured one.
        std::string ini = writeProfile(folder, "Log File=" + folder.file("t.log") +
                                                   "\nLog Level=" + std::to_string(c.level) + "\n");
        std::string date = today();
        ChildResult child = runInChild([&] {
            if (ktlog_init("Log", ini.c_str()) != 0)
                return 2;
            ktlog(c.level, 0, "line at %d", c.level);
            return 0;
        });
        ASSERT_EQ(0, child.exitCode);
        std::string text = readFileText(folder.file("t_" + date + ".log"));
        // The "Log Enable" line goes out at the configured level, so it
        // carries the same tag.
        std::vector<std::string> expected = {"Log Enable '" + ini + "'",
                                             "line at " + std::to_string(c.level)};
        // Comparing the whole list also catches extra lines, and a wrong tag turns up as a "<bad
        // line" entry.
        EXPECT_EQ(expected, messagesOf(text, c.tag)) << text;
    }
}

TEST(KTLog, ConfiguredLevelFiltersHigherLevels)
{
    TempFolder folder;
    std::string ini = writeProfile(folder, "Log File=" + folder.file("f.log") + "\nLog Level=3\n");
    std::string date = today();
    ChildResult child = runInChild([&] {
        if (ktlog_init("Log", ini.c_str()) != 0)
            return 2;
        // Both levels lie above 3 and are refused with -2; level 3 itself still passes, as the
        // next check shows.
        if (ktlog(5, 0, "debug") != -2 || ktlog(4, 0, "info") != -2)
            return 3;
        if (ktlog(3, 0, "warn") != 0 || ktlog(1, 0, "fatal") != 0)
            return 4;
        return 0;
    });
    ASSERT_EQ(0, child.exitCode);
    std::string text = readFileText(folder.file("f_" + date + ".log"));
    EXPECT_NE(std::string::npos, text.find("[WARN ] ")) << "Log Enable at the configured level";
    // The search is case-sensitive, so it looks for the refused message and not for the tag, which
    // is in capitals.
    EXPECT_EQ(std::string::npos, text.find("debug"));
    EXPECT_EQ(std::string::npos, text.find("info"));
    // The bracket is the end of the id field, so "warn" must be the whole message.
    EXPECT_NE(std::string::npos, text.find("] warn\n"));
    EXPECT_NE(std::string::npos, text.find("[FATAL] "));
}

TEST(KTLog, RotatesWhenLargerThanMaxSize)
{
    struct RotateCase {
        std::string name;  // "Log File" below the folder
        std::string first; // dated names, with date placeholder @
        std::string second;
        std::string third;
    };
    const RotateCase kRotations[] = {
        {"r.log", "r_@.log", "r_@_1.log", "r_@_2.log"},
        {"plain", "plain_@", "plain_@_1", "plain_@_2"}, // no '.' at all
        // 118 characters in all: the longest name the profile can give;
        // with the date and an index it no longer fits 128 bytes.
        {std::string(1, 'n'), "", "", ""},
    };
    // The case is copied, because the long names are filled in below once the folder's path is
    // known. An empty first marks the case that needs this.
    for (RotateCase c : kRotations) {
        TempFolder folder;
        if (c.first.empty()) {
            // 1 is the slash and 4 is ".log". A folder path of 20 characters gives a base of 93,
            // and 20 + 1 + 93 + 4 is 118. The folder path must stay below 113 characters, or no
            // name is left.
            size_t base = 118 - folder.path().size() - 1 - 4;
            c.name = std::string(base, 'n') + ".log";
            c.first = std::string(base, 'n') + "_@.log";
            c.second = std::string(base, 'n') + "_@_1.log";
            c.third = std::string(base, 'n') + "_@_2.log";
        }
        SCOPED_TRACE(c.name);
        std::string ini =
            writeProfile(folder, "Log File=" + folder.file(c.name) + "\nLog MaxSize=100\nLog Level=5\n");
        std::string date = today();
        // name is taken by value because replace changes it. It must contain an '@', since replace
        // throws when the position is npos.
        auto dated = [&](std::string name) { return folder.file(name.replace(name.find('@'), 1, date)); };
        ChildResult child = runInChild([&] {
            if (ktlog_init("Log", ini.c_str()) != 0)
                return 2;
            // Every line is 70-100 bytes, so each file takes two lines before
            // it is over the limit; the size is tested before each line.
            for (int i = 0; i < 6; i++)
                ktlog(5, 0, "line %d %s", i, "xxxxxxxxxxxxxxxxxxxx");
            return 0;
        });
        ASSERT_EQ(0, child.exitCode);
        if (today() != date)
            GTEST_SKIP() << "the date changed while the case ran";
        std::vector<std::string> first = messagesOf(readFileText(dated(c.first)), "\\[DEBUG\\]");
        std::vector<std::string> second = messagesOf(readFileText(dated(c.second)), "\\[DEBUG\\]");
        std::vector<std::string> third = messagesOf(readFileText(dated(c.third)), "\\[DEBUG\\]");
        EXPECT_EQ(std::vector<std::string>({"Log Enable '" + ini + "'", "line 0 xxxxxxxxxxxxxxxxxxxx"}),
                  first);
        EXPECT_EQ(std::vector<std::string>({"line 1 xxxxxxxxxxxxxxxxxxxx", "line 2 xxxxxxxxxxxxxxxxxxxx"}),
                  second);
        EXPECT_EQ(std::vector<std::string>({"line 3 xxxxxxxxxxxxxxxxxxxx", "line 4 xxxxxxxxxxxxxxxxxxxx"}),
                  third);
    }
}

TEST(KTLog, DotInFolderSplitsTheName)
{
    // "/a.b/log" splits at the folder's dot: the dated name points into
    // "/a_<date>.b/", which does not exist, so nothing is written.
    TempFolder folder;
    ASSERT_EQ(0, mkdir(folder.file("a.b").c_str(), 0700));
    std::string ini = writeProfile(folder, "Log File=" + folder.file("a.b/log") + "\nLog Level=5\n");
    std::string date = today();
    ChildResult child =
        runInChild([&] { return ktlog_init("Log", ini.c_str()) == 0 && ktlog(5, 0, "x") == 0 ? 0 : 2; });
    ASSERT_EQ(0, child.exitCode);
    struct stat info;
    // The folder "a.b" exists, so an undated "log" in it would show that the name had been split
    // elsewhere.
    EXPECT_NE(0, stat(folder.file("a.b/log").c_str(), &info));
    EXPECT_NE(0, stat(folder.file("a_" + date + ".b").c_str(), &info)) << "the logger never creates folders";

    // With the folder in place the same profile must now produce the file, which proves where the
    // dated name pointed in the first run.
    ASSERT_EQ(0, mkdir(folder.file("a_" + date + ".b").c_str(), 0700));
    child =
        runInChild([&] { return ktlog_init("Log", ini.c_str()) == 0 && ktlog(5, 0, "here") == 0 ? 0 : 2; });
    ASSERT_EQ(0, child.exitCode);
    EXPECT_NE(std::string::npos, readFileText(folder.file("a_" + date + ".b/log")).find("] here\n"));
}

TEST(KTLog, SkipsWhatIsNoRegularFile)
{
    TempFolder folder;
    std::string ini = writeProfile(folder, "Log File=" + folder.file("s.log") + "\nLog Level=5\n");
    std::string date = today();
    std::string dated = folder.file("s_" + date + ".log");
    ASSERT_TRUE(utiltest::writeFileText(folder.file("victim"), "keep"));
    // The link stands at the exact dated name that the logger will open, so following it would add
    // a line to "victim".
    ASSERT_EQ(0, symlink(folder.file("victim").c_str(), dated.c_str()));
    ChildResult child =
        runInChild([&] { return ktlog_init("Log", ini.c_str()) == 0 && ktlog(5, 0, "x") == 0 ? 0 : 2; });
    ASSERT_EQ(0, child.exitCode);
    EXPECT_EQ("keep", readFileText(folder.file("victim"))) << "written through a link";

    // This removes the link alone and frees the dated name for the fifo.
    remove(dated.c_str());
    // A plain open of a fifo for writing waits for a reader, and there is none here, so a logger
    // without a check would hang in the child.
    ASSERT_EQ(0, mkfifo(dated.c_str(), 0600));
    child = runInChild([&] { return ktlog_init("Log", ini.c_str()) == 0 && ktlog(5, 0, "x") == 0 ? 0 : 2; });
    EXPECT_EQ(0, child.exitCode) << "a fifo must neither block nor take the line";
}

TEST(KTLog, MissingProfileKeepsDefaults)
{
    // Without "Log File" the lines go to the user's state folder, never to a
    // file named "C:\KTLog_<date>.log" in the working folder.
    struct DefaultCase {
        const char *reason;
        bool hasStateVariable;
        const char *logFolder; // below the test folder
    };
    const DefaultCase cases[] = {
        {"XDG_STATE_HOME names the state folder", true, "state/tolvarine"},
        {"without it, HOME's .local/state", false, "home/.local/state/tolvarine"},
    };
    for (const DefaultCase &c : cases) {
        SCOPED_TRACE(c.reason);
        TempFolder folder;
        std::string date = today();
        ChildResult child = runInChild([&] {
            // The child works inside the test folder, so a file created under a relative name
            // would land where the parent looks for it below.
            if (chdir(folder.path().c_str()) != 0)
                return 9;
            // The environment is changed in the child only, so the parent and the later cases keep
            // theirs.
            setenv("HOME", folder.file("home").c_str(), 1);
            if (c.hasStateVariable)
                setenv("XDG_STATE_HOME", folder.file("state").c_str(), 1);
            else
                unsetenv("XDG_STATE_HOME");
            // 101 stands for a profile that cannot be opened. The logger stays usable with its
            // defaults, which the next calls test.
            if (ktlog_init("Log", folder.file("none.ini").c_str()) != 101)
                return 2;
            // The default level lets 0 through but refuses 5.
            if (ktlog(5, 0, "x") != -2)
                return 3;
            // Level 0 still passes: it lands in the default file.
            if (ktlog(0, 0, "zero") != 0)
                return 4;
            // Not configured: the next init reads the file again.
            utiltest::writeFileText(folder.file("later.ini"), "[Log]\nLog Level=1\n");
            if (ktlog_init("Log", folder.file("later.ini").c_str()) != 0)
                return 5;
            // The init just before succeeded, so this one must be refused with -1, unlike the one
            // after the failed first attempt.
            if (ktlog_init("Log", folder.file("later.ini").c_str()) != -1)
                return 6;
            return 0;
        });
        ASSERT_EQ(0, child.exitCode);
        std::string text =
            readFileText(folder.file(std::string(c.logFolder) + "/tolvarine_" + date + ".log"));
        EXPECT_NE(std::string::npos, text.find("  [")) << "level 0: two blanks after the time";
        EXPECT_NE(std::string::npos, text.find("] zero\n"));
        EXPECT_EQ("", readFileText(folder.file("C:\\KTLog_" + date + ".log")));
        struct stat info = {};
        // Nothing in this test creates these folders, so the logger must make those of its default
        // path itself, unlike the folder of a configured "Log File".
        ASSERT_EQ(0, stat(folder.file(c.logFolder).c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 0777) << "the state folder is the user's alone";
    }
}

TEST(KTLog, InitResults)
{
    struct InitCase {
        const char *body;
        int result;
    };
    // "Log Level" is required and "Log File" is not: a level alone gives 0, a missing section 102
    // and a file name without a level 103.
    static const InitCase kInits[] = {
        {"[Log]\nLog Level=5\n", 0},
        {"[Other]\nLog Level=5\n", 102},
        {"[Log]\nLog File=x.log\n", 103},
    };
    for (const InitCase &c : kInits) {
        SCOPED_TRACE(c.body);
        TempFolder folder;
        utiltest::writeFileText(folder.file("p.ini"), c.body);
        // The result itself serves as the exit code, which works because the expected values fit
        // into its range of 0 to 255.
        ChildResult child = runInChild([&] { return ktlog_init("Log", folder.file("p.ini").c_str()); });
        EXPECT_EQ(c.result, child.exitCode);
    }
}

TEST(KTLog, SecondInitKeepsTheSettings)
{
    TempFolder folder;
    std::string ini = writeProfile(folder, "Log File=" + folder.file("one.log") + "\nLog Level=5\n");
    std::string other = folder.file("other.ini");
    utiltest::writeFileText(other, "[Log]\nLog File=" + folder.file("two.log") + "\nLog Level=1\n");
    std::string date = today();
    ChildResult child = runInChild([&] {
        if (ktlog_init("Log", ini.c_str()) != 0)
            return 2;
        if (ktlog_init("Log", other.c_str()) != -1)
            return 3;
        // The second profile allows level 1 at most, so a level 5 line that passes shows that the
        // first settings are still in force. The file checks below show the same for the log
        // file's name.
        return ktlog(5, 0, "still five") == 0 ? 0 : 4;
    });
    ASSERT_EQ(0, child.exitCode);
    EXPECT_NE(std::string::npos, readFileText(folder.file("one_" + date + ".log")).find("] still five\n"));
    EXPECT_EQ("", readFileText(folder.file("two_" + date + ".log")));
}

TEST(KTLog, ThreadsWriteWholeLines)
{
    TempFolder folder;
    std::string ini = writeProfile(folder, "Log File=" + folder.file("m.log") + "\nLog Level=5\n");
    std::string date = today();
    ChildResult child = runInChild([&] {
        if (ktlog_init("Log", ini.c_str()) != 0)
            return 2;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([t] {
                // Each thread fills its lines with its own letter, so a piece of another thread's
                // line would stand out.
                std::string body(5000, (char)('a' + t)); // longer than the stack line
                for (int i = 0; i < 50; i++)
                    ktlog(5, 0, "%d:%s", t, body.c_str());
            });
        }
        // The joins make sure that every line has been written before the child ends.
        for (std::thread &thread : threads)
            thread.join();
        return 0;
    });
    ASSERT_EQ(0, child.exitCode);
    std::vector<std::string> messages =
        messagesOf(readFileText(folder.file("m_" + date + ".log")), "\\[DEBUG\\]");
    // 4 threads with 50 lines each give 200, and "Log Enable" makes 201. They come to about 1 MB
    // and must all be in one file, so a default size limit below that would break this count.
    ASSERT_EQ(201u, messages.size());
    for (size_t i = 1; i < messages.size(); i++) {
        const std::string &m = messages[i];
        ASSERT_GE(m.size(), 2u);
        // The first character names the thread, and the whole line is rebuilt from it. The order
        // among threads is left open. A "<bad line" entry fails as well: '<' - '0' is 12, and no
        // such line was written.
        int t = m[0] - '0';
        ASSERT_EQ(std::to_string(t) + ":" + std::string(5000, (char)('a' + t)), m) << "line " << i;
    }
}
