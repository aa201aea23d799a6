// ToolConsole (unit "Tool"): the coloured status lines and the reporting
// conventions every unit prints by, the console modes, line batches, the
// switch to the file log, and time texts.
#pragma once

#include <string>

// ---------------------------------------------------------------------------
// Colour numbers of the status lines. Any other number selects plain text.
// ---------------------------------------------------------------------------
#define TOOL_COLOR_PLAIN 7
#define TOOL_COLOR_RED 12   // also 4
#define TOOL_COLOR_GREEN 10 // also 138 (adapter results)
#define TOOL_COLOR_ADAPTER 138
#define TOOL_COLOR_YELLOW 14
#define TOOL_COLOR_BOLD 15

// ---------------------------------------------------------------------------
// Shared reporting conventions
// ---------------------------------------------------------------------------

// printNullParameter: the warning line for a null argument: empty label, value
// "Parameter <name> is null at <unit> <line>". A null name or unit prints as "".
void printNullParameter(const char *name, const char *unit, int line);

// printMemoryFail: the two error lines of an allocation failure:
// "Memory allocate fail at file: " <unit>, then "Memory allocate fail at line: " <line>.
void printMemoryFail(const char *unit, int line);

// printErrorCode: the warning line for a failed system or engine call: empty
// label, value "Error code <code> = 0x<CODE in hex> at <line> line in <unit>".
void printErrorCode(int code, int line, const char *unit);

// ---------------------------------------------------------------------------
// Console status lines
//
// A line is: the time stamp in bold, the head "[<prefix>][<Tag>] <label>" in
// bold, the value in the kind's colour, a line feed. It is written to
// standard output whole, with one write, so lines of different threads never
// mix; the file logger receives head + value once per line (level 5).
// On the console, control characters other than tab and line feed in the
// label, the value or the prefix show as \xNN. Null texts print as "".
// ---------------------------------------------------------------------------

// Console modes: where standard output goes decides how lines look.
//   CONSOLE_COLOUR   as described above (the default).
//   CONSOLE_PLAIN    the same lines without any colour sequence.
//   CONSOLE_JOURNAL  standard output is the journal's stream: every line
//                    is sent as one structured entry through the native
//                    journal protocol (PRIORITY from its level, MESSAGE
//                    without time stamp, SYSLOG_IDENTIFIER=tolvarine, and
//                    an event's MESSAGE_ID and fields). A line that cannot
//                    be sent there (no journal socket) is written plain,
//                    starting with its sd-daemon priority "<N>" from its
//                    level (a raw piece without line break carries none).
//                    In both forms a multi-line value of an untagged line
//                    (an adapter's result) continues each of its lines
//                    with CONTINUATION_PREFIX, so no line of its text
//                    stands as a line of its own.
// The file log is the same in every mode, its multi-line values continued
// the same way; control characters other than tab and line feed show as
// \xNN in the file log and the journal as on the console.
enum ConsoleMode { CONSOLE_COLOUR, CONSOLE_PLAIN, CONSOLE_JOURNAL };

// What starts every further line of a multi-line text in the file log and
// the journal.
#define CONTINUATION_PREFIX "  | "

// consoleModeFor: the mode for an output descriptor.
//   journalStream  the value of JOURNAL_STREAM ("<device>:<inode>", as
//                  systemd sets it) or null; it selects CONSOLE_JOURNAL
//                  only when it names fd's own device and inode, so a
//                  variable inherited by a process whose output was
//                  redirected elsewhere is not taken at its word.
//   noColor        the value of NO_COLOR or null; non-empty gives
//                  CONSOLE_PLAIN (when the journal mode does not apply),
//                  whatever else asks for colours.
// Otherwise CONSOLE_COLOUR when fd is a terminal, CONSOLE_PLAIN for files
// and pipes. Prints nothing.
ConsoleMode consoleModeFor(const char *journalStream, const char *noColor, int fd);

// Who asked for colours: "--color=always" (CONSOLE_COLOR_ALWAYS), "never",
// or "auto", the default, which leaves it to the output.
enum ConsoleColorChoice { CONSOLE_COLOR_AUTO, CONSOLE_COLOR_ALWAYS, CONSOLE_COLOR_NEVER };

// consoleModeForChoice: consoleModeFor with the command line's choice and
// FORCE_COLOR (null, or its value: any value but "" and "0" asks for
// colours as "always" does). The journal mode and a non-empty NO_COLOR win
// over both; "never" gives CONSOLE_PLAIN. Prints nothing.
ConsoleMode consoleModeForChoice(const char *journalStream, const char *noColor, const char *forceColor,
                                 ConsoleColorChoice choice, int fd);

// ---------------------------------------------------------------------------
// Levels
//
// Every line has a level besides its kind. The kind (normal, warning,
// error) decides the tag and the colour; the level decides whether the
// line reaches standard output (or the journal) and its journal priority.
// The numbers are syslog's priorities. The file log receives every line
// whatever the console's level: it filters by its own "Log Level".
// A line that names no level of its own takes its thread's line level
// (setThreadLineLevel) and, when the thread has none, its kind's: an error
// line error, a warning line warning, everything else notice (start-up and
// shutdown). The allocation failure lines are always errors.
// ---------------------------------------------------------------------------
enum ConsoleLevel {
    CONSOLE_LEVEL_NONE = 0, // "no level of its own"
    CONSOLE_LEVEL_ERROR = 3,
    CONSOLE_LEVEL_WARNING = 4,
    CONSOLE_LEVEL_NOTICE = 5,
    CONSOLE_LEVEL_INFO = 6,
    CONSOLE_LEVEL_DEBUG = 7,
};

// consoleLevelFromName: the level named "error", "warning", "notice",
// "info" or "debug" (ASCII case ignored) into *level; false, *level
// untouched, for anything else or null.
bool consoleLevelFromName(const char *name, ConsoleLevel *level);

// consoleLevelName: the name of a level ("debug" for anything unknown).
const char *consoleLevelName(ConsoleLevel level);

// setConsoleLevel: lines of a level above level are no longer written to
// standard output or the journal (debug, the default, writes them all).
// Requires: called before any other thread prints (start-up).
void setConsoleLevel(ConsoleLevel level);
ConsoleLevel getConsoleLevel();

// setThreadLineLevel: the level of the calling thread's later lines that
// name none of their own (CONSOLE_LEVEL_NONE: by their kind again).
// Returns the thread's level before. The request handlers give their
// lines the debug level this way.
ConsoleLevel setThreadLineLevel(ConsoleLevel level);

// isLineWanted: whether a line of level would be written anywhere: to the
// console at its level, or to the file log. Lets a caller skip assembling
// lines nobody will read. CONSOLE_LEVEL_NONE asks for the thread's level
// (notice when it has none).
bool isLineWanted(ConsoleLevel level);

// Page text in lines: while the calling thread's page-text cut is on
// (setPageTextCut), the value of every tagged line it prints is cut to its
// first PAGE_TEXT_SHOWN bytes, followed by "... (<n> bytes)" with the
// whole length; a page's 10 MiB value then costs 300 bytes of console.
// The request handlers turn it on for a request's lines. Returns the
// setting before.
#define PAGE_TEXT_SHOWN 256
bool setPageTextCut(bool isCut);

// cutPageText: text as such a line shows it: itself when it has at most
// PAGE_TEXT_SHOWN bytes, else its first PAGE_TEXT_SHOWN bytes and
// "... (<n> bytes)". Null gives "".
std::string cutPageText(const char *text);

// The kinds of events that journal entries name with a MESSAGE_ID of
// their own, so that journalctl MESSAGE_ID=... finds every one of a kind.
enum ConsoleEvent {
    CONSOLE_EVENT_NONE,
    CONSOLE_EVENT_START,
    CONSOLE_EVENT_LISTENER_FAILED,
    CONSOLE_EVENT_PEER_REFUSED,
    CONSOLE_EVENT_ADAPTER_ENDED,
    CONSOLE_EVENT_ADAPTER_TIMEOUT,
    CONSOLE_EVENT_IDENTITY_RENEWED,
    CONSOLE_EVENT_REQUEST,
};

// consoleEventId: the MESSAGE_ID of an event kind, 32 hexadecimal digits
// (null for CONSOLE_EVENT_NONE). Fixed for good: journal queries name them.
const char *consoleEventId(ConsoleEvent event);

// The fields of a request that its journal entries carry as
// TOLVARINE_SESSION, TOLVARINE_ORIGIN, TOLVARINE_FUNCTION and
// TOLVARINE_RESULT; a null member is left out. Texts from pages are cut and
// escaped as the line's value is.
struct ConsoleFields {
    const char *session;
    const char *origin;
    const char *function;
    const char *result;
};

enum LineKind { LINE_NORMAL, LINE_WARNING, LINE_ERROR };

// printLevelLine: the tagged line of kind with label and value at level
// (CONSOLE_LEVEL_NONE: as the thread's lines).
void printLevelLine(ConsoleLevel level, LineKind kind, const char *label, const char *value);

// printEventLine: printLevelLine for an event: in the journal its entry
// carries the event's MESSAGE_ID and the fields (null: none). Its value is
// never cut: the caller cuts the page texts it holds (cutPageText).
void printEventLine(ConsoleEvent event, ConsoleLevel level, LineKind kind, const char *label,
                    const char *value, const ConsoleFields *fields);

// setConsoleMode: the mode of every later line. Requires: called before any
// other thread prints (start-up), as lines in progress keep their heads.
void setConsoleMode(ConsoleMode mode);

// Normal line (value green), with a text or a decimal integer value.
void printfColorLine(const char *label, const char *value);
void printfColorLine(const char *label, int value);

// Warning line (value yellow).
void printfColorWarningLine(const char *label, const char *value);
void printfColorWarningLine(const char *label, int value);

// Error line (value red).
void printfColorErrorLine(const char *label, const char *value);
void printfColorErrorLine(const char *label, int value);

// Locked line: untagged, the label is the whole head, the value in color;
// printed under the print lock. If the lock cannot be taken, the line is
// skipped and the printErrorCode warning shows the error (unit "Tool").
void printfColorLine(const char *label, int color, const char *value);

// printfColor: raw print: the colour's sequence and text, then the reset
// sequence; no time stamp, no line break. The file logger receives the text.
// A null text prints only the colour's sequence and logs nothing.
void printfColor(int color, const char *text);

// printfColorNewLine: printfColor followed by a plain line break, written in
// one piece (the banner and the separators). The file logger receives the
// text alone, once.
void printfColorNewLine(int color, const char *text);

// printLineBreak: a plain line break on the console; nothing is logged.
void printLineBreak();

// printPlain: text on the console as it is (no colour, time stamp or line
// break), with one write and the control-character escape; nothing is logged.
// For messages of libraries that the service passes through, which are
// warnings: in the journal mode one warning entry (or, without a journal
// socket, every line of text starts with "<4>"). Null prints nothing, and
// so does a console whose level is error.
void printPlain(const char *text);

// Line batches: one write for a request's lines instead of one per line.
// beginLineBatch: from now on the calling thread's console lines are
// gathered instead of written one by one; they stay whole and in order and
// are written together when the batch fills, on flushLineBatch and on
// endLineBatch. Other threads' lines may come between two batches, as they
// may come between two lines. The file log still receives every line at
// once. Whoever writes to standard output by any other way (stdio, a
// library, an adapter) flushes the batch first.
void beginLineBatch();
// flushLineBatch: writes the calling thread's gathered lines now; the batch
// stays open. Without an open batch it does nothing.
void flushLineBatch();
// endLineBatch: writes the gathered lines and closes the thread's batch.
void endLineBatch();

// Held lines: a thread that holds a lock other threads wait for (the
// session table, the value store, a host's, the spawner's) must not wait
// for the console or the file log meanwhile: a paused terminal or an unread
// pipe would stop every thread behind that lock. holdLines: from now on the
// calling thread's status lines (tagged and untagged, events among them)
// are kept, whole and in order, instead of written. releaseHeldLines: ends
// the hold and, when it was the outermost one, prints the kept lines as
// they were asked for (console, journal and file log alike). Call it once
// the lock is given back. Holds nest; a thread's line batch is not flushed
// while it holds lines. A line that cannot be kept (no memory) is printed
// at once.
void holdLines();
void releaseHeldLines();

// HeldLinesScope: a hold for the scope of the object. Declared before the
// lock's guard, it is destroyed after it: the lines go out once the lock is
// free.
class HeldLinesScope {
public:
    HeldLinesScope() { holdLines(); }
    ~HeldLinesScope() { releaseHeldLines(); }
    HeldLinesScope(const HeldLinesScope &) = delete;
    HeldLinesScope &operator=(const HeldLinesScope &) = delete;
};

// showErrorState: normal line with textTrue when flag, else error line with
// textFalse.
void showErrorState(const char *label, bool flag, const char *textTrue, const char *textFalse);

// showWarningState: normal line with textTrue when flag, else warning line
// with textFalse.
void showWarningState(const char *label, bool flag, const char *textTrue, const char *textFalse);

// showNormalState: normal line with textTrue when flag, else with textFalse.
void showNormalState(const char *label, bool flag, const char *textTrue, const char *textFalse);

// printfWarning: warning line with value when flag; nothing at all otherwise.
void printfWarning(const char *label, bool flag, const char *value);

// setLog: names the service in every later line and switches the file log on
// from the profile <copy folder>/<logName>.ini, the copy folder being the
// one CopyFolder_choose chose (/tmp/<logName> before a choice; the service
// chooses first, so its profile is /tmp/KTTolvarine/KTTolvarine.ini, or
// lies in its private folder when that one was refused); when no file is
// there, from ${XDG_CONFIG_HOME:-~/.config}/tolvarine/tolvarine.ini
// (userProfilePath), with the same section. Returns true at once,
// printing nothing, when the file log is already enabled. Prints
// "inputLogName: ", "Log search path: ", "Log search target: " and
// "Log state: " "Enable"/"Disable". The profile is read only when its folder
// and file belong to this user (or root for the file) and are not writable by
// group or others; otherwise one warning says why and the log stays disabled.
// A null argument prints the null-parameter warning. Returns whether the file
// log is enabled.
bool setLog(const char *logName, const char *prefixName);

// getLogProfileString: the value of key in the section logName of the log
// profile that setLog found private (the profile's other keys, such as
// "Adapter Timeout"), copied into out (size bytes, cut, always ended).
// Returns false when setLog found no private profile or the key is not in it.
bool getLogProfileString(const char *key, char *out, int size);

// setLogAt: setLog with another root folder in place of "/tmp/" (for tests):
// the profile is <root><logName>/<logName>.ini. root must end in "/".
bool setLogAt(const char *root, const char *logName, const char *prefixName);

// setLogIn: setLog with the profile <folder>/<logName>.ini.
bool setLogIn(const char *folder, const char *logName, const char *prefixName);

// getTime: the local time as "[YYYY-MM-DD hh:mm:ss]".
// getTime (format): the local time formatted with format, which receives the
// year (int) and then month, day, hour, minute and second as two-digit texts.
// Returns a new text of at most 63 characters ("Unknow time" if the local time
// is unavailable); the caller frees it. Null on allocation failure.
char *getTime();
char *getTime(const char *format);

// PaddingWith: a new text of exactly width characters: pad repeated, then
// text, right-aligned. A null text prints the null-parameter warning for
// "MainText" and returns null; a text longer than width or a zero pad gives
// null. The caller frees the result. Allocation failure: the two lines, null.
char *PaddingWith(const char *text, int width, char pad);

// PaddingWith (integer): the same on the decimal text of value.
char *PaddingWith(int value, int width, char pad);
