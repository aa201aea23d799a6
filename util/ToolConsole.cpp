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
#include <new>
#include <vector>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Entries carry the fields the service names, not the source position.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "util/BuildInfo.h"
#include "util/CopyFolder.h"
#include "util/UserFolders.h"
#include "util/IniProfile.h"
#include "util/KTLog.h"

static const char kUnit[] = "Tool";

static const int PREFIX_NAME_SIZE = 64;
// Where systemd-journald takes native entries (libsystemd's fixed path).
static const char JOURNAL_SOCKET_PATH[] = "/run/systemd/journal/socket";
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
// Whether the journal's socket took a connection when the journal mode was
// set: libsystemd drops entries silently when there is no journal, so the
// service asks once itself and otherwise writes "<N>" lines to its stream.
static bool isJournalReachable = false;
// Set by setConsoleLevel during start-up: lines above it stay off the
// console and the journal.
static ConsoleLevel consoleLevel = CONSOLE_LEVEL_DEBUG;

// What the calling thread's lines are: their level when they name none,
// and whether page text in them is cut (a request's lines).
struct ThreadLines {
    ConsoleLevel level = CONSOLE_LEVEL_NONE;
    bool isPageTextCut = false;
};
static thread_local ThreadLines threadLines;

// The members of ConsoleFields in their journal order, and the names of
// their journal fields.
static const int CONSOLE_FIELD_COUNT = 4;
static const char *const kFieldNames[CONSOLE_FIELD_COUNT] = {
    "TOLVARINE_SESSION=", "TOLVARINE_ORIGIN=", "TOLVARINE_FUNCTION=", "TOLVARINE_RESULT="};

// fieldTexts: the members of fields (null: none) into texts, in that order.
static void fieldTexts(const ConsoleFields *fields, const char *texts[CONSOLE_FIELD_COUNT])
{
    texts[0] = fields != nullptr ? fields->session : nullptr;
    texts[1] = fields != nullptr ? fields->origin : nullptr;
    texts[2] = fields != nullptr ? fields->function : nullptr;
    texts[3] = fields != nullptr ? fields->result : nullptr;
}

// A line kept by a hold (holdLines), printed as it was asked for once the
// hold ends.
struct HeldLine {
    const char *tag; // one of the TAG_ texts, or null
    std::string label;
    int color;
    std::string value;
    ConsoleLevel level;
    ConsoleEvent event;
    std::string fields[CONSOLE_FIELD_COUNT]; // as fieldTexts orders them
    bool isFieldSet[CONSOLE_FIELD_COUNT];
};
struct HeldLines {
    int depth = 0;
    std::vector<HeldLine> lines;
};
static thread_local HeldLines heldLines;
static std::atomic<bool> isLogEnable{false};
static pthread_mutex_t Print_Lock = PTHREAD_MUTEX_INITIALIZER;
// Orders whole lines on standard output; held only around the write itself.
//
// Taken shared by a write that the kernel keeps whole by itself (any write
// to a regular file, which holds the file's position lock across it, or to
// a terminal; one of at most PIPE_BUF bytes to a pipe), so the batches of
// busy threads go out side by side instead of queueing here; taken
// exclusively by a line written in pieces and by a write the kernel may
// split. Writers are preferred: a long line never waits for a stream of
// batches.
static pthread_rwlock_t outputLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// Whether standard output keeps a write of any size whole (a regular file
// or a terminal). Set with the console mode, at start-up.
static bool isWholeWriteKept = false;

static const char *orEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

// A text of a line with its length, measured once when the line is made
// and not again by each of the console, the file log and the journal.
// Null is "".
struct LineText {
    const char *text;
    size_t length;
    LineText(const char *from) : text(orEmpty(from)), length(strlen(text)) {}
    LineText(const std::string &from) : text(from.c_str()), length(from.size()) {}
    LineText(const char *from, size_t count) : text(from), length(count) {}
};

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

// Writes the gathered lines. Requires: the caller holds outputLock (shared
// will do when isBatchWriteShared()).
static void writeBatchLocked()
{
    LineBatch &batch = lineBatch;
    if (batch.length == 0)
        return;
    // A failed write of standard output has nowhere left to be reported.
    (void)writeFully(STDOUT_FILENO, batch.buffer, batch.length);
    batch.length = 0;
}

// Whether the batch's one write comes out whole without the lock held
// exclusively.
static bool isBatchWriteShared()
{
    return isWholeWriteKept || lineBatch.length <= PIPE_BUF;
}

static void flushBatch()
{
    if (lineBatch.length == 0)
        return;
    if (isBatchWriteShared())
        pthread_rwlock_rdlock(&outputLock);
    else
        pthread_rwlock_wrlock(&outputLock);
    writeBatchLocked();
    pthread_rwlock_unlock(&outputLock);
}

// LineOut: one console line on its way to standard output.
struct LineOut {
    char buffer[LINE_BUFFER_SIZE];
    size_t length = 0;
    bool locked = false;

    // Set: the line is gathered here instead of written (a journal entry).
    std::string *sink = nullptr;

    void flushPiece()
    {
        if (sink != nullptr) {
            sink->append(buffer, length);
            length = 0;
            return;
        }
        if (!locked) {
            pthread_rwlock_wrlock(&outputLock);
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
    // isContinued (for the file log and the journal, whose readers take
    // every line for one the service wrote): a line feed is followed by
    // CONTINUATION_PREFIX instead of escaped.
    void putText(LineText text, bool isLineFeedKept = true, bool isContinued = false)
    {
        const EscapeTable &needsEscape = isLineFeedKept ? kNeedsEscape : kNeedsEscapeInLine;
        const unsigned char *p = (const unsigned char *)text.text;
        size_t left = text.length;
        for (;;) {
            size_t length = plainLength(p, left, needsEscape);
            put((const char *)p, length);
            p += length;
            left -= length;
            if (left == 0)
                return;
            if (isContinued && *p == '\n') {
                putLiteral("\n" CONTINUATION_PREFIX);
                p++;
                left--;
                continue;
            }
            static const char hex[] = "0123456789abcdef";
            char escaped[4] = {'\\', 'x', hex[*p >> 4], hex[*p & 0x0f]};
            put(escaped, sizeof escaped);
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
        pthread_rwlock_unlock(&outputLock);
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

// The sd-daemon priority that starts a line for the journal's stream, from
// the line's level. Nothing outside the journal mode.
static void putPriority(LineOut &out, ConsoleLevel level)
{
    if (consoleMode != CONSOLE_JOURNAL)
        return;
    char priority[3] = {'<', (char)('0' + level), '>'};
    out.put(priority, sizeof priority);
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

// The level of a line: its own, else its thread's, else its kind's (an
// untagged line's kind is its value's colour).
static ConsoleLevel resolveLevel(ConsoleLevel level, const char *tag, int color = TOOL_COLOR_GREEN)
{
    if (level != CONSOLE_LEVEL_NONE)
        return level;
    if (threadLines.level != CONSOLE_LEVEL_NONE)
        return threadLines.level;
    if (tag == TAG_ERROR || (tag == nullptr && (color == 4 || color == 12)))
        return CONSOLE_LEVEL_ERROR;
    if (tag == TAG_WARNING || (tag == nullptr && color == 14))
        return CONSOLE_LEVEL_WARNING;
    return CONSOLE_LEVEL_NOTICE;
}

// Whether text holds a byte the file log or the journal shows otherwise
// (a control character other than tab).
static bool needsLogEscape(LineText text)
{
    return plainLength((const unsigned char *)text.text, text.length, kNeedsEscapeInLine) != text.length;
}

// The file-log record of a line: head, label and value; control characters
// other than tab as \xNN, and for an untagged line (multi-line by contract)
// each line feed followed by CONTINUATION_PREFIX. A tagged line's line feeds
// are escaped as on the console.
static void logLine(const char *tag, LineText label, LineText value)
{
    if (!ktlog_isWritten(KTLOG_LEVEL_DEBUG))
        return;
    if (!needsLogEscape(label) && !needsLogEscape(value)) {
        if (tag != nullptr)
            ktlog(KTLOG_LEVEL_DEBUG, 0, "[%s]%s %s%s", PrefixName, tag, label.text, value.text);
        else
            ktlog(KTLOG_LEVEL_DEBUG, 0, "%s%s", label.text, value.text);
        return;
    }
    bool isContinued = tag == nullptr;
    std::string record;
    LineOut out;
    out.sink = &record;
    out.putText(label, false, isContinued);
    out.putText(value, false, isContinued);
    out.flushPiece();
    if (tag != nullptr)
        ktlog(KTLOG_LEVEL_DEBUG, 0, "[%s]%s %s", PrefixName, tag, record.c_str());
    else
        ktlog(KTLOG_LEVEL_DEBUG, 0, "%s", record.c_str());
}

// ---------------------------------------------------------------------------
// The journal
// ---------------------------------------------------------------------------

// Each event's whole journal field, made by the compiler: an event line
// sends it as it is. consoleEventId gives the id after the field's name.
#define MESSAGE_ID_FIELD "MESSAGE_ID="
static const char *const kEventIdFields[] = {
    nullptr,
    MESSAGE_ID_FIELD "438872d163d64518827a9f927ccafa05", // start
    MESSAGE_ID_FIELD "656dc006c81c42518686a1d0cd9e1025", // listener failed
    MESSAGE_ID_FIELD "652ede45dfdd43ac9f313c7a48015647", // peer refused
    MESSAGE_ID_FIELD "c01477ba50ce41d0853a7289ce0ff05b", // adapter ended
    MESSAGE_ID_FIELD "586af0545eb94430ab0e47acf06e2340", // adapter timeout
    MESSAGE_ID_FIELD "87b09c1235304f78bcf2cce4126a29a7", // identity renewed
    MESSAGE_ID_FIELD "b63ed246706c4974aaa17fdf391a061b", // request
};

// A journal field "NAME=" + text, cut and escaped as a page text in a line.
static std::string journalField(const char *name, const char *text)
{
    std::string cut = cutPageText(text);
    std::string field(name);
    LineOut out;
    out.sink = &field;
    out.putText(cut, false);
    out.flushPiece();
    return field;
}

// sendJournalEntry: one entry with the line's message (which the caller made
// safe) at level, with the event's id and fields. Returns false when the
// journal could not take it.
static bool sendJournalEntry(ConsoleLevel level, const std::string &message, ConsoleEvent event,
                             const ConsoleFields *fields)
{
    char priority[] = "PRIORITY=0";
    priority[sizeof priority - 2] = (char)('0' + level);
    static const char identifier[] = "SYSLOG_IDENTIFIER=tolvarine";
    const char *texts[CONSOLE_FIELD_COUNT];
    std::string extra[CONSOLE_FIELD_COUNT];
    struct iovec parts[4 + CONSOLE_FIELD_COUNT];
    int count = 0;

    parts[count++] = {priority, sizeof priority - 1};
    parts[count++] = {(void *)identifier, sizeof identifier - 1};
    parts[count++] = {(void *)message.data(), message.size()};
    if (event != CONSOLE_EVENT_NONE)
        parts[count++] = {(void *)kEventIdFields[event], strlen(kEventIdFields[event])};
    fieldTexts(fields, texts);
    for (int i = 0; i < CONSOLE_FIELD_COUNT; i++) {
        if (texts[i] == nullptr)
            continue;
        extra[i] = journalField(kFieldNames[i], texts[i]);
        parts[count++] = {(void *)extra[i].data(), extra[i].size()};
    }
    return sd_journal_sendv(parts, count) >= 0;
}

// The start of a journal entry's message: the line's head without its time
// stamp (the journal keeps its own).
static void putJournalHead(LineOut &out, const char *tag)
{
    if (tag == nullptr)
        return;
    out.putLiteral("[");
    out.putText(PrefixName);
    out.putLiteral("]");
    out.put(tag);
    out.putLiteral(" ");
}

// The MESSAGE field of a line: head without time stamp, label and value;
// an untagged line's line feeds continued, a tagged one's escaped.
static std::string journalMessage(const char *tag, LineText label, LineText value)
{
    bool isContinued = tag == nullptr;
    std::string message("MESSAGE=");
    LineOut entry;
    entry.sink = &message;
    putJournalHead(entry, tag);
    entry.putText(label, false, isContinued);
    entry.putText(value, false, isContinued);
    entry.flushPiece();
    return message;
}

// Keeps a line of the calling thread's hold. False when it cannot be kept
// (no memory): the line is then printed at once rather than lost.
static bool keepHeldLine(const char *tag, const char *label, int color, const char *value, ConsoleLevel level,
                         ConsoleEvent event, const ConsoleFields *fields)
{
    try {
        HeldLine line{tag, label, color, value, level, event, {}, {}};
        const char *texts[CONSOLE_FIELD_COUNT];
        fieldTexts(fields, texts);
        for (int i = 0; i < CONSOLE_FIELD_COUNT; i++) {
            line.isFieldSet[i] = texts[i] != nullptr;
            if (texts[i] != nullptr)
                line.fields[i] = texts[i];
        }
        heldLines.lines.push_back(std::move(line));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// printLine: one line, time and head in bold, value in color. tag is null or
// one of TAG_NORMAL, TAG_WARNING and TAG_ERROR. With a tag the
// head is "[<prefix>]<tag> <label>" and CR and LF in label and value show as
// \x0d and \x0a; without one the label is the whole head and line feeds
// are kept (the adapter's multi-line result). level is the line's own
// (CONSOLE_LEVEL_NONE: none); an event line's value is never cut.
static void printLine(const char *tag, const char *label, int color, const char *value,
                      ConsoleLevel level = CONSOLE_LEVEL_NONE, ConsoleEvent event = CONSOLE_EVENT_NONE,
                      const ConsoleFields *fields = nullptr)
{
    label = orEmpty(label);
    value = orEmpty(value);
    level = resolveLevel(level, tag, color);
    bool isShown = level <= consoleLevel;
    if (!isShown && !ktlog_isWritten(KTLOG_LEVEL_DEBUG))
        return;
    if (heldLines.depth > 0 && keepHeldLine(tag, label, color, value, level, event, fields))
        return;

    LineText labelText(label);
    LineText valueText(value);
    std::string cutLabel;
    std::string cutValue;
    if (threadLines.isPageTextCut && tag != nullptr && event == CONSOLE_EVENT_NONE) {
        if (labelText.length > PAGE_TEXT_SHOWN) {
            cutLabel = cutPageText(label);
            labelText = cutLabel;
        }
        if (valueText.length > PAGE_TEXT_SHOWN) {
            cutValue = cutPageText(value);
            valueText = cutValue;
        }
    }
    // Logged before the console write, as it always was: a line that the
    // console write blocks on still reaches the file.
    logLine(tag, labelText, valueText);
    if (!isShown)
        return;
    if (consoleMode == CONSOLE_JOURNAL && isJournalReachable &&
        sendJournalEntry(level, journalMessage(tag, labelText, valueText), event, fields))
        return;

    // The console line; in the journal's stream, when the journal did not
    // take the entry, the same line starting with its "<N>" priority, an
    // untagged line's line feeds continued instead of kept. Colours and
    // priorities appear only in their own modes.
    bool isUntagged = tag == nullptr;
    bool isJournalStream = consoleMode == CONSOLE_JOURNAL;
    bool isLineFeedKept = isUntagged && !isJournalStream;
    bool isContinued = isUntagged && isJournalStream;
    const LineHead &head = currentLineHead(tag);
    LineOut out;
    putPriority(out, level);
    out.put(head.text, head.length);
    out.putText(labelText, isLineFeedKept, isContinued);
    putReset(out);
    putColor(out, color);
    out.putText(valueText, isLineFeedKept, isContinued);
    putReset(out);
    out.putLiteral("\n");
    out.finish();
}

static void printIntLine(const char *tag, const char *label, int color, int value,
                         ConsoleLevel level = CONSOLE_LEVEL_NONE)
{
    char text[16];
    std::to_chars_result end = std::to_chars(text, text + sizeof text - 1, value);
    *end.ptr = '\0';
    printLine(tag, label, color, text, level);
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
    return fd >= 0 && isatty(fd) ? CONSOLE_COLOUR : CONSOLE_PLAIN;
}

ConsoleMode consoleModeForChoice(const char *journalStream, const char *noColor, const char *forceColor,
                                 ConsoleColorChoice choice, int fd)
{
    ConsoleMode mode = consoleModeFor(journalStream, noColor, fd);
    bool isNoColor = noColor != nullptr && noColor[0] != '\0';
    bool isForced = forceColor != nullptr && forceColor[0] != '\0' && strcmp(forceColor, "0") != 0;

    if (mode == CONSOLE_JOURNAL || isNoColor)
        return mode;
    if (choice == CONSOLE_COLOR_NEVER)
        return CONSOLE_PLAIN;
    if (choice == CONSOLE_COLOR_ALWAYS || isForced)
        return CONSOLE_COLOUR;
    return mode;
}

// Whether a datagram socket connects to the journal's socket.
static bool canReachJournal()
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ArrayCopy(address.sun_path, sizeof address.sun_path, JOURNAL_SOCKET_PATH);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool isConnected = connect(fd, (const struct sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return isConnected;
}

void setConsoleMode(ConsoleMode mode)
{
    struct stat output;
    isWholeWriteKept =
        fstat(STDOUT_FILENO, &output) == 0 && (S_ISREG(output.st_mode) || isatty(STDOUT_FILENO));
    consoleMode = mode;
    isJournalReachable = mode == CONSOLE_JOURNAL && canReachJournal();
    prefixGeneration.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------

static const char *const kLevelNames[] = {"error", "warning", "notice", "info", "debug"};

bool consoleLevelFromName(const char *name, ConsoleLevel *level)
{
    if (name == nullptr || level == nullptr)
        return false;
    for (int i = 0; i < 5; i++) {
        if (strcasecmp(name, kLevelNames[i]) == 0) {
            *level = (ConsoleLevel)(CONSOLE_LEVEL_ERROR + i);
            return true;
        }
    }
    return false;
}

const char *consoleLevelName(ConsoleLevel level)
{
    if (level < CONSOLE_LEVEL_ERROR || level > CONSOLE_LEVEL_DEBUG)
        return "debug";
    return kLevelNames[level - CONSOLE_LEVEL_ERROR];
}

void setConsoleLevel(ConsoleLevel level)
{
    if (level >= CONSOLE_LEVEL_ERROR && level <= CONSOLE_LEVEL_DEBUG)
        consoleLevel = level;
}

ConsoleLevel getConsoleLevel()
{
    return consoleLevel;
}

ConsoleLevel setThreadLineLevel(ConsoleLevel level)
{
    ConsoleLevel before = threadLines.level;
    threadLines.level = level;
    return before;
}

bool isLineWanted(ConsoleLevel level)
{
    return resolveLevel(level, TAG_NORMAL) <= consoleLevel || ktlog_isWritten(KTLOG_LEVEL_DEBUG);
}

bool setPageTextCut(bool isCut)
{
    bool before = threadLines.isPageTextCut;
    threadLines.isPageTextCut = isCut;
    return before;
}

std::string cutPageText(const char *text)
{
    text = orEmpty(text);
    size_t length = strlen(text);
    if (length <= PAGE_TEXT_SHOWN)
        return std::string(text, length);
    std::string cut(text, PAGE_TEXT_SHOWN);
    cut += "... (";
    cut += std::to_string(length);
    cut += " bytes)";
    return cut;
}

const char *consoleEventId(ConsoleEvent event)
{
    if (event <= CONSOLE_EVENT_NONE || event > CONSOLE_EVENT_REQUEST)
        return nullptr;
    return kEventIdFields[event] + sizeof MESSAGE_ID_FIELD - 1;
}

static const char *tagOf(LineKind kind)
{
    return kind == LINE_ERROR ? TAG_ERROR : kind == LINE_WARNING ? TAG_WARNING : TAG_NORMAL;
}

static int colorOf(LineKind kind)
{
    return kind == LINE_ERROR ? TOOL_COLOR_RED : kind == LINE_WARNING ? TOOL_COLOR_YELLOW : TOOL_COLOR_GREEN;
}

void printLevelLine(ConsoleLevel level, LineKind kind, const char *label, const char *value)
{
    printLine(tagOf(kind), label, colorOf(kind), value, level);
}

void printEventLine(ConsoleEvent event, ConsoleLevel level, LineKind kind, const char *label,
                    const char *value, const ConsoleFields *fields)
{
    printLine(tagOf(kind), label, colorOf(kind), value, level, event, fields);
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
    printLine(TAG_ERROR, "Memory allocate fail at file: ", TOOL_COLOR_RED, orEmpty(unit),
              CONSOLE_LEVEL_ERROR);
    printIntLine(TAG_ERROR, "Memory allocate fail at line: ", TOOL_COLOR_RED, line, CONSOLE_LEVEL_ERROR);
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
    ConsoleLevel level = resolveLevel(CONSOLE_LEVEL_NONE, nullptr);
    // Logged first, as a status line is: the file still has it when the
    // console write blocks.
    if (text != nullptr)
        logLine(nullptr, "", text);
    if (level > consoleLevel)
        return;
    if (consoleMode == CONSOLE_JOURNAL && isJournalReachable && text != nullptr) {
        // A piece without its line break is an entry of its own too: the
        // journal has no half lines.
        if (text[0] != '\0')
            (void)sendJournalEntry(level, journalMessage(nullptr, "", text), CONSOLE_EVENT_NONE, nullptr);
        return;
    }
    LineOut out;
    // Only a whole line can start with a priority; a piece leaves it to
    // the journal's default, which is the normal one.
    if (lineBreak)
        putPriority(out, level);
    putColor(out, color);
    if (text != nullptr) {
        out.putText(text);
        putReset(out);
    }
    if (lineBreak)
        out.put("\n", 1);
    out.finish();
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
    if (resolveLevel(CONSOLE_LEVEL_NONE, nullptr) > consoleLevel || consoleMode == CONSOLE_JOURNAL)
        return;
    LineOut out;
    out.put("\n", 1);
    out.finish();
}

void printPlain(const char *text)
{
    // A library's message is a warning: below an error-only console it is
    // not written.
    if (text == nullptr || CONSOLE_LEVEL_WARNING > consoleLevel)
        return;
    LineOut out;
    if (consoleMode != CONSOLE_JOURNAL) {
        out.putText(text);
        out.finish();
        return;
    }
    // A library speaks when something went wrong: what it says is a warning
    // for the journal, one entry a message.
    std::string message(text);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    if (message.empty())
        return;
    if (isJournalReachable && sendJournalEntry(CONSOLE_LEVEL_WARNING, journalMessage(nullptr, "", message),
                                               CONSOLE_EVENT_NONE, nullptr))
        return;
    for (const char *line = text; *line != '\0';) {
        const char *end = strchr(line, '\n');
        size_t length = end != nullptr ? (size_t)(end - line) + 1 : strlen(line);
        putPriority(out, CONSOLE_LEVEL_WARNING);
        out.putText(LineText(line, length));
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
    // Under a hold the thread holds a lock: the batch waits for its end.
    if (heldLines.depth == 0)
        flushBatch();
}

void holdLines()
{
    heldLines.depth++;
}

void releaseHeldLines()
{
    if (heldLines.depth == 0 || --heldLines.depth > 0 || heldLines.lines.empty())
        return;
    std::vector<HeldLine> lines;
    lines.swap(heldLines.lines);
    for (const HeldLine &line : lines) {
        const char *texts[CONSOLE_FIELD_COUNT];
        for (int i = 0; i < CONSOLE_FIELD_COUNT; i++)
            texts[i] = line.isFieldSet[i] ? line.fields[i].c_str() : nullptr;
        // Fields all null are no fields, as a null ConsoleFields is.
        ConsoleFields fields = {texts[0], texts[1], texts[2], texts[3]};
        printLine(line.tag, line.label.c_str(), line.color, line.value.c_str(), line.level, line.event,
                  &fields);
    }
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

// setLogFrom: setLogIn with the profile <folder>/<fileName> (null:
// <logName>.ini).
static bool setLogFrom(const char *folderPath, const char *fileName, const char *logName,
                       const char *prefixName)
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

    if (fileName != nullptr)
        snprintf(target, sizeof target, "%s", fileName);
    else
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

bool setLogIn(const char *folderPath, const char *logName, const char *prefixName)
{
    return setLogFrom(folderPath, nullptr, logName, prefixName);
}

// The profile lives in the copy folder once start-up has chosen it; when
// that folder holds none, in the user's configuration folder, where users
// look for it.
bool setLog(const char *logName, const char *prefixName)
{
    char folder[SEARCH_SIZE] = {0};
    char copyProfile[SEARCH_SIZE] = {0};
    char userProfile[SEARCH_SIZE] = {0};
    struct stat info;

    const char *copyFolder = CopyFolder_path();
    if (copyFolder != nullptr)
        StringAppend(folder, sizeof folder, copyFolder);
    else
        snprintf(folder, sizeof folder, "/tmp/%s", orEmpty(logName));
    snprintf(copyProfile, sizeof copyProfile, "%s/%s.ini", folder, orEmpty(logName));
    if (logName != nullptr && lstat(copyProfile, &info) != 0 && errno == ENOENT &&
        userProfilePath(userProfile, sizeof userProfile)) {
        char *slash = strrchr(userProfile, '/');
        *slash = '\0';
        return setLogFrom(userProfile, slash + 1, logName, prefixName);
    }
    return setLogIn(folder, logName, prefixName);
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
