// The console half of Tool: status lines, raw prints, setLog and time texts.
#include "util/Tool.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/BuildInfo.h"
#include "util/CopyFolder.h"
#include "util/IniProfile.h"
#include "util/KTLog.h"

static const char kUnit[] = "Tool";

static const int PREFIX_NAME_SIZE = 64;
static const int SEARCH_SIZE = 512;
static const int TIME_TEXT_SIZE = 64;
// A status line is assembled here; a longer one is written in pieces, still
// under the output lock, so it never mixes with other lines.
static const size_t LINE_BUFFER_SIZE = 4096;

#define ESC "\x1b"
static const char RESET_SEQUENCE[] = ESC "[0m";

static const char TAG_NORMAL[] = "[Normal]";
static const char TAG_WARNING[] = "[Warning]";
static const char TAG_ERROR[] = "[Error]";

// Written by setLog during start-up, before any other thread prints.
static char PrefixName[PREFIX_NAME_SIZE];
// Set by setConsoleMode during start-up, before any other thread prints.
static ConsoleMode consoleMode = CONSOLE_COLOUR;
static std::atomic<bool> isLogEnable{false};
static pthread_mutex_t Print_Lock = PTHREAD_MUTEX_INITIALIZER;
// Orders whole lines on standard output; held only around the write itself.
static pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;

static const char *orEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

// Bytes that stop the plain copy of a text: its terminator and the control
// characters that are shown escaped. Tagged lines carry page input, so a
// line feed or carriage return inside them is escaped too (a page could
// otherwise start a line of its own making); the adapter's multi-line
// result and the raw prints keep their line feeds.
struct EscapeTable {
    bool entries[256];
    constexpr EscapeTable(bool isLineFeedKept) : entries()
    {
        for (int c = 0; c < 0x20; c++)
            entries[c] = c != '\t' && (c != '\n' || !isLineFeedKept);
        entries[0x7f] = true;
    }
    constexpr bool operator[](unsigned char c) const { return entries[c]; }
};
static constexpr EscapeTable kNeedsEscape(true);
static constexpr EscapeTable kNeedsEscapeInLine(false);

// Whether any of the eight bytes in word is a control character (below
// 0x20, tab and line feed included) or DEL: the bytes that may need \xNN.
static inline bool hasControlByte(uint64_t word)
{
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t highBits = 0x8080808080808080ULL;
    uint64_t del = word ^ (ones * 0x7f);
    return (((word - ones * 0x20) & ~word) | ((del - ones) & ~del)) & highBits;
}

// The number of the first length bytes of text that can be copied as they
// are: eight at a time while a word holds no control byte, then byte by
// byte up to the first byte to be escaped.
static size_t plainLength(const unsigned char *text, size_t length, const EscapeTable &needsEscape)
{
    size_t plain = 0;
    uint64_t word = 0;

    while (length - plain >= sizeof word) {
        memcpy(&word, text + plain, sizeof word);
        if (hasControlByte(word))
            break;
        plain += sizeof word;
    }
    while (plain < length && !needsEscape[text[plain]])
        plain++;
    return plain;
}

// The lines a thread gathers while its batch is open (beginLineBatch). Only
// the owning thread touches it.
static const size_t LINE_BATCH_SIZE = 16384;
struct LineBatch {
    bool isOpen = false;
    size_t length = 0;
    char buffer[LINE_BATCH_SIZE];
};
static thread_local LineBatch lineBatch;

// Writes the gathered lines. Requires: the caller holds outputLock.
static void writeBatchLocked()
{
    LineBatch &batch = lineBatch;
    if (batch.length == 0)
        return;
    // A failed write of standard output has nowhere left to be reported.
    (void)writeFully(STDOUT_FILENO, batch.buffer, batch.length);
    batch.length = 0;
}

static void flushBatch()
{
    if (lineBatch.length == 0)
        return;
    pthread_mutex_lock(&outputLock);
    writeBatchLocked();
    pthread_mutex_unlock(&outputLock);
}

// LineOut: one console line on its way to standard output.
struct LineOut {
    char buffer[LINE_BUFFER_SIZE];
    size_t length = 0;
    bool locked = false;
    bool hasLineBreak = false; // putText escaped a CR or LF

    void flushPiece()
    {
        if (!locked) {
            pthread_mutex_lock(&outputLock);
            locked = true;
            // Lines gathered before this one go first.
            writeBatchLocked();
        }
        (void)writeFully(STDOUT_FILENO, buffer, length);
        length = 0;
    }

    // Most pieces fit: one copy, which the compiler does inline for the
    // pieces of constant length.
    void put(const char *data, size_t count)
    {
        if (count <= sizeof buffer - length) {
            memcpy(buffer + length, data, count);
            length += count;
            return;
        }
        putPieces(data, count);
    }

    void putPieces(const char *data, size_t count)
    {
        while (count > 0) {
            if (length == sizeof buffer)
                flushPiece();
            size_t room = sizeof buffer - length;
            size_t take = count < room ? count : room;
            memcpy(buffer + length, data, take);
            length += take;
            data += take;
            count -= take;
        }
    }

    void put(const char *text) { put(text, strlen(text)); }

    template <size_t N>
    void putLiteral(const char (&text)[N])
    {
        put(text, N - 1);
    }

    // Text from callers may come from pages: control characters other than
    // tab would reach the operator's terminal as commands, so they are shown
    // as \xNN; line feeds too unless isLineFeedKept.
    void putText(const char *text, bool isLineFeedKept = true)
    {
        if (text == nullptr)
            return;
        const EscapeTable &needsEscape = isLineFeedKept ? kNeedsEscape : kNeedsEscapeInLine;
        const unsigned char *p = (const unsigned char *)text;
        size_t left = strlen(text);
        for (;;) {
            size_t length = plainLength(p, left, needsEscape);
            put((const char *)p, length);
            p += length;
            left -= length;
            if (left == 0)
                return;
            static const char hex[] = "0123456789abcdef";
            char escaped[4] = {'\\', 'x', hex[*p >> 4], hex[*p & 0x0f]};
            put(escaped, sizeof escaped);
            hasLineBreak = hasLineBreak || *p == '\n' || *p == '\r';
            p++;
            left--;
        }
    }

    // With the thread's batch open, a line that was assembled whole joins
    // the batch (written when it fills, is flushed or closes); otherwise it
    // is written now.
    bool joinBatch()
    {
        LineBatch &batch = lineBatch;
        if (!batch.isOpen || locked)
            return false;
        if (length > sizeof batch.buffer - batch.length)
            flushBatch();
        if (length > sizeof batch.buffer - batch.length)
            return false;
        memcpy(batch.buffer + batch.length, buffer, length);
        batch.length += length;
        length = 0;
        return true;
    }

    void finish()
    {
        if (joinBatch())
            return;
        if (length > 0 || !locked)
            flushPiece();
        pthread_mutex_unlock(&outputLock);
        locked = false;
    }
};

// The console colour of a status value; an unknown colour resets.
static void putColor(LineOut &out, int color)
{
    if (consoleMode != CONSOLE_COLOUR)
        return;
    switch (color) {
    case 4:
    case 12:
        out.putLiteral(ESC "[31m");
        return;
    case 10:
    case 138:
        out.putLiteral(ESC "[32m");
        return;
    case 14:
        out.putLiteral(ESC "[33m");
        return;
    case 15:
        out.putLiteral(ESC "[1m");
        return;
    default:
        out.putLiteral(RESET_SEQUENCE);
        return;
    }
}

static void putReset(LineOut &out)
{
    if (consoleMode == CONSOLE_COLOUR)
        out.putLiteral(RESET_SEQUENCE);
}

// The sd-daemon priority that starts a line for the journal: an error's
// "<3>", a warning's "<4>", "<6>" for the rest. Untagged lines take it from
// their value's colour. Nothing outside the journal mode.
static void putPriority(LineOut &out, const char *tag, int color)
{
    if (consoleMode != CONSOLE_JOURNAL)
        return;
    if (tag == TAG_ERROR || (tag == nullptr && (color == 4 || color == 12)))
        out.putLiteral("<3>");
    else if (tag == TAG_WARNING || (tag == nullptr && color == 14))
        out.putLiteral("<4>");
    else
        out.putLiteral("<6>");
}

// Bumped whenever PrefixName or the console mode changes, so that no thread
// keeps an old head.
static std::atomic<unsigned> prefixGeneration{0};

// The start of every line in the current second, made once per second and
// thread: bold time stamp, reset, bold (without colours: the time stamp
// alone), then for tagged lines
// "[<prefix>]<tag> ". heads[0] is the untagged start; the others carry the
// tags of kHeadTags.
static const char *const kHeadTags[] = {nullptr, TAG_NORMAL, TAG_WARNING, TAG_ERROR};
static const size_t LINE_HEAD_COUNT = sizeof kHeadTags / sizeof kHeadTags[0];
static const size_t LINE_HEAD_SIZE = 32 + TIME_TEXT_SIZE + 4 * PREFIX_NAME_SIZE;
struct LineHead {
    size_t length = 0;
    char text[LINE_HEAD_SIZE];
};
struct LineHeadCache {
    time_t second = (time_t)-1;
    unsigned generation = 0;
    LineHead heads[LINE_HEAD_COUNT];
};
static thread_local LineHeadCache lineHeadCache;

static void formatTimeStamp(time_t now, LineOut &out)
{
    struct tm local;
    char text[TIME_TEXT_SIZE];
    int written;

    if (localtime_r(&now, &local) == nullptr)
        written = snprintf(text, sizeof text, "Unknow time");
    else
        written = snprintf(text, sizeof text, "[%d-%02d-%02d %02d:%02d:%02d]", local.tm_year + 1900,
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (written > 0 && (size_t)written < sizeof text)
        out.put(text, (size_t)written);
}

// The head for tag, which is null or one of the three tags.
static const LineHead &currentLineHead(const char *tag)
{
    time_t now = time(nullptr);
    unsigned generation = prefixGeneration.load(std::memory_order_acquire);
    LineHeadCache &cache = lineHeadCache;

    if (cache.second != now || cache.generation != generation) {
        LineOut head;
        putColor(head, TOOL_COLOR_BOLD);
        formatTimeStamp(now, head);
        putReset(head);
        putColor(head, TOOL_COLOR_BOLD);
        memcpy(cache.heads[0].text, head.buffer, head.length);
        cache.heads[0].length = head.length;
        head.putLiteral("[");
        head.putText(PrefixName);
        head.putLiteral("]");
        size_t prefixed = head.length;
        for (size_t i = 1; i < LINE_HEAD_COUNT; i++) {
            head.length = prefixed;
            head.put(kHeadTags[i]);
            head.putLiteral(" ");
            memcpy(cache.heads[i].text, head.buffer, head.length);
            cache.heads[i].length = head.length;
        }
        cache.second = now;
        cache.generation = generation;
    }
    size_t index = 0;
    while (index + 1 < LINE_HEAD_COUNT && kHeadTags[index] != tag)
        index++;
    return cache.heads[index];
}

// A new copy of text with each CR and LF written as \x0d and \x0a, for the
// file log; null when no block can be had (the line is then not logged:
// reporting the failure would print another line).
static char *newTextWithoutLineBreaks(const char *text)
{
    size_t length = strlen(text);
    size_t breaks = 0;
    for (size_t i = 0; i < length; i++)
        breaks += text[i] == '\n' || text[i] == '\r';
    char *copy = (char *)malloc(length + 3 * breaks + 1);
    if (copy == nullptr)
        return nullptr;
    char *out = copy;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n' || text[i] == '\r') {
            memcpy(out, text[i] == '\n' ? "\\x0a" : "\\x0d", 4);
            out += 4;
        } else {
            *out++ = text[i];
        }
    }
    *out = '\0';
    return copy;
}

// The file-log line of a tagged status line, its CR and LF escaped as on
// the console.
static void logTaggedLine(const char *tag, const char *label, const char *value, bool hasLineBreak)
{
    if (!hasLineBreak) {
        ktlog(KTLOG_LEVEL_DEBUG, 0, "[%s]%s %s%s", PrefixName, tag, label, value);
        return;
    }
    if (!ktlog_isWritten(KTLOG_LEVEL_DEBUG))
        return;
    char *safeLabel = newTextWithoutLineBreaks(label);
    char *safeValue = newTextWithoutLineBreaks(value);
    if (safeLabel != nullptr && safeValue != nullptr)
        ktlog(KTLOG_LEVEL_DEBUG, 0, "[%s]%s %s%s", PrefixName, tag, safeLabel, safeValue);
    free(safeLabel);
    free(safeValue);
}

// printLine: one line, time and head in bold, value in color. tag is null or
// one of TAG_NORMAL, TAG_WARNING and TAG_ERROR. With a tag the
// head is "[<prefix>]<tag> <label>" and CR and LF in label and value show as
// \x0d and \x0a; without one the label is the whole head and line feeds
// are kept (the adapter's multi-line result).
static void printLine(const char *tag, const char *label, int color, const char *value)
{
    label = orEmpty(label);
    value = orEmpty(value);
    bool isLineFeedKept = tag == nullptr;

    const LineHead &head = currentLineHead(tag);
    LineOut out;
    putPriority(out, tag, color);
    out.put(head.text, head.length);
    out.putText(label, isLineFeedKept);
    putReset(out);
    putColor(out, color);
    out.putText(value, isLineFeedKept);
    putReset(out);
    out.putLiteral("\n");
    // Logged before the console write, as it always was: a line that the
    // console write blocks on still reaches the file.
    if (tag != nullptr)
        logTaggedLine(tag, label, value, out.hasLineBreak);
    else
        ktlog(KTLOG_LEVEL_DEBUG, 0, "%s%s", label, value);
    out.finish();
}

static void printIntLine(const char *tag, const char *label, int color, int value)
{
    char text[16];
    std::to_chars_result end = std::to_chars(text, text + sizeof text - 1, value);
    *end.ptr = '\0';
    printLine(tag, label, color, text);
}

// ---------------------------------------------------------------------------
// Console modes
// ---------------------------------------------------------------------------

ConsoleMode consoleModeFor(const char *journalStream, const char *noColor, int fd)
{
    struct stat info;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int consumed = 0;

    if (journalStream != nullptr && sscanf(journalStream, "%llu:%llu%n", &device, &inode, &consumed) == 2 &&
        journalStream[consumed] == '\0' && fstat(fd, &info) == 0 &&
        (unsigned long long)info.st_dev == device && (unsigned long long)info.st_ino == inode)
        return CONSOLE_JOURNAL;
    if (noColor != nullptr && noColor[0] != '\0')
        return CONSOLE_PLAIN;
    return CONSOLE_COLOUR;
}

void setConsoleMode(ConsoleMode mode)
{
    consoleMode = mode;
    prefixGeneration.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Shared reporting conventions
// ---------------------------------------------------------------------------

void printNullParameter(const char *name, const char *unit, int line)
{
    char text[256];
    snprintf(text, sizeof text, "Parameter %s is null at %s %d", orEmpty(name), orEmpty(unit), line);
    printLine(TAG_WARNING, "", TOOL_COLOR_YELLOW, text);
}

void printMemoryFail(const char *unit, int line)
{
    recordMemoryFailSite(unit, line);
    printLine(TAG_ERROR, "Memory allocate fail at file: ", TOOL_COLOR_RED, orEmpty(unit));
    printIntLine(TAG_ERROR, "Memory allocate fail at line: ", TOOL_COLOR_RED, line);
}

void printErrorCode(int code, int line, const char *unit)
{
    char text[256];
    snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code, (unsigned int)code, line,
             orEmpty(unit));
    printLine(TAG_WARNING, "", TOOL_COLOR_YELLOW, text);
}

// ---------------------------------------------------------------------------
// Status lines
// ---------------------------------------------------------------------------

void printfColorLine(const char *label, const char *value)
{
    printLine(TAG_NORMAL, label, TOOL_COLOR_GREEN, value);
}

void printfColorLine(const char *label, int value)
{
    printIntLine(TAG_NORMAL, label, TOOL_COLOR_GREEN, value);
}

void printfColorWarningLine(const char *label, const char *value)
{
    printLine(TAG_WARNING, label, TOOL_COLOR_YELLOW, value);
}

void printfColorWarningLine(const char *label, int value)
{
    printIntLine(TAG_WARNING, label, TOOL_COLOR_YELLOW, value);
}

void printfColorErrorLine(const char *label, const char *value)
{
    printLine(TAG_ERROR, label, TOOL_COLOR_RED, value);
}

void printfColorErrorLine(const char *label, int value)
{
    printIntLine(TAG_ERROR, label, TOOL_COLOR_RED, value);
}

void printfColorLine(const char *label, int color, const char *value)
{
    int error = pthread_mutex_lock(&Print_Lock);
    if (error != 0) {
        printErrorCode(error, __LINE__, kUnit);
        return;
    }
    printLine(nullptr, label, color, value);
    error = pthread_mutex_unlock(&Print_Lock);
    if (error != 0)
        printErrorCode(error, __LINE__, kUnit);
}

static void printRaw(int color, const char *text, bool lineBreak)
{
    LineOut out;
    // Only a whole line can start with a priority; a piece leaves it to
    // the journal's default, which is the normal one.
    if (lineBreak)
        putPriority(out, nullptr, TOOL_COLOR_GREEN);
    putColor(out, color);
    if (text != nullptr) {
        out.putText(text);
        putReset(out);
    }
    if (lineBreak)
        out.put("\n", 1);
    out.finish();
    if (text != nullptr)
        ktlog(KTLOG_LEVEL_DEBUG, 0, "%s", text);
}

void printfColor(int color, const char *text)
{
    printRaw(color, text, false);
}

void printfColorNewLine(int color, const char *text)
{
    printRaw(color, text, true);
}

void printLineBreak()
{
    LineOut out;
    out.put("\n", 1);
    out.finish();
}

void printPlain(const char *text)
{
    if (text == nullptr)
        return;
    LineOut out;
    if (consoleMode != CONSOLE_JOURNAL) {
        out.putText(text);
        out.finish();
        return;
    }
    // A library speaks when something went wrong: every line it starts is
    // a warning for the journal.
    for (const char *line = text; *line != '\0';) {
        const char *end = strchr(line, '\n');
        size_t length = end != nullptr ? (size_t)(end - line) + 1 : strlen(line);
        std::string piece(line, length);
        putPriority(out, TAG_WARNING, TOOL_COLOR_YELLOW);
        out.putText(piece.c_str());
        line += length;
    }
    out.finish();
}

void beginLineBatch()
{
    lineBatch.isOpen = true;
}

void flushLineBatch()
{
    flushBatch();
}

void endLineBatch()
{
    flushBatch();
    lineBatch.isOpen = false;
}

void showErrorState(const char *label, bool flag, const char *textTrue, const char *textFalse)
{
    if (flag)
        printfColorLine(label, textTrue);
    else
        printfColorErrorLine(label, textFalse);
}

void showWarningState(const char *label, bool flag, const char *textTrue, const char *textFalse)
{
    if (flag)
        printfColorLine(label, textTrue);
    else
        printfColorWarningLine(label, textFalse);
}

void showNormalState(const char *label, bool flag, const char *textTrue, const char *textFalse)
{
    printfColorLine(label, flag ? textTrue : textFalse);
}

void printfWarning(const char *label, bool flag, const char *value)
{
    if (flag)
        printfColorWarningLine(label, value);
}

// ---------------------------------------------------------------------------
// setLog
// ---------------------------------------------------------------------------

// isPrivateProfile: whether the log profile at path, in folder, may be read:
// the folder a real directory of this user, the file a regular file of this
// user or root, neither writable by group or others (openTrusted). A folder
// or file that does not exist is no profile at all and is not worth a
// warning; any other refusal prints one warning saying why.
// Because the folder is this user's alone, nobody else can swap the file
// between this check and the read that follows.
static bool isPrivateProfile(const char *folder, const char *path)
{
    char reason[SEARCH_SIZE + 64];
    const char *why = nullptr;
    const char *refused = folder;
    int fd = openTrusted(AT_FDCWD, folder, true, false, &why);

    if (fd >= 0) {
        close(fd);
        refused = path;
        fd = openTrusted(AT_FDCWD, path, false, true, &why);
    }
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (why == nullptr)
        return false;
    snprintf(reason, sizeof reason, "Ignored, %s %s", refused, why);
    printfColorWarningLine("Log profile: ", reason);
    return false;
}

// The profile the last setLog found private, and its section (the log
// name), for getLogProfileString. Written only by setLog, during start-up.
static char ProfilePath[SEARCH_SIZE];
static char ProfileSection[SEARCH_SIZE];

bool getLogProfileString(const char *key, char *out, int size)
{
    if (key == nullptr || out == nullptr || size <= 0 || ProfilePath[0] == '\0')
        return false;
    return GetIniProfileString(ProfileSection, key, out, size, ProfilePath) == 0;
}

bool setLogIn(const char *folderPath, const char *logName, const char *prefixName)
{
    char target[SEARCH_SIZE] = {0};
    char folder[SEARCH_SIZE] = {0};
    char path[SEARCH_SIZE] = {0};
    bool enabled = false;

    if (isLogEnable.load())
        return true;
    if (logName == nullptr) {
        printNullParameter("inputLogName", kUnit, __LINE__);
        goto report;
    }
    if (prefixName == nullptr) {
        printNullParameter("inputPrefixName", kUnit, __LINE__);
        goto report;
    }
    ArrayCopy(PrefixName, sizeof PrefixName, prefixName);
    prefixGeneration.fetch_add(1, std::memory_order_release);

    snprintf(target, sizeof target, "%s.ini", logName);
    StringAppend(folder, sizeof folder, orEmpty(folderPath));
    StringAppend(path, sizeof path, folder);
    StringAppend(path, sizeof path, "/");
    StringAppend(path, sizeof path, target);
    printfColorLine("inputLogName: ", logName);
    printfColorLine("Log search path: ", path);
    printfColorLine("Log search target: ", target);

    {
        // A profile that may not be read is treated like one that cannot be
        // opened: the logger takes its defaults.
        bool isReadable = isPrivateProfile(folder, path);
        ArrayCopy(ProfilePath, sizeof ProfilePath, isReadable ? path : "");
        ArrayCopy(ProfileSection, sizeof ProfileSection, logName);
        enabled = ktlog_init(logName, isReadable ? path : nullptr) == 0;
    }
    ktlog(KTLOG_LEVEL_DEBUG, 0, "%s %d %s Compile Time : %s %s", kUnit, __LINE__, "setLog",
          buildCompileDate(), buildCompileClock());

report:
    if (enabled)
        isLogEnable.store(true);
    showNormalState("Log state: ", isLogEnable.load(), "Enable", "Disable");
    return isLogEnable.load();
}

bool setLogAt(const char *root, const char *logName, const char *prefixName)
{
    char folder[SEARCH_SIZE] = {0};
    StringAppend(folder, sizeof folder, orEmpty(root));
    StringAppend(folder, sizeof folder, orEmpty(logName));
    return setLogIn(folder, logName, prefixName);
}

// The profile lives in the copy folder once start-up has chosen it.
bool setLog(const char *logName, const char *prefixName)
{
    const char *folder = CopyFolder_path();
    if (folder != nullptr)
        return setLogIn(folder, logName, prefixName);
    return setLogAt("/tmp/", logName, prefixName);
}

// ---------------------------------------------------------------------------
// Time texts
// ---------------------------------------------------------------------------

char *getTime()
{
    return getTime("[%d-%s-%s %s:%s:%s]");
}

char *getTime(const char *format)
{
    char text[TIME_TEXT_SIZE] = {0};
    char *month = nullptr;
    char *day = nullptr;
    char *hour = nullptr;
    char *minute = nullptr;
    char *second = nullptr;
    time_t now = time(nullptr);
    struct tm local;

    if (format == nullptr)
        format = "";
    if (localtime_r(&now, &local) == nullptr) {
        snprintf(text, sizeof text, "Unknow time");
        return newMem(text);
    }
    month = PaddingWith(local.tm_mon + 1, 2, '0');
    day = PaddingWith(local.tm_mday, 2, '0');
    hour = PaddingWith(local.tm_hour, 2, '0');
    minute = PaddingWith(local.tm_min, 2, '0');
    second = PaddingWith(local.tm_sec, 2, '0');
    snprintf(text, sizeof text, format, local.tm_year + 1900, orEmpty(month), orEmpty(day), orEmpty(hour),
             orEmpty(minute), orEmpty(second));
    free(month);
    free(day);
    free(hour);
    free(minute);
    free(second);
    return newMem(text);
}

char *PaddingWith(const char *text, int width, char pad)
{
    if (text == nullptr) {
        printNullParameter("MainText", kUnit, __LINE__);
        return nullptr;
    }
    size_t length = strlen(text);
    if (width < 0 || pad == '\0' || length > (size_t)width)
        return nullptr;
    char *result = (char *)newMemSize((unsigned long long)width + 1);
    if (result == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    size_t fill = (size_t)width - length;
    memset(result, pad, fill);
    memcpy(result + fill, text, length);
    return result;
}

char *PaddingWith(int value, int width, char pad)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    char *result = PaddingWith(text, width, pad);
    if (result == nullptr)
        printMemoryFail(kUnit, __LINE__);
    return result;
}
