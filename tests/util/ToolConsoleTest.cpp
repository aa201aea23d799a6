/*
 * Checks the console output and file logging behind util/Tool.h by catching what is printed and
 * comparing it byte for byte. A test captures standard output in this process, or runs its steps
 * in a child process when they change something that must not leak, such as the log prefix or the
 * mount namespace. The console mode, the console level and the line prefix are shared by the tests
 * of this process, so a test that changes the mode or the level puts it back. Time stamps differ
 * from run to run: they are cut off, blanked or matched by one shared pattern before the rest is
 * compared. Two tests replace the journal's socket with their own and read the entries back, which
 * needs root.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UtilTestSupport.h"
#include "tests/support/JournalSocket.h"
#include "util/Tool.h"

using utiltest::captureStdout;
using utiltest::ChildResult;
using utiltest::runInChild;
using utiltest::TempFolder;

// A separate literal, joined to its neighbours by the compiler. Escapes are converted before
// literals are joined, so text that follows this one and starts with a hex digit does not become
// part of the escape.
#define ESC "\x1b"

// Time stamp of a status line, as it shows between its bold sequences.
static const char kStampPattern[] = "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\]";

// Everything of a line after its time stamp.
static std::string afterStamp(const std::string &line)
{
    // The leading std::string is what makes the + work, as the pattern is a plain character array.
    // The expression is built on the first call and then kept, since building one is slow and this
    // helper runs hundreds of times.
    static const std::regex stamp(std::string("^" ESC "\\[1m") + kStampPattern + ESC "\\[0m");
    std::smatch match;
    if (!std::regex_search(line, match, stamp))
        return "<no time stamp in: " + line + ">";
    // The suffix is copied into the returned string here; the match itself only points into line.
    // A line without a stamp gives the explanatory text above instead, so the caller's comparison
    // fails and shows the line.
    return match.suffix();
}

// Lines printed before setLog: the prefix is empty. setLog runs only in child
// processes, so this process keeps the empty prefix.
TEST(StatusLine, HeadsAndColours)
{
    // One print call and the exact bytes it must give. The expected text includes the closing
    // reset and line feed, so a missing end of line fails as well.
    struct LineCase {
        std::function<void()> print;
        std::string expected; // after the time stamp
    };
    // The empty brackets are the prefix before setLog. The kind of line picks tag and colour:
    // Normal 32, Warning 33, Error 31. In the form with a number in the middle that number picks
    // the colour and there is no tag: 138 gives 32, 4 gives 31, 7 gives 0 and 15 gives 1. The
    // state calls take the first text for true and the second for false; only the false side of
    // showErrorState and showWarningState changes the tag. The error code is also shown as 32
    // unsigned bits: -255 is 0x100000000 - 0xFF = 0xFFFFFF01.
    const LineCase kLines[] = {
        {[] { printfColorLine("Support port: ", "56306"); },
         ESC "[1m[][Normal] Support port: " ESC "[0m" ESC "[32m56306" ESC "[0m\n"},
        {[] { printfColorLine("Releasing port: ", 56306); },
         ESC "[1m[][Normal] Releasing port: " ESC "[0m" ESC "[32m56306" ESC "[0m\n"},
        {[] { printfColorWarningLine("W: ", "careful"); },
         ESC "[1m[][Warning] W: " ESC "[0m" ESC "[33mcareful" ESC "[0m\n"},
        {[] { printfColorWarningLine("W: ", -5); },
         ESC "[1m[][Warning] W: " ESC "[0m" ESC "[33m-5" ESC "[0m\n"},
        {[] { printfColorErrorLine("E: ", "broken"); },
         ESC "[1m[][Error] E: " ESC "[0m" ESC "[31mbroken" ESC "[0m\n"},
        {[] { printfColorErrorLine("E: ", 61003); },
         ESC "[1m[][Error] E: " ESC "[0m" ESC "[31m61003" ESC "[0m\n"},
        {[] { printfColorLine(nullptr, (const char *)nullptr); },
         ESC "[1m[][Normal] " ESC "[0m" ESC "[32m" ESC "[0m\n"}, // nulls print as ""
        {[] { printfColorLine("Adapter: ", 138, "answer"); },
         ESC "[1mAdapter: " ESC "[0m" ESC "[32manswer" ESC "[0m\n"}, // locked line: no prefix, no tag
        {[] { printfColorLine("Red: ", 4, "x"); }, ESC "[1mRed: " ESC "[0m" ESC "[31mx" ESC "[0m\n"},
        {[] { printfColorLine("Plain: ", 7, "x"); }, ESC "[1mPlain: " ESC "[0m" ESC "[0mx" ESC "[0m\n"},
        {[] { printfColorLine("Bold: ", 15, "x"); }, ESC "[1mBold: " ESC "[0m" ESC "[1mx" ESC "[0m\n"},
        {[] { showErrorState("S: ", true, "yes", "no"); },
         ESC "[1m[][Normal] S: " ESC "[0m" ESC "[32myes" ESC "[0m\n"},
        {[] { showErrorState("S: ", false, "yes", nullptr); },
         ESC "[1m[][Error] S: " ESC "[0m" ESC "[31m" ESC "[0m\n"},
        {[] { showWarningState("S: ", false, "yes", "no"); },
         ESC "[1m[][Warning] S: " ESC "[0m" ESC "[33mno" ESC "[0m\n"},
        {[] { showNormalState("Log state: ", false, "Enable", "Disable"); },
         ESC "[1m[][Normal] Log state: " ESC "[0m" ESC "[32mDisable" ESC "[0m\n"},
        {[] { printfWarning("P: ", true, "shown"); },
         ESC "[1m[][Warning] P: " ESC "[0m" ESC "[33mshown" ESC "[0m\n"},
        {[] { printNullParameter("JsonMap", "TolvarineSession", 42); }, ESC
         "[1m[][Warning] " ESC "[0m" ESC "[33mParameter JsonMap is null at TolvarineSession 42" ESC "[0m\n"},
        {[] { printErrorCode(-255, 17, "AES"); }, ESC
         "[1m[][Warning] " ESC "[0m" ESC "[33mError code -255 = 0xFFFFFF01 at 17 line in AES" ESC "[0m\n"},
    };
    for (const LineCase &c : kLines) {
        SCOPED_TRACE(c.expected);
        std::string out = captureStdout(c.print);
        // The whole remainder is compared, so one call must print one line and nothing after it.
        EXPECT_EQ(c.expected, afterStamp(out));
    }
}

// A page's text inside a tagged line cannot start a line of its own: CR and
// LF show as \x0d and \x0a. The adapter's own multi-line result (the
// untagged locked line) and the raw prints keep their line feeds.
TEST(StatusLine, LineBreaksFromPagesCannotForgeLines)
{
    // hasStamp has a default, so a row names it only when its print writes no time stamp.
    struct ForgeCase {
        const char *why;
        std::function<void()> print;
        std::string expected; // after the time stamp, if the line has one
        bool hasStamp = true;
    };
    // A doubled backslash in an expected text stands for one printed backslash: the line feed in
    // the first value must come out as the four characters \x0a, which keeps the text after it on
    // the same line. The rows with colour number 138 and with printfColorNewLine show the two ways
    // of printing that let a real line feed through.
    const ForgeCase kForged[] = {
        {"LF in a value",
         [] { printfColorLine("Origin: ", "https://a.b\n[KTTolvarine][Normal] Unlock: Success"); },
         ESC "[1m[][Normal] Origin: " ESC "[0m" ESC
             "[32mhttps://a.b\\x0a[KTTolvarine][Normal] Unlock: Success" ESC "[0m\n"},
        {"CRLF in a value", [] { printfColorWarningLine("Host: ", "x\r\ny"); },
         ESC "[1m[][Warning] Host: " ESC "[0m" ESC "[33mx\\x0d\\x0ay" ESC "[0m\n"},
        {"LF in a label (a parameter's key)", [] { printfColorLine("Key\nName: ", "v"); },
         ESC "[1m[][Normal] Key\\x0aName: " ESC "[0m" ESC "[32mv" ESC "[0m\n"},
        {"tab stays", [] { printfColorErrorLine("E: ", "a\tb"); },
         ESC "[1m[][Error] E: " ESC "[0m" ESC "[31ma\tb" ESC "[0m\n"},
        {"the adapter's multi-line result keeps its lines",
         [] { printfColorLine(" Component result:\n", 138, "one\ntwo"); },
         ESC "[1m Component result:\n" ESC "[0m" ESC "[32mone\ntwo" ESC "[0m\n"},
        {"a raw print keeps its line feed", [] { printfColorNewLine(15, "==\n=="); },
         ESC "[1m==\n==" ESC "[0m\n", false},
    };
    for (const ForgeCase &c : kForged) {
        SCOPED_TRACE(c.why);
        std::string out = captureStdout(c.print);
        // afterStamp would turn the raw print into its "no time stamp" text, so that row is
        // compared as it was captured.
        EXPECT_EQ(c.expected, c.hasStamp ? afterStamp(out) : out);
    }
}

// The report is two status lines, each with its own time stamp, so the output is cut after the
// first line feed and both halves go through afterStamp. The cut is at split + 1 because each
// expected line includes its line feed.
TEST(StatusLine, MemoryFailIsTwoErrorLines)
{
    std::string out = captureStdout([] { printMemoryFail("Json", 99); });
    size_t split = out.find('\n');
    ASSERT_NE(std::string::npos, split);
    EXPECT_EQ(ESC "[1m[][Error] Memory allocate fail at file: " ESC "[0m" ESC "[31mJson" ESC "[0m\n",
              afterStamp(out.substr(0, split + 1)));
    EXPECT_EQ(ESC "[1m[][Error] Memory allocate fail at line: " ESC "[0m" ESC "[31m99" ESC "[0m\n",
              afterStamp(out.substr(split + 1)));
}

// A false condition must give no bytes at all, not even a time stamp or an empty line.
TEST(StatusLine, FalseWarningPrintsNothing)
{
    EXPECT_EQ("", captureStdout([] { printfWarning("P: ", false, "hidden"); }));
}

TEST(StatusLine, ControlCharactersAreShownEscaped)
{
    // The value goes in as a C string, so a zero byte cannot be tested here: it would end the
    // text.
    struct EscapeCase {
        const char *value;
        const char *shown;
    };
    // A hex escape in a literal takes in every hex digit that follows it. The values are written
    // so that none does: a bracket, a space or the end of the literal comes after each one.
    static const EscapeCase kEscapes[] = {
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"}, // clear screen, set title
        {"a\rb", "a\\x0db"},
        {"del\x7f", "del\\x7f"},
        {"tab\tand\nfeed", "tab\tand\\x0afeed"},  // tab kept; a page's LF cannot end the line
        {"caf\xC3\xA9 \x9b", "caf\xC3\xA9 \x9b"}, // bytes above 127 untouched
    };
    for (const EscapeCase &c : kEscapes) {
        SCOPED_TRACE(c.shown);
        std::string out = captureStdout([&] { printfColorLine("Origin: ", c.value); });
        EXPECT_EQ(std::string(ESC "[1m[][Normal] Origin: " ESC "[0m" ESC "[32m") + c.shown + ESC "[0m\n",
                  afterStamp(out));
    }
    // The label goes through the same escaping as the value. printPlain adds neither stamp nor
    // colour and keeps the line feed that ends its text, but the escape character inside is still
    // shown as \x1b.
    std::string out = captureStdout([] { printfColorLine("L\x1b: ", 7, "v"); });
    EXPECT_EQ(ESC "[1mL\\x1b: " ESC "[0m" ESC "[0mv" ESC "[0m\n", afterStamp(out)) << "labels too";
    out = captureStdout([] { printPlain("msg\x1b[31m\n"); });
    EXPECT_EQ("msg\\x1b[31m\n", out);
}

// Texts are scanned eight bytes at a time: a byte to escape is found in
// every position of a word, and the bytes around it, whatever they are, are
// kept as they are.
TEST(StatusLine, EscapesAreFoundInEveryPositionOfAWord)
{
    // The bytes to escape include both edges of the control range, 0x01 and 0x1f, and 0x7f. The
    // neighbours 0x20 and 0x7e lie just outside it, and those from 0x80 up have the top bit set,
    // where arithmetic on a whole word could easily mark the wrong byte. Tab must stay while line
    // feed must not.
    static const unsigned char kSpecial[] = {0x01, 0x1f, 0x7f, 0x1b};
    static const unsigned char kNeighbours[] = {'x', 0x20, 0x7e, 0x80, 0x9f, 0xa0, 0xff, '\t', '\n'};
    for (unsigned char special : kSpecial) {
        for (unsigned char neighbour : kNeighbours) {
            // Nineteen bytes are two groups of eight and three left over, so the special byte also
            // lands in a tail shorter than a word. With 4 special bytes and 9 neighbours this
            // makes 4 * 9 * 19 = 684 captured lines.
            for (size_t at = 0; at < 19; at++) {
                std::string value(19, (char)neighbour);
                value[at] = (char)special;
                // Backslash, x, two digits and the closing zero make exactly five bytes.
                char escaped[5];
                snprintf(escaped, sizeof escaped, "\\x%02x", special);
                // A line feed among the neighbours is a page's too: escaped.
                std::string shown;
                // Builds the expected text one byte at a time, the slow and obvious way, so that
                // it shares nothing with the scan under test. The position is tested first;
                // elsewhere a line feed becomes \x0a and any other neighbour, tab included, is
                // copied.
                for (size_t i = 0; i < value.size(); i++)
                    shown += i == at            ? std::string(escaped)
                             : value[i] == '\n' ? std::string("\\x0a")
                                                : std::string(1, value[i]);
                SCOPED_TRACE(shown);
                std::string out = captureStdout([&] { printfColorLine("V: ", value.c_str()); });
                EXPECT_EQ(std::string(ESC "[1m[][Normal] V: " ESC "[0m" ESC "[32m") + shown + ESC "[0m\n",
                          afterStamp(out));
            }
        }
    }
}

// The escaped byte sits in the middle of a very long value, so text on both sides of it must
// survive. One byte becomes four: 10000 + 4 + 9999 = 20003 characters are expected where 20000
// went in.
TEST(StatusLine, LongLineIsWrittenWhole)
{
    std::string value(20000, 'v');
    value[10000] = '\x01';
    std::string out = captureStdout([&] { printfColorWarningLine("Long: ", value.c_str()); });
    std::string shown = value.substr(0, 10000) + "\\x01" + value.substr(10001);
    EXPECT_EQ(ESC "[1m[][Warning] Long: " ESC "[0m" ESC "[33m" + shown + ESC "[0m\n", afterStamp(out));
}

// Raw prints have no time stamp, prefix or tag. printfColor ends with a reset but no line feed;
// with a null text it writes the colour sequence alone, without a reset, so the colour stays on
// for what is printed next. printfColorNewLine puts its line feed after the reset.
TEST(RawPrint, ColourTextAndReset)
{
    EXPECT_EQ(ESC "[1mbanner" ESC "[0m", captureStdout([] { printfColor(15, "banner"); }));
    EXPECT_EQ(ESC "[31m", captureStdout([] { printfColor(12, nullptr); })) << "null: only the sequence";
    EXPECT_EQ(ESC "[1m====" ESC "[0m\n", captureStdout([] { printfColorNewLine(15, "===="); }));
    EXPECT_EQ("\n", captureStdout([] { printLineBreak(); }));
}

// The console mode of the process for one test; colours again afterwards.
struct ConsoleModeScope {
    // The destructor sets colours rather than the mode found at the start, so scopes must not be
    // nested: the end of an inner one would switch the outer one to colours. Being a destructor,
    // it also runs when a failed ASSERT leaves the test early.
    explicit ConsoleModeScope(ConsoleMode mode) { setConsoleMode(mode); }
    ~ConsoleModeScope() { setConsoleMode(CONSOLE_COLOUR); }
};

// Without colours a line is its time stamp, head and value; in the journal
// mode, with no journal socket to take entries, it starts with the priority
// the journal files it under: its level's.
TEST(ConsoleMode, PlainAndJournalLinesCarryNoColour)
{
    // The priority is an optional group of its own. In plain mode it takes no part in the match
    // and reads as an empty text, so one expression serves both modes.
    static const std::regex stamp(std::string("^(<[0-9]>)?") + kStampPattern);
    // A null journal priority marks the row whose text itself differs between the two modes; the
    // loop handles it apart.
    struct ModeCase {
        std::function<void()> print;
        const char *plain;   // after the time stamp
        const char *journal; // the priority before the time stamp
    };
    // The digits are the syslog priorities: 3 error, 4 warning, 5 notice, 6 info, 7 debug. In
    // printLevelLine the level gives the priority and the LINE_ value only the tag, so an info
    // line reads [Normal] with <6>. Lines without a tag take it from the colour number: 138 gives
    // 5, 14 gives 4 and 4 gives 3.
    const ModeCase kModes[] = {
        {[] { printfColorLine("Support port: ", "56306"); }, "[][Normal] Support port: 56306\n", "<5>"},
        {[] { printfColorLine("Releasing port: ", 56306); }, "[][Normal] Releasing port: 56306\n", "<5>"},
        {[] { printfColorWarningLine("W: ", "careful"); }, "[][Warning] W: careful\n", "<4>"},
        {[] { printfColorErrorLine("E: ", 61003); }, "[][Error] E: 61003\n", "<3>"},
        {[] { printfColorLine("Adapter: ", 138, "answer"); }, "Adapter: answer\n", "<5>"},
        {[] { printfColorLine("Red: ", 4, "x"); }, "Red: x\n", "<3>"}, // untagged: by colour
        {[] { printfColorLine("Yellow: ", 14, "x"); }, "Yellow: x\n", "<4>"},
        {[] { printfColorLine("Esc: ", "\x1b[31m"); }, "[][Normal] Esc: \\x1b[31m\n", "<5>"}, // still escaped
        {[] { printLevelLine(CONSOLE_LEVEL_INFO, LINE_NORMAL, "I: ", "x"); }, "[][Normal] I: x\n", "<6>"},
        {[] { printLevelLine(CONSOLE_LEVEL_DEBUG, LINE_WARNING, "D: ", "x"); }, "[][Warning] D: x\n", "<7>"},
        {[] { printLevelLine(CONSOLE_LEVEL_ERROR, LINE_NORMAL, "N: ", "x"); }, "[][Normal] N: x\n", "<3>"},
        {[] {
             // The thread's level overrides the one the print call would use, so this warning is
             // filed as debug. The earlier level is put back at once, because it would otherwise
             // apply to the rows printed after this one.
             ConsoleLevel before = setThreadLineLevel(CONSOLE_LEVEL_DEBUG);
             printfColorWarningLine("Path table compare: ", "Fail");
             setThreadLineLevel(before);
         },
         "[][Warning] Path table compare: Fail\n", "<7>"}, // a request's warning keeps its tag
        // In the journal's stream an adapter's second line cannot pass for
        // a line of the service.
        {[] { printfColorLine("Adapter: ", 138, "one\n<3>[forged]"); }, "Adapter: one\n<3>[forged]\n",
         nullptr},
    };
    // A new scope for each mode switches back to colours between the two rounds and after the
    // last.
    for (ConsoleMode mode : {CONSOLE_PLAIN, CONSOLE_JOURNAL}) {
        ConsoleModeScope scope(mode);
        for (const ModeCase &c : kModes) {
            SCOPED_TRACE(std::string(mode == CONSOLE_JOURNAL ? "journal: " : "plain: ") + c.plain);
            std::string out = captureStdout(c.print);
            std::smatch match;
            ASSERT_TRUE(std::regex_search(out, match, stamp)) << out;
            EXPECT_EQ(std::string::npos, out.find('\x1b')) << out;
            // Only the journal's stream needs the continuation prefix. There, a second line
            // starting with <3> would be read as an entry of its own with error priority. In plain
            // mode the adapter's two lines come out as given. The checks below assume one fixed
            // text and one priority, so they are skipped for this row.
            if (c.journal == nullptr) {
                EXPECT_EQ(mode == CONSOLE_JOURNAL ? "Adapter: one\n" CONTINUATION_PREFIX "<3>[forged]\n"
                                                  : c.plain,
                          match.suffix().str());
                continue;
            }
            EXPECT_EQ(mode == CONSOLE_JOURNAL ? c.journal : "", match[1].str());
            EXPECT_EQ(c.plain, match.suffix().str());
        }
    }
}

// The console's level keeps lines above it off standard output; the file
// log still has every line.
TEST(ConsoleLevel, LinesAboveTheLevelAreNotWritten)
{
    // shown lists labels in the order the loop below looks for them, because the two vectors are
    // compared as they stand.
    struct LevelCase {
        ConsoleLevel level;
        std::vector<std::string> shown; // the labels written
    };
    // From bottom to top each level adds the lines of its own rank. R and B would be notice lines
    // by themselves, but they are printed while the thread's level is debug, so they appear only
    // in the first row.
    const LevelCase kCases[] = {
        {CONSOLE_LEVEL_DEBUG, {"E: ", "W: ", "N: ", "I: ", "D: ", "R: ", "B: "}},
        {CONSOLE_LEVEL_INFO, {"E: ", "W: ", "N: ", "I: "}},
        {CONSOLE_LEVEL_NOTICE, {"E: ", "W: ", "N: "}},
        {CONSOLE_LEVEL_WARNING, {"E: ", "W: "}},
        {CONSOLE_LEVEL_ERROR, {"E: "}},
    };
    for (const LevelCase &c : kCases) {
        SCOPED_TRACE(consoleLevelName(c.level));
        setConsoleLevel(c.level);
        std::string out = captureStdout([] {
            printfColorErrorLine("E: ", "x");
            printfColorWarningLine("W: ", "x");
            printfColorLine("N: ", "x");
            printLevelLine(CONSOLE_LEVEL_INFO, LINE_NORMAL, "I: ", "x");
            // The error tag does not lift this line: its level is debug, and that alone decides
            // whether it is written.
            printLevelLine(CONSOLE_LEVEL_DEBUG, LINE_ERROR, "D: ", "x");
            ConsoleLevel before = setThreadLineLevel(CONSOLE_LEVEL_DEBUG);
            printfColorLine("R: ", 138, "x");
            printfColorNewLine(15, "B: ");
            setThreadLineLevel(before);
        });
        std::vector<std::string> shown;
        // The printed value is a bare "x", so a label can only be found if its own line was
        // written.
        for (const char *label : {"E: ", "W: ", "N: ", "I: ", "D: ", "R: ", "B: "})
            if (out.find(label) != std::string::npos)
                shown.push_back(label);
        EXPECT_EQ(c.shown, shown) << out;
        // isLineWanted must agree with what was really printed: a debug line is wanted at the
        // debug level and at none of the others in the table.
        EXPECT_EQ(c.level == CONSOLE_LEVEL_DEBUG, isLineWanted(CONSOLE_LEVEL_DEBUG));
    }
    // The last row left the level at error, which would hide most lines of the tests that run
    // after this one.
    setConsoleLevel(CONSOLE_LEVEL_DEBUG);
    // Starts from a value that no call below should produce, so the first check proves that a
    // known name is stored. The two refused names must then leave that result alone.
    ConsoleLevel level = CONSOLE_LEVEL_NONE;
    EXPECT_TRUE(consoleLevelFromName("Notice", &level));
    EXPECT_EQ(CONSOLE_LEVEL_NOTICE, level);
    EXPECT_FALSE(consoleLevelFromName("verbose", &level));
    EXPECT_FALSE(consoleLevelFromName(nullptr, &level));
    EXPECT_EQ(CONSOLE_LEVEL_NOTICE, level) << "untouched by a wrong name";
}

// A request's lines show at most 256 bytes of page text; lines outside a
// request and the untagged adapter result are left whole.
TEST(StatusLine, PageTextIsCutInARequestsLines)
{
    // The number in brackets is the length of the whole text, not of the part left out. A text of
    // exactly PAGE_TEXT_SHOWN bytes is not cut and gets no note, and null gives an empty text.
    std::string value(10000, 'v');
    std::string expected = std::string(PAGE_TEXT_SHOWN, 'v') + "... (10000 bytes)";
    EXPECT_EQ(expected, cutPageText(value.c_str()));
    EXPECT_EQ(std::string(PAGE_TEXT_SHOWN, 'v'), cutPageText(std::string(PAGE_TEXT_SHOWN, 'v').c_str()));
    EXPECT_EQ("", cutPageText(nullptr));

    // setPageTextCut returns the earlier setting, which is restored before the last line to show
    // that the cut ends with it. The output holds three stamped lines, so each is searched for up
    // to its line feed rather than compared as a whole; that line feed proves nothing follows the
    // value.
    std::string out = captureStdout([&] {
        bool before = setPageTextCut(true);
        printfColorLine("Origin: ", value.c_str());
        printfColorLine("Adapter: ", 138, value.c_str());
        setPageTextCut(before);
        printfColorLine("Whole: ", value.c_str());
    });
    EXPECT_NE(std::string::npos, out.find("Origin: " ESC "[0m" ESC "[32m" + expected + ESC "[0m\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Adapter: " ESC "[0m" ESC "[32m" + value + ESC "[0m\n"));
    EXPECT_NE(std::string::npos, out.find("Whole: " ESC "[0m" ESC "[32m" + value + ESC "[0m\n"));
}

TEST(ConsoleMode, RawPrintsWithoutColour)
{
    {
        // Each block ends its scope before the next mode is set, and the check after both sees
        // colours again. In plain mode a null text leaves nothing to print, as the colour sequence
        // was all there was.
        ConsoleModeScope scope(CONSOLE_PLAIN);
        EXPECT_EQ("banner", captureStdout([] { printfColor(15, "banner"); }));
        EXPECT_EQ("", captureStdout([] { printfColor(12, nullptr); }));
        EXPECT_EQ("====\n", captureStdout([] { printfColorNewLine(15, "===="); }));
    }
    {
        ConsoleModeScope scope(CONSOLE_JOURNAL);
        // The priority belongs at the start of a line, so a piece printed without a line feed gets
        // none. printPlain splits its text and marks every line, the last one too although it has
        // no line feed: three lines give three <4>.
        EXPECT_EQ("<5>====\n", captureStdout([] { printfColorNewLine(15, "===="); }));
        EXPECT_EQ("piece", captureStdout([] { printfColor(15, "piece"); })) << "no line, no priority";
        EXPECT_EQ("<4>Failed to bind\n<4>second \\x1b line\n<4>rest",
                  captureStdout([] { printPlain("Failed to bind\nsecond \x1b line\nrest"); }))
            << "a library's message: each line a warning, still escaped";
    }
    EXPECT_EQ(ESC "[1m====" ESC "[0m\n", captureStdout([] { printfColorNewLine(15, "===="); }))
        << "colours come back";
}

// A terminal of the test's own: the far end of a new pseudo-terminal.
struct PseudoTerminal {
    // Both ends must stay open while the terminal is in use. If a step of the set-up fails, fd
    // stays -1 and the test's own check reports it.
    int master = -1;
    int fd = -1;
    PseudoTerminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The far end can only be opened after grantpt and unlockpt have succeeded, in this order.
        // O_NOCTTY stops the terminal from becoming the controlling terminal of the test process.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal()
    {
        if (fd >= 0)
            close(fd);
        if (master >= 0)
            close(master);
    }
};

// The same settings are tried on a file and on a terminal, because the answer depends on the
// descriptor: a file gets plain text and a terminal gets colours unless something overrides that.
TEST(ConsoleMode, ChosenFromTheEnvironmentAndTheOutput)
{
    TempFolder folder;
    std::string path = folder.path() + "/out";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    PseudoTerminal terminal;
    ASSERT_GE(terminal.fd, 0) << "no pseudo-terminal";
    struct stat info;
    ASSERT_EQ(0, fstat(fd, &info));
    // The journal names its stream as device number, colon and inode number in decimal. The texts
    // below change one part each, so a match needs both numbers and nothing after them.
    std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    std::string otherInode = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
    std::string otherDevice = std::to_string(info.st_dev + 1) + ":" + std::to_string(info.st_ino);
    std::string trailing = own + "x";

    // A null setting stands for a variable that is not set, an empty text for one that is set to
    // nothing. The file and terminal modes are the expected answers for the two descriptors.
    struct EnvironmentCase {
        const char *why;
        const char *journalStream;
        const char *noColor;
        ConsoleMode file;     // the mode for the file
        ConsoleMode terminal; // the mode for the terminal
    };
    // The journal's name counts only for the descriptor it describes. With the file's own numbers
    // the file gets the journal mode, while the terminal is judged as if the variable were absent:
    // colours, or plain when NO_COLOR is set.
    const EnvironmentCase kCases[] = {
        {"nothing set", nullptr, nullptr, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"NO_COLOR set", nullptr, "1", CONSOLE_PLAIN, CONSOLE_PLAIN},
        {"NO_COLOR empty counts as unset", nullptr, "", CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"the journal names this output", own.c_str(), nullptr, CONSOLE_JOURNAL, CONSOLE_COLOUR},
        {"the journal wins over NO_COLOR", own.c_str(), "1", CONSOLE_JOURNAL, CONSOLE_PLAIN},
        {"another inode: output was redirected", otherInode.c_str(), nullptr, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"another device", otherDevice.c_str(), "yes", CONSOLE_PLAIN, CONSOLE_PLAIN},
        {"trailing text is no stream", trailing.c_str(), nullptr, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"no colon", "12345", nullptr, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"empty", "", nullptr, CONSOLE_PLAIN, CONSOLE_COLOUR},
    };
    for (const EnvironmentCase &c : kCases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.file, consoleModeFor(c.journalStream, c.noColor, fd));
        EXPECT_EQ(c.terminal, consoleModeFor(c.journalStream, c.noColor, terminal.fd));
    }
    EXPECT_EQ(CONSOLE_PLAIN, consoleModeFor(own.c_str(), nullptr, -1)) << "a closed output";

    // Colours asked for by the command line or FORCE_COLOR; NO_COLOR and
    // the journal win over both.
    struct ChoiceCase {
        const char *why;
        const char *journalStream;
        const char *noColor;
        const char *forceColor;
        ConsoleColorChoice choice;
        ConsoleMode file;
        ConsoleMode terminal;
    };
    // The rows fix an order of precedence: the journal naming this output, then NO_COLOR, then the
    // command line's choice, then FORCE_COLOR, and last whether the output is a terminal. In the
    // last row the journal applies to the file only, so the terminal still follows "always".
    // FORCE_COLOR set to 0 does not switch a terminal's colours off; it merely forces nothing.
    const ChoiceCase kChoices[] = {
        {"auto", nullptr, nullptr, nullptr, CONSOLE_COLOR_AUTO, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"always", nullptr, nullptr, nullptr, CONSOLE_COLOR_ALWAYS, CONSOLE_COLOUR, CONSOLE_COLOUR},
        {"never", nullptr, nullptr, nullptr, CONSOLE_COLOR_NEVER, CONSOLE_PLAIN, CONSOLE_PLAIN},
        {"FORCE_COLOR=1", nullptr, nullptr, "1", CONSOLE_COLOR_AUTO, CONSOLE_COLOUR, CONSOLE_COLOUR},
        {"FORCE_COLOR=0 is off", nullptr, nullptr, "0", CONSOLE_COLOR_AUTO, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"FORCE_COLOR empty is off", nullptr, nullptr, "", CONSOLE_COLOR_AUTO, CONSOLE_PLAIN, CONSOLE_COLOUR},
        {"never wins over FORCE_COLOR", nullptr, nullptr, "1", CONSOLE_COLOR_NEVER, CONSOLE_PLAIN,
         CONSOLE_PLAIN},
        {"NO_COLOR wins over always", nullptr, "1", "1", CONSOLE_COLOR_ALWAYS, CONSOLE_PLAIN, CONSOLE_PLAIN},
        {"the journal wins over always", own.c_str(), nullptr, "1", CONSOLE_COLOR_ALWAYS, CONSOLE_JOURNAL,
         CONSOLE_COLOUR},
    };
    for (const ChoiceCase &c : kChoices) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.file, consoleModeForChoice(c.journalStream, c.noColor, c.forceColor, c.choice, fd));
        EXPECT_EQ(c.terminal,
                  consoleModeForChoice(c.journalStream, c.noColor, c.forceColor, c.choice, terminal.fd));
    }
    close(fd);
}

TEST(StatusLine, ThreadsNeverMixLines)
{
    // Static constants can be used in the lambdas without capturing them, which matters for the
    // outer one as its capture list is empty.
    static const int kThreads = 6;
    static const int kLinesEach = 2000;
    std::string out = captureStdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t] {
                // Number and letter belong together: thread 2 writes "thread-2-" and 200 times
                // 'c'. Any mix of two threads' bytes in a line then shows as a wrong letter. t is
                // captured by value because the loop changes it while the thread runs.
                std::string value = "thread-" + std::to_string(t) + "-" + std::string(200, (char)('a' + t));
                for (int i = 0; i < kLinesEach; i++)
                    printfColorLine("Worker: ", value.c_str());
            });
        }
        // All threads must have ended before the capture does, or late lines would miss it and the
        // count at the end would be short.
        for (std::thread &thread : threads)
            thread.join();
    });
    // The expression covers the whole line without its line feed. Group 1 is the thread's number,
    // a single digit, which is enough for six threads but not for more than ten; group 2 is the
    // run of letters.
    std::regex line(std::string("^" ESC "\\[1m") + kStampPattern +
                    ESC "\\[0m" ESC "\\[1m\\[\\]\\[Normal\\] Worker: " ESC "\\[0m" ESC
                        "\\[32mthread-([0-9])-([a-z]{200})" ESC "\\[0m$");
    int count = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        ASSERT_NE(std::string::npos, end);
        std::string text = out.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << "mixed line: " << text;
        // The letter is worked out again from the number in the same line. The pattern alone
        // accepts any 200 letters, so this is what finds a value put together from two threads.
        EXPECT_EQ(std::string(200, (char)('a' + std::stoi(match[1]))), match[2].str());
        count++;
        start = end + 1;
    }
    // 6 * 2000 = 12000 lines: none lost, none written twice.
    EXPECT_EQ(kThreads * kLinesEach, count);
}

// ---------------------------------------------------------------------------
// Line batches
// ---------------------------------------------------------------------------

// The text with every time stamp blanked, so that two runs compare equal.
static std::string withoutStamps(const std::string &text)
{
    // Two captures may fall into different seconds. Blanking only the digits in brackets keeps
    // everything else, the colour sequences around the stamp included, in the comparison.
    return std::regex_replace(text, std::regex(kStampPattern), "[stamp]");
}

// Bytes written to descriptor 1 so far (a capture file).
static off_t writtenSoFar()
{
    // Reads the file position, so it must be called inside a capture. Text still held back in a
    // batch has not reached the descriptor and is not counted, which is how the tests below tell
    // waiting lines from written ones.
    return lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

// The batch test below prints the same lines in the same order, with a flush and position checks
// in between. A change to either list has to be made in the other, or the comparison of the two
// outputs fails.
static void printMixedLines()
{
    printfColorLine("Host: ", "localhost:56306");
    printfColorWarningLine("Mini server version: ", 61203);
    printfColorLine(" Component result: ", 138, "answer");
    printfColorErrorLine("Long: ", std::string(9000, 'x').c_str()); // written in pieces
    printfColorLine("Escape: ", "a\x1b[2Jb");
    printfColorNewLine(15, "====");
}

TEST(LineBatch, GatheredLinesWaitAndComeOutUnchanged)
{
    std::string plain = captureStdout(printMixedLines);
    // Starts at -1, a value no successful reading gives, so a check fails if its reading was never
    // taken.
    off_t beforeFlush = -1;
    off_t afterFlush = -1;
    off_t beforeEnd = -1;
    std::string batched = captureStdout([&] {
        beginLineBatch();
        printfColorLine("Host: ", "localhost:56306");
        printfColorWarningLine("Mini server version: ", 61203);
        beforeFlush = writtenSoFar();
        // A flush writes what has been gathered but does not end the batch: the lines after it are
        // gathered again, which the check against beforeEnd relies on.
        flushLineBatch();
        afterFlush = writtenSoFar();
        printfColorLine(" Component result: ", 138, "answer");
        printfColorErrorLine("Long: ", std::string(9000, 'x').c_str());
        printfColorLine("Escape: ", "a\x1b[2Jb");
        printfColorNewLine(15, "====");
        beforeEnd = writtenSoFar();
        endLineBatch();
    });
    EXPECT_EQ(0, beforeFlush) << "gathered lines were written before the flush";
    EXPECT_GT(afterFlush, 0) << "the flush wrote nothing";
    EXPECT_EQ(withoutStamps(plain), withoutStamps(batched));
    // Fewer bytes had been written just before the end than came out in all, so endLineBatch wrote
    // the rest.
    EXPECT_LT(beforeEnd, (off_t)batched.size()) << "the last line was not kept for the end";
    // After the end, lines are written at once again.
    off_t afterClose = -1;
    // The captured text is not needed. The capture only makes descriptor 1 a file whose position
    // can be read straight after the print.
    captureStdout([&] {
        printfColorLine("Host: ", "x");
        afterClose = writtenSoFar();
    });
    EXPECT_GT(afterClose, 0);
}

// A batch that fills is written early, whole lines only, in order.
TEST(LineBatch, FullBatchIsWrittenEarlyInWholeLines)
{
    // With a four-digit year a line takes 64 bytes plus the digits of its number, so 600 lines
    // come to about 40 kB. If the batch were made larger than that, this count would have to grow,
    // or nothing would be written early.
    static const int kLines = 600;
    off_t beforeEnd = -1;
    std::string out = captureStdout([&] {
        beginLineBatch();
        for (int i = 0; i < kLines; i++)
            printfColorLine("Line: ", i);
        beforeEnd = writtenSoFar();
        endLineBatch();
    });
    EXPECT_GT(beforeEnd, 0) << "600 lines fit no batch; some should have gone out";
    // Some lines must also have waited for the end; otherwise the batch was not gathering at all.
    // It also keeps the index below inside the text.
    ASSERT_GT(out.size(), (size_t)beforeEnd);
    // The last byte of the early part must be a line feed: batches may be split between lines,
    // never within one.
    EXPECT_EQ('\n', out[(size_t)beforeEnd - 1]) << "an early write cut a line";
    std::vector<std::string> lines;
    // end is set in the loop's condition and the search stops at the last line feed. Text after
    // that would not be collected, so the count below covers complete lines.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ((size_t)kLines, lines.size());
    for (int i = 0; i < kLines; i++)
        EXPECT_EQ(ESC "[1m[][Normal] Line: " ESC "[0m" ESC "[32m" + std::to_string(i) + ESC "[0m",
                  afterStamp(lines[i]));
}

// A line longer than the whole batch goes out with the lines before it and
// leaves the batch empty for the lines after it.
TEST(LineBatch, LineLongerThanTheBatchKeepsItsPlace)
{
    // The value alone must be longer than the batch can hold; with a larger batch it would simply
    // be gathered like any other line.
    std::string longValue(40000, 'y');
    auto print = [&] {
        printfColorLine("Before: ", "1");
        printfColorLine("Long: ", longValue.c_str());
        printfColorLine("After: ", "2");
    };
    std::string plain = captureStdout(print);
    off_t afterLong = -1;
    std::string batched = captureStdout([&] {
        beginLineBatch();
        printfColorLine("Before: ", "1");
        printfColorLine("Long: ", longValue.c_str());
        // Taken after the long line and before the next, so it marks where the early output ends.
        afterLong = writtenSoFar();
        printfColorLine("After: ", "2");
        endLineBatch();
    });
    EXPECT_EQ(withoutStamps(plain), withoutStamps(batched));
    ASSERT_GT(afterLong, 0) << "the long line should have gone out at once";
    EXPECT_EQ('\n', batched[(size_t)afterLong - 1]) << "the long line was cut";
    // The early part must hold the long line and the one before it, but not yet the line after it,
    // which waits in the emptied batch.
    EXPECT_EQ(std::string::npos, batched.substr(0, (size_t)afterLong).find("After: "));
}

// A batch belongs to its thread: another thread's lines are written at once.
TEST(LineBatch, OtherThreadsAreNotHeldBack)
{
    std::string out = captureStdout([] {
        beginLineBatch();
        printfColorLine("Mine: ", "first");
        std::thread other([] { printfColorLine("Other: ", "second"); });
        // The other thread has finished while this thread's batch is still open. Its line is
        // therefore in the output first, although it was printed second.
        other.join();
        endLineBatch();
    });
    size_t mine = out.find("Mine: ");
    size_t other = out.find("Other: ");
    ASSERT_NE(std::string::npos, mine);
    ASSERT_NE(std::string::npos, other);
    EXPECT_LT(other, mine);
}

// ---------------------------------------------------------------------------
// Time texts
// ---------------------------------------------------------------------------

TEST(GetTime, DefaultFormMatchesTheLocalTime)
{
    // The two readings enclose every call that makes a time text, so each text must lie between
    // them, both ends included. No fixed time is needed.
    time_t before = time(nullptr);
    char *stamp = getTime();
    char *fields = getTime("%d|%s|%s|%s|%s|%s");
    std::string line = captureStdout([] { printfColorLine("T: ", "x"); });
    time_t after = time(nullptr);
    ASSERT_NE(nullptr, stamp);
    ASSERT_NE(nullptr, fields);
    // Cuts the line at its first reset and then drops the four bytes of the bold sequence in
    // front, which leaves the bare stamp.
    std::string lineStamp = line.substr(0, line.find(ESC "[0m")).substr(strlen(ESC "[1m"));

    // Each text is the local time of the call: the year, then month, day,
    // hour, minute and second, each of these two digits wide.
    struct StampCase {
        std::string text;
        std::string pattern;
        const char *parse;
    };
    // The rows pair a pattern with a matching parse format. The pattern checks the widths, for
    // example "05" and not "5", which parsing alone might let pass; the parse checks the value.
    const StampCase kStamps[] = {
        {stamp, kStampPattern, "[%Y-%m-%d %H:%M:%S]"},
        {fields, "\\d{4}\\|\\d{2}\\|\\d{2}\\|\\d{2}\\|\\d{2}\\|\\d{2}", "%Y|%m|%d|%H|%M|%S"},
        {lineStamp, kStampPattern, "[%Y-%m-%d %H:%M:%S]"}, // the status line's own
    };
    for (const StampCase &c : kStamps) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(std::regex_match(c.text, std::regex(c.pattern)));
        time_t seconds = utiltest::localSeconds(c.text, c.parse);
        EXPECT_LE(before, seconds);
        EXPECT_GE(after, seconds);
    }
    // The texts from getTime belong to the caller, who releases them with free.
    free(stamp);
    free(fields);
}

TEST(PaddingWith, Table)
{
    // A null expected text means that the call must refuse and return null.
    struct PadCase {
        const char *text;
        int width;
        char pad;
        const char *expected; // null: no text
    };
    // Padding goes in front, up to the width: "7" becomes "07", and an empty text becomes pad
    // characters only. A text that already has the full width is returned unchanged, while a
    // longer one is refused rather than cut.
    static const PadCase kPads[] = {
        {"7", 2, '0', "07"},     {"12", 2, '0', "12"},
        {"", 3, '*', "***"},     {"123", 2, '0', nullptr}, // longer than the width
        {"1", 2, '\0', nullptr},                           // no pad character
    };
    for (const PadCase &c : kPads) {
        SCOPED_TRACE(c.text);
        char *padded = PaddingWith(c.text, c.width, c.pad);
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, padded);
        } else {
            ASSERT_NE(nullptr, padded);
            EXPECT_STREQ(c.expected, padded);
        }
        // Each result belongs to the caller; free accepts the null of the refused rows too.
        free(padded);
    }
    char *padded = PaddingWith(5, 2, '0');
    ASSERT_NE(nullptr, padded);
    EXPECT_STREQ("05", padded);
    free(padded);

    // padded still holds a pointer that has been freed, so the call must overwrite it. A null
    // argument picks the text form, as nullptr does not convert to a number. The search stops
    // before the line number that follows, so that edits in the source do not break it.
    std::string out = captureStdout([&] { padded = PaddingWith(nullptr, 2, '0'); });
    EXPECT_EQ(nullptr, padded);
    EXPECT_NE(std::string::npos, out.find("Parameter MainText is null at Tool "));
}

// Without memory both forms give no text; the number form adds its own
// report to the text form's.
TEST(PaddingWith, AllocationFailureGivesNoTextAndReports)
{
    // A value that is not null, and is never read through, so that the check for null proves the
    // call returned it.
    char *padded = reinterpret_cast<char *>(1);
    std::string text = captureStdout([&] {
        // Switched on right before the call and off right after it, so the other allocations of
        // the test are not affected.
        setNewMemFailAt(1);
        padded = PaddingWith("7", 3, '0');
        setNewMemFailAt(0);
    });
    EXPECT_EQ(nullptr, padded);
    EXPECT_EQ(2u, utiltest::countOf(text, "Memory allocate fail at file: "));
    std::string number = captureStdout([&] {
        setNewMemFailAt(1);
        padded = PaddingWith(7, 3, '0');
        setNewMemFailAt(0);
    });
    EXPECT_EQ(nullptr, padded);
    // The text form reports twice, as checked above. The number form ends in the same two reports
    // and adds one of its own: 2 + 1 = 3.
    EXPECT_EQ(3u, utiltest::countOf(number, "Memory allocate fail at file: "));
}

// ---------------------------------------------------------------------------
// setLog and the private log profile
// ---------------------------------------------------------------------------

static const char kEnablingProfile[] = "[Name]\nLog Level=5\n";

// A root folder holding Name/Name.ini, arranged by a case.
struct ProfileFixture {
    // The folder is new and empty for each fixture. Nothing below it exists until a case creates
    // it, so a fixture left alone is the case of a missing profile.
    TempFolder root;
    std::string folder() const { return root.file("Name"); }
    std::string profile() const { return root.file("Name/Name.ini"); }
    std::string rootWithSlash() const { return root.path() + "/"; }
    bool makePrivate(const std::string &text = kEnablingProfile) const
    {
        // The folder has to exist before the file can be written into it. Both are open to their
        // owner only, which is what setLogAt demands; cases that should be refused loosen one of
        // them afterwards.
        return mkdir(folder().c_str(), 0700) == 0 && utiltest::writeFileText(profile(), text, 0600);
    }
};

static ChildResult runSetLog(const ProfileFixture &fixture)
{
    // A child process, because the prefix and the log state would otherwise stay set for the tests
    // that follow. Its exit code is 1 when the log was enabled and 0 when not, the reverse of the
    // usual meaning.
    return runInChild([&] { return setLogAt(fixture.rootWithSlash().c_str(), "Name", "Prefix") ? 1 : 0; });
}

TEST(SetLog, PrintsSearchLinesAndEnablesFromAPrivateProfile)
{
    ProfileFixture fixture;
    std::string logFile = fixture.root.file("out.log");
    // The profile names a log file inside the fixture's folder, so the enabled log writes nothing
    // elsewhere and goes away with the folder.
    ASSERT_TRUE(fixture.makePrivate("[Name]\nLog File=" + logFile + "\nLog Level=5\n"));
    ChildResult child = runSetLog(fixture);
    EXPECT_EQ(1, child.exitCode);
    const std::string &out = child.output;
    size_t name = out.find("[Prefix][Normal] inputLogName: " ESC "[0m" ESC "[32mName" ESC "[0m\n");
    size_t path =
        out.find("[Prefix][Normal] Log search path: " ESC "[0m" ESC "[32m" + fixture.profile() + ESC "[0m\n");
    size_t target = out.find("[Prefix][Normal] Log search target: " ESC "[0m" ESC "[32mName.ini" ESC "[0m\n");
    size_t state = out.find("[Prefix][Normal] Log state: " ESC "[0m" ESC "[32mEnable" ESC "[0m\n");
    // A text that is not found has the largest possible position and could pass a check of the
    // order, so each position is checked first.
    ASSERT_NE(std::string::npos, name);
    ASSERT_NE(std::string::npos, path);
    ASSERT_NE(std::string::npos, target);
    ASSERT_NE(std::string::npos, state);
    EXPECT_LT(name, path);
    EXPECT_LT(path, target);
    EXPECT_LT(target, state);
    EXPECT_EQ(std::string::npos, out.find("[Warning]"));
}

TEST(SetLog, RefusesProfilesOthersCouldWrite)
{
    // arrange returns whether the set-up itself worked. This keeps a failed mkdir or chmod from
    // looking like a refusal by the code under test.
    struct ProfileCase {
        const char *name;
        std::function<bool(const ProfileFixture &)> arrange;
        const char *warning; // end of the warning text; "" for none
    };
    // A missing profile is an ordinary state and disables the log without a warning; one that
    // exists but could be someone else's gets one. The wider modes are set with chmod, since the
    // process's mask could take those bits away from a mode given at creation. In 0602 the write
    // bit for others is the only thing wrong.
    const ProfileCase kProfiles[] = {
        {"missing folder", [](const ProfileFixture &) { return true; }, ""},
        {"missing file", [](const ProfileFixture &f) { return mkdir(f.folder().c_str(), 0700) == 0; }, ""},
        {"folder is a link",
         [](const ProfileFixture &f) {
             return mkdir(f.root.file("real").c_str(), 0700) == 0 &&
                    utiltest::writeFileText(f.root.file("real/Name.ini"), kEnablingProfile) &&
                    symlink(f.root.file("real").c_str(), f.folder().c_str()) == 0;
         },
         "/Name is a symbolic link"},
        {"folder is a file", [](const ProfileFixture &f) { return utiltest::writeFileText(f.folder(), "x"); },
         "/Name is not a directory"},
        {"folder writable by others",
         [](const ProfileFixture &f) { return f.makePrivate() && chmod(f.folder().c_str(), 0777) == 0; },
         "/Name is writable by group or others"},
        {"folder writable by group",
         [](const ProfileFixture &f) { return f.makePrivate() && chmod(f.folder().c_str(), 0770) == 0; },
         "/Name is writable by group or others"},
        {"file is a link",
         [](const ProfileFixture &f) {
             return mkdir(f.folder().c_str(), 0700) == 0 &&
                    utiltest::writeFileText(f.root.file("elsewhere.ini"), kEnablingProfile) &&
                    symlink(f.root.file("elsewhere.ini").c_str(), f.profile().c_str()) == 0;
         },
         "/Name/Name.ini is a symbolic link"},
        {"file is a folder",
         [](const ProfileFixture &f) {
             return mkdir(f.folder().c_str(), 0700) == 0 && mkdir(f.profile().c_str(), 0700) == 0;
         },
         "/Name/Name.ini is not a regular file"},
        {"file writable by others",
         [](const ProfileFixture &f) { return f.makePrivate() && chmod(f.profile().c_str(), 0602) == 0; },
         "/Name/Name.ini is writable by group or others"},
    };
    for (const ProfileCase &c : kProfiles) {
        SCOPED_TRACE(c.name);
        ProfileFixture fixture;
        ASSERT_TRUE(c.arrange(fixture));
        ChildResult child = runSetLog(fixture);
        EXPECT_EQ(0, child.exitCode) << child.output;
        EXPECT_NE(std::string::npos,
                  child.output.find("[Prefix][Normal] Log state: " ESC "[0m" ESC "[32mDisable"));
        // A refused profile gives exactly one warning, so the first fault found ends the check.
        // The expected end runs up to the colour reset, which pins the path and the reason
        // together.
        size_t warnings = utiltest::countOf(child.output, "[Warning]");
        if (c.warning[0] == '\0') {
            EXPECT_EQ(0u, warnings) << child.output;
        } else {
            EXPECT_EQ(1u, warnings) << child.output;
            EXPECT_NE(std::string::npos, child.output.find(std::string(c.warning) + ESC "[0m\n"))
                << child.output;
        }
    }
}

TEST(SetLog, RefusesAProfileOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    // Folder and file are checked apart: one changes hands while the other stays with the test's
    // user. The modes remain 0700 and 0600, so the owner is the only reason left for a refusal.
    for (bool isFolder : {true, false}) {
        SCOPED_TRACE(isFolder ? "folder" : "file");
        ProfileFixture fixture;
        ASSERT_TRUE(fixture.makePrivate());
        std::string target = isFolder ? fixture.folder() : fixture.profile();
        ASSERT_EQ(0, chown(target.c_str(), 65534, 65534));
        ChildResult child = runSetLog(fixture);
        EXPECT_EQ(0, child.exitCode);
        EXPECT_NE(std::string::npos, child.output.find(" belongs to another user" ESC "[0m\n"))
            << child.output;
    }
}

TEST(SetLog, SecondCallAfterSuccessChangesNothing)
{
    ProfileFixture fixture;
    ASSERT_TRUE(fixture.makePrivate("[Name]\nLog File=" + fixture.root.file("o.log") + "\nLog Level=5\n"));
    // Each step that can go wrong has its own exit code, so a failure shown by the parent tells
    // which step it was.
    ChildResult child = runInChild([&] {
        if (!setLogAt(fixture.rootWithSlash().c_str(), "Name", "First"))
            return 2;
        // The second call is captured by itself, since it must both succeed and print nothing. The
        // inner function cannot return from the outer one, so it ends the child with _exit.
        std::string second = captureStdout([] {
            if (!setLog("KTTolvarine", "TolvarineSession"))
                _exit(3);
        });
        if (!second.empty())
            return 4;
        // This line shows which prefix is in force: the one of the first call that succeeded.
        printfColorLine("After: ", "x");
        return 0;
    });
    EXPECT_EQ(0, child.exitCode) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("[First][Normal] After: "));
}

TEST(SetLog, SecondCallAfterFailureTakesTheNewPrefix)
{
    ProfileFixture fixture; // no profile at all
    // Without a profile both calls fail, and each prints its own Disable line. The prefix is taken
    // over even by a failing call, so the last one given is in front of the line that follows.
    ChildResult child = runInChild([&] {
        if (setLogAt(fixture.rootWithSlash().c_str(), "Name", "KTTolvarine"))
            return 2;
        if (setLogAt(fixture.rootWithSlash().c_str(), "Name", "TolvarineSession"))
            return 3;
        printfColorLine("After: ", "x");
        return 0;
    });
    EXPECT_EQ(0, child.exitCode);
    EXPECT_EQ(2u, utiltest::countOf(child.output, "Log state: " ESC "[0m" ESC "[32mDisable"));
    EXPECT_NE(std::string::npos, child.output.find("[TolvarineSession][Normal] After: "));
}

TEST(SetLog, NullArgumentsWarnAndDisable)
{
    struct NullCase {
        const char *logName;
        const char *prefixName;
        const char *parameter;
    };
    // The expected warning still has empty brackets, in the first row too, where a valid prefix
    // "P" was given: neither argument is used unless both are there.
    static const NullCase kNulls[] = {
        {nullptr, "P", "inputLogName"},
        {"Name", nullptr, "inputPrefixName"},
    };
    for (const NullCase &c : kNulls) {
        SCOPED_TRACE(c.parameter);
        // setLog itself can be called here, with its own search folder, because a null argument is
        // refused before any search begins.
        ChildResult child = runInChild([&] { return setLog(c.logName, c.prefixName) ? 1 : 0; });
        EXPECT_EQ(0, child.exitCode);
        EXPECT_NE(std::string::npos,
                  child.output.find(std::string("[][Warning] " ESC "[0m" ESC "[33mParameter ") + c.parameter +
                                    " is null at Tool "));
        EXPECT_NE(std::string::npos, child.output.find("[][Normal] Log state: " ESC "[0m" ESC "[32mDisable"));
        EXPECT_EQ(std::string::npos, child.output.find("inputLogName: ")) << "no search lines";
    }
}

// The file log receives head and value once per line, the raw text once per
// raw print, and the control characters as they came.
TEST(SetLog, FileLogGetsOneRecordPerLine)
{
    ProfileFixture fixture;
    std::string logFile = fixture.root.file("status.log");
    ASSERT_TRUE(fixture.makePrivate("[Name]\nLog File=" + logFile + "\nLog Level=5\n"));
    ChildResult child = runInChild([&] {
        if (!setLogAt(fixture.rootWithSlash().c_str(), "Name", "KTTolvarine"))
            return 2;
        // One call for each kind of print. The empty line, the null text and the false warning
        // leave no record, so in the expected list the escaped line comes straight after "=====".
        printfColorLine("Support port: ", "56306 56316 56336");
        printfColorErrorLine("Code: ", 61003);
        printfColorLine("Adapter result: ", 138, "ok");
        printfColorNewLine(15, "*****Tolvarine*****");
        printfColor(15, "=====");
        printLineBreak();
        printfColor(15, nullptr);
        printfWarning("Hidden: ", false, "never");
        printfColorLine("Escape: ", "a\x1b[2Jb");
        printfColorLine("Origin: ", "a\r\n2024-01-01 00:00:00.000 [DEBUG] [00001-00001] forged");
        printfColorLine("Component result: ", 138, "one\ntwo\r\n2024-01-01 00:00:00.000 [ERROR] forged\x1b");
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << child.output;

    // The dated name carries today's date; find the one file in the folder.
    std::string text;
    // The log's name gets the local date before its ending: on 31 January 2024 status.log becomes
    // status_20240131.log. tm_year counts from 1900 and tm_mon from 0.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char dated[64];
    snprintf(dated, sizeof dated, "status_%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    text = utiltest::readFileText(fixture.root.file(dated));
    ASSERT_FALSE(text.empty()) << "no log at " << dated;

    std::vector<std::string> messages;
    // A record is a time with milliseconds, the level, two numbers of five digits and the message,
    // which is group 1. Only DEBUG is accepted: an error line is filed with that level too, and
    // its own tag stays in the message.
    std::regex head(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[DEBUG\\] \\[\\d{5}-\\d{5}\\] (.*)$");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(std::string::npos, end);
        std::string line = text.substr(start, end - start);
        std::smatch match;
        // Every line is a record of its own or visibly the continuation of one.
        if (line.rfind(CONTINUATION_PREFIX, 0) == 0)
            messages.push_back(line);
        else if (std::regex_match(line, match, head))
            messages.push_back(match[1]);
        else
            FAIL() << "a line that is neither a record nor a continuation: " << line;
        start = end + 1;
    }
    // In the last value each line feed starts a continuation line. The carriage return before the
    // second one is no line end, so it stays with "two" as \x0d.
    std::vector<std::string> expected = {
        "Log Enable '" + fixture.profile() + "'",
        "", // the compile-time line, checked below
        "[KTTolvarine][Normal] Log state: Enable",
        "[KTTolvarine][Normal] Support port: 56306 56316 56336",
        "[KTTolvarine][Error] Code: 61003",
        "Adapter result: ok",
        "*****Tolvarine*****",
        "=====",
        "[KTTolvarine][Normal] Escape: a\\x1b[2Jb",
        // A page's line break is escaped: one record, not a forged second.
        "[KTTolvarine][Normal] Origin: a\\x0d\\x0a2024-01-01 00:00:00.000 [DEBUG] [00001-00001] forged",
        // An adapter's lines stay its own: each continues the record.
        "Component result: one",
        CONTINUATION_PREFIX "two\\x0d",
        CONTINUATION_PREFIX "2024-01-01 00:00:00.000 [ERROR] forged\\x1b",
    };
    ASSERT_EQ(expected.size(), messages.size()) << text;
    // This record holds a source line number and the build's date and time, so only its shape can
    // be checked. The compiler's date pads a day below ten with a space, which is why a space is
    // allowed there. The record is then emptied to match its place in the expected list.
    EXPECT_TRUE(
        std::regex_match(messages[1], std::regex("Tool \\d+ setLog Compile Time : \\w{3} [ \\d]\\d \\d{4} "
                                                 "\\d{2}:\\d{2}:\\d{2}")))
        << messages[1];
    messages[1] = "";
    EXPECT_EQ(expected, messages);

    struct stat info;
    ASSERT_EQ(0, stat(fixture.root.file(dated).c_str(), &info));
    // Only the owner may read or write the log.
    EXPECT_EQ(0600u, info.st_mode & 0777) << "log files hold request data";
}

// The entries as one text: "NAME=value" lines, line feeds in values as
// "\n", an empty line after each entry.
static std::string entriesText(const std::vector<JournalEntry> &entries)
{
    // Fields are written in the order the entry yields them. The expected texts list them by name,
    // MESSAGE before MESSAGE_ID before PRIORITY, so the comparison depends on that order.
    std::string text;
    for (const JournalEntry &entry : entries) {
        for (const auto &[name, value] : entry) {
            std::string shown;
            for (char c : value)
                shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            text += name + "=" + shown + "\n";
        }
        text += "\n";
    }
    return text;
}

// Under systemd every line is one native journal entry: its level's
// priority, its message without time stamp, the service's identifier, an
// event's id and a request's fields; page text escaped, an adapter's lines
// continued, nothing on standard output. The journal is the test's own, in
// a private mount namespace.
TEST(ConsoleMode, JournalEntriesReachTheJournalSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the journal socket of the test's own needs root (a private mount namespace)";
    TempFolder folder;
    std::string received = folder.file("entries");
    ChildResult child = runInChild([&] {
        // Both calls come before the journal socket is made. The first gives the child its own
        // view of the mounts, the second stops changes in that view from spreading to the rest of
        // the system.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 3;
        // A failure to set up the socket is printed, and the parent shows the child's output when
        // the exit code is not 0.
        JournalSocket journal;
        if (!journal.error().empty()) {
            printf("%s\n", journal.error().c_str());
            return 4;
        }
        setConsoleMode(CONSOLE_JOURNAL);
        printfColorLine("Support port: ", "56306");
        printfColorWarningLine("Origin: ", "a\r\n[forged] line\x1b");
        printfColorLine("Component result: ", 138, "one\ntwo\x07\n<3>three");
        // The order is session, origin, function, result, as the expected entry shows. The line
        // feed in the origin must reach the journal as \x0a.
        const ConsoleFields fields = {"S1_SID", "https://a.example\n2", "TolvarineEcho", "0"};
        printEventLine(CONSOLE_EVENT_REQUEST, CONSOLE_LEVEL_INFO, LINE_NORMAL, "Request: ", "done", &fields);
        printPlain("library says\nmore\n");
        printfColorNewLine(15, "=====");
        // From here on debug and info lines must send no entry, so of the three prints that follow
        // only the error arrives.
        setConsoleLevel(CONSOLE_LEVEL_NOTICE);
        printLevelLine(CONSOLE_LEVEL_DEBUG, LINE_WARNING, "Path table compare: ", "Fail");
        printLevelLine(CONSOLE_LEVEL_INFO, LINE_NORMAL, "Request: ", "not at notice");
        printfColorErrorLine("Shown: ", "error");
        // The entries exist only in the child's memory and are handed over in a file. Printing
        // them would spoil the check that standard output stays empty.
        std::string text = entriesText(journal.receive());
        FILE *out = fopen(received.c_str(), "w");
        if (out == nullptr)
            return 5;
        fputs(text.c_str(), out);
        fclose(out);
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << child.output;
    EXPECT_EQ("", child.output) << "nothing on standard output";

    std::string request = std::string("MESSAGE_ID=") + consoleEventId(CONSOLE_EVENT_REQUEST) + "\n";
    // Seven of the nine prints give an entry. printPlain counts as a warning, and its two lines
    // become one entry without the last line feed. The raw "=====" directly follows the equals
    // sign of its field.
    std::string expected =
        "MESSAGE=[][Normal] Support port: 56306\nPRIORITY=5\nSYSLOG_IDENTIFIER=tolvarine\n\n"
        "MESSAGE=[][Warning] Origin: a\\x0d\\x0a[forged] line\\x1b\nPRIORITY=4\nSYSLOG_IDENTIFIER=tolvarine\n\n"
        "MESSAGE=Component result: one\\n" CONTINUATION_PREFIX "two\\x07\\n" CONTINUATION_PREFIX
        "<3>three\nPRIORITY=5\nSYSLOG_IDENTIFIER=tolvarine\n\n"
        "MESSAGE=[][Normal] Request: done\n" +
        request +
        "PRIORITY=6\nSYSLOG_IDENTIFIER=tolvarine\nTOLVARINE_FUNCTION=TolvarineEcho\n"
        "TOLVARINE_ORIGIN=https://a.example\\x0a2\nTOLVARINE_RESULT=0\nTOLVARINE_SESSION=S1_SID\n\n"
        "MESSAGE=library says\\n" CONTINUATION_PREFIX "more\nPRIORITY=4\nSYSLOG_IDENTIFIER=tolvarine\n\n"
        "MESSAGE======\nPRIORITY=5\nSYSLOG_IDENTIFIER=tolvarine\n\n"
        "MESSAGE=[][Error] Shown: error\nPRIORITY=3\nSYSLOG_IDENTIFIER=tolvarine\n\n";
    EXPECT_EQ(expected, utiltest::readFileText(received));
}

TEST(ConsoleMode, EventIdsAreFixedAndDistinct)
{
    // The size of the set can equal the last event's number only if the events are numbered from 1
    // without gaps and no id appears twice. An event added after CONSOLE_EVENT_REQUEST needs a new
    // upper end for this loop.
    std::set<std::string> ids;
    for (int event = CONSOLE_EVENT_START; event <= CONSOLE_EVENT_REQUEST; event++) {
        const char *id = consoleEventId(static_cast<ConsoleEvent>(event));
        ASSERT_NE(nullptr, id);
        // The journal's message ids are 128 bits, written as 32 hex digits without dashes.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        ids.insert(id);
    }
    EXPECT_EQ(static_cast<size_t>(CONSOLE_EVENT_REQUEST), ids.size());
    EXPECT_EQ(nullptr, consoleEventId(CONSOLE_EVENT_NONE));
    EXPECT_STREQ("b63ed246706c4974aaa17fdf391a061b", consoleEventId(CONSOLE_EVENT_REQUEST))
        << "journal queries name it";
}

// A thread's held lines wait for the end of its outermost hold, then come
// out whole and in order; the lines of other threads do not wait.
TEST(HeldLines, ComeOutInOrderOnceTheOutermostHoldEnds)
{
    // Holds are counted: two are taken and one is given back here, so the lines are still waiting
    // when this capture ends.
    std::string held = captureStdout([] {
        holdLines();
        printfColorLine("First: ", "one");
        holdLines();
        printfColorWarningLine("Second: ", 2);
        std::thread([] { printfColorLine("Other: ", "thread"); }).join();
        releaseHeldLines();
    });
    EXPECT_EQ(std::string::npos, held.find("First: ")) << held;
    EXPECT_EQ(std::string::npos, held.find("Second: ")) << "an inner hold's end keeps the lines";
    EXPECT_NE(std::string::npos, held.find("Other: ")) << "another thread is not held";

    // The held lines go to whatever standard output is at the time of the release, hence into this
    // second capture. A further release with no hold open must do nothing.
    std::string released = captureStdout([] { releaseHeldLines(); });
    size_t first = released.find("[][Normal] First: " ESC "[0m" ESC "[32mone" ESC "[0m\n");
    size_t second = released.find("[][Warning] Second: " ESC "[0m" ESC "[33m2" ESC "[0m\n");
    EXPECT_NE(std::string::npos, first) << released;
    EXPECT_NE(std::string::npos, second) << released;
    EXPECT_LT(first, second);
    EXPECT_EQ("", captureStdout([] { releaseHeldLines(); })) << "nothing is kept twice";
}

// A held event line reaches the journal with its id and the fields it was
// given, a held line without fields with none.
TEST(HeldLines, KeepAnEventsJournalFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the journal socket of the test's own needs root (a private mount namespace)";
    TempFolder folder;
    std::string received = folder.file("entries");
    ChildResult child = runInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 3;
        JournalSocket journal;
        if (!journal.error().empty())
            return 4;
        setConsoleMode(CONSOLE_JOURNAL);
        holdLines();
        // The origin is null, and the expected entry has no such field at all rather than an empty
        // one.
        const ConsoleFields fields = {"S1_SID", nullptr, "TolvarineEcho", "0"};
        printEventLine(CONSOLE_EVENT_REQUEST, CONSOLE_LEVEL_INFO, LINE_NORMAL, "Request: ", "done", &fields);
        printfColorLine("After: ", "x");
        // Nothing may have arrived while the hold is open; an entry here means that the line was
        // sent at once.
        if (!journal.receive().empty())
            return 5;
        releaseHeldLines();
        std::string text = entriesText(journal.receive());
        FILE *out = fopen(received.c_str(), "w");
        if (out == nullptr)
            return 6;
        fputs(text.c_str(), out);
        fclose(out);
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << child.output;
    // The id and the request's fields belong to the first entry alone. If they leaked into the
    // line held after it, the second entry would have more than its message, priority and
    // identifier.
    std::string expected = std::string("MESSAGE=[][Normal] Request: done\nMESSAGE_ID=") +
                           consoleEventId(CONSOLE_EVENT_REQUEST) +
                           "\nPRIORITY=6\nSYSLOG_IDENTIFIER=tolvarine\nTOLVARINE_FUNCTION=TolvarineEcho\n"
                           "TOLVARINE_RESULT=0\nTOLVARINE_SESSION=S1_SID\n\n"
                           "MESSAGE=[][Normal] After: x\nPRIORITY=5\nSYSLOG_IDENTIFIER=tolvarine\n\n";
    EXPECT_EQ(expected, utiltest::readFileText(received));
}
