// Tool: the ground floor every unit leans on: zero-filled heap blocks, text
// helpers, number reading, files, random bytes, and the coloured status lines.
#pragma once

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------
// Colour numbers of the status lines. Any other number selects plain text.
// ---------------------------------------------------------------------------
#define TOOL_COLOR_PLAIN 7
#define TOOL_COLOR_RED 12          // also 4
#define TOOL_COLOR_GREEN 10        // also 138 (adapter results)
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
// Memory
// ---------------------------------------------------------------------------

// newMemSize: a new zero-filled heap block of size bytes (calloc).
// Returns null, printing nothing, for a size of 0 or of 2^31 bytes or more.
// If calloc fails, prints the two allocation lines (unit "Tool") and returns
// null. The caller frees the block with free().
void *newMemSize(unsigned long long size);

// newMem: a new heap copy of a text.
//   text  may be null: returns null and prints nothing.
// Returns a calloc'ed block of strlen(text) + 1 bytes; the caller frees it
// with free(). An empty text gives a new empty text. If no block can be had,
// prints the two allocation lines and returns null.
char *newMem(const char *text);

// setNewMemFailAt: test seam. Makes the nth call of newMemSize from now on
// (1 = the next one) fail as if calloc had failed; 0 switches this off.
// Each failure is taken once; later calls succeed again. Allocations made
// through isNewMemFailDue count as calls too. In the allocation-fault build
// (TOLVARINE_ALLOC_FAULTS) the countdown starts at the number in the
// environment variable TOLVARINE_ALLOC_FAIL_AT when that is set, so a whole
// program can be run with its nth allocation failing.
void setNewMemFailAt(unsigned long long nth);

// isNewMemFailDue: the countdown of setNewMemFailAt for the allocations of
// units that cannot go through newMemSize (the file logger must not print):
// counts one allocation and returns true when it is the one that is to fail.
// False whenever the countdown is off. Prints nothing.
bool isNewMemFailDue();

// recordMemoryFailSite: in the allocation-fault build, appends the line
// "<unit>:<line>" to the file named by the environment variable
// TOLVARINE_ALLOC_SITES_FILE when that is set, so that a test run can tell
// which allocation-failure paths it took; printMemoryFail calls it. Does
// nothing in other builds. Prints nothing.
void recordMemoryFailSite(const char *unit, int line);

// ---------------------------------------------------------------------------
// Bounded copies into fixed buffers
// ---------------------------------------------------------------------------

// ArrayCopy: copies source into dest (size bytes): at most size - 1
// characters, always terminated; dest[size - 1] is always zero. A null
// source, a null dest or a size of 0 leaves dest untouched. Prints nothing.
void ArrayCopy(char *dest, uint32_t size, const char *source);

// ArrayCopyFree: ArrayCopy, then overwrites every character of the heap text
// source with zeros and frees it. A null source does nothing. The caller must
// not use source afterwards.
void ArrayCopyFree(char *dest, uint32_t size, char *source);

// StringAppend: appends text to the NUL-terminated text in buffer (capacity
// size bytes), copying only what fits; the result stays terminated within
// size bytes. A null buffer or text, or a size of 0, changes nothing. A
// buffer that holds no terminator within size bytes is terminated at
// size - 1 first.
void StringAppend(char *buffer, uint32_t size, const char *text);

// ---------------------------------------------------------------------------
// Texts and numbers
// ---------------------------------------------------------------------------

// checkNoValue: true when text is null or empty.
bool checkNoValue(const char *text);

// LastErrorCode: status of the latest charToLong of the calling thread:
// 0 success, 61003 not a valid integer, 61004 null text. Read it (or
// isCharToLongError) directly after your own conversion. One per thread,
// since requests of different sessions convert at the same time.
extern thread_local std::atomic<int32_t> LastErrorCode;

// charToLong: the base-10 value of text (leading blanks skipped, one sign,
// digits up to the first non-digit; the rest is ignored). Sets LastErrorCode
// on every call: 61004 and 0 for a null text; 61003 and 0 when no digit was
// read or the value is outside the signed 64-bit range.
int64_t charToLong(const char *text);

// charToLong (strict form): with strict true every character must be a digit,
// except that index 0 may be '-'; anything else gives 0 with 61003 before any
// conversion. "" and "-" pass that test and then fail the conversion (61003).
int64_t charToLong(const char *text, bool strict);

// isCharToLongError: true when LastErrorCode is 61003 or 61004.
bool isCharToLongError();

// startsWith: true when text begins with prefix (case-sensitive). A null
// prefix is true; a null text is false after the null-parameter warning for
// "inputMainString". An empty prefix matches every non-null text.
bool startsWith(const char *prefix, const char *text);

// endsWith: true when text ends with suffix (case-sensitive). A null suffix is
// true; a null text is false (no message).
bool endsWith(const char *suffix, const char *text);

// getRangeValue: a new text of the bytes text[start] up to, not including,
// text[end]. end == start gives a new empty text; end < start or a negative
// start gives null; a null text gives null after the null-parameter warning
// for "input". Requires: a range that lies within the text (the bytes are
// copied without looking for its terminator).
// The caller frees the result with free(); null on allocation failure.
char *getRangeValue(const char *text, int start, int end);

// UpToLow: a new copy of text with 'A'-'Z' lowered; other bytes unchanged.
// A null text gives null after the null-parameter warning for "input".
// The caller frees the result with free().
char *UpToLow(const char *text);

// ---------------------------------------------------------------------------
// Files, random bytes, identifiers, libraries
// ---------------------------------------------------------------------------

// isFileExist: true when stat on path succeeds (a directory counts). A null
// path gives false after the null-parameter warning for "inputFileName".
bool isFileExist(const char *path);

// readFile: the whole file as a new text, read with fgets in pieces of at most
// 511 characters (within a piece, bytes after a zero byte are lost).
// Null path: warning "inputPath is null", null. Null or empty mode: warning
// "inputMode is empty", null. File not opened: warning "Read file pointer is
// null", null. An empty file gives null silently. Allocation failure: the
// two allocation lines, file closed, null. The caller frees the result.
char *readFile(const char *path, const char *mode);

// getSecureRandom: fills count bytes of buffer from /dev/urandom.
// Returns false, buffer untouched, when the device cannot be opened; false
// as well when any byte could not be read (such bytes are left 0). A count of
// 0 or less reads nothing and returns true once the device is open. A null
// buffer with a positive count prints the null-parameter warning for
// "buffer" and returns false.
bool getSecureRandom(void *buffer, int count);

// setRandomSourcePath: test seam. Makes getSecureRandom read path instead of
// /dev/urandom; null restores /dev/urandom. path must stay valid while it is
// in use. Nothing in the service calls it.
void setRandomSourcePath(const char *path);

// genUUID: a new session identifier: 8 characters of [0-9A-Z] from random
// bytes, then "_SID" (12 characters). Without a random source the 8
// characters are all '0'. The caller frees it; null on allocation failure.
char *genUUID();

// getSubStringList: text split at every occurrence of delimiter, taken left
// to right without overlap; empty fields are kept, and a text ending in the
// delimiter gets one empty field last ("1,2," gives "1", "2", "").
// A null or empty text or delimiter gives an empty list. Returns a new array
// of new texts ended by a null entry; the caller frees every text, then the
// array. Null (after the allocation lines) when memory runs out.
char **getSubStringList(const char *text, const char *delimiter);

// freeSubStringList: frees every text of a list from getSubStringList and the
// list itself. A null list does nothing.
void freeSubStringList(char **list);

// writeFully: writes length bytes of data to fd, going on after short
// writes and EINTR. Returns false at the first other error (errno tells).
bool writeFully(int fd, const char *data, size_t length);

// Tolvarine_CopyFile: prints the normal lines "Copyfile source: " <source> and
// "Copyfile end: " <destination>, then copies the bytes with plain file
// operations. The destination is created with the source's permission bits
// (less the umask) or truncated; a destination that is a symbolic link is
// refused. Returns true when every byte was written and the file closed.
bool Tolvarine_CopyFile(const char *source, const char *destination);

// openTrusted: opens path read-only to check what it is and then read it,
// without a race another user could win: a final symbolic link is never
// followed, and the object opened must be a folder (isFolder) or a regular
// file, owned by this process's user (or by root when mayRootOwn), and
// writable by neither group nor others.
//   atFolder  the folder descriptor a relative path starts from, or AT_FDCWD.
//   why       receives, on refusal, a static text for "<path> <why>": "is a
//             symbolic link", "is not a directory", "is not a regular file",
//             "belongs to another user", "is writable by group or others",
//             "cannot be opened" or "cannot be checked"; null when nothing
//             exists at path (no refusal worth a word).
// Returns the open descriptor (close-on-exec; the caller closes it), or -1.
// A null path or why gives -1 (why, when not null, "cannot be opened").
// Prints nothing.
int openTrusted(int atFolder, const char *path, bool isFolder, bool mayRootOwn, const char **why);

// deleteFile: removes the file at path (remove). A null path gives false after
// the null-parameter warning for "inputFilePath". True when it was removed.
bool deleteFile(const char *path);

// CP_FreeLibrary: dlclose on a handle from dlopen. A null handle prints the
// warning "FreeLibrary: " "NULL" and returns true. When dlclose fails and
// dlerror has a text: warning "Free library error code: " <text>, false;
// without a text: true.
bool CP_FreeLibrary(void *handle);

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
//   CONSOLE_JOURNAL  plain, and every line starts with its sd-daemon
//                    priority: "<3>" error, "<4>" warning, "<6>" the rest
//                    (an untagged line takes it from its value's colour; a
//                    raw piece without line break carries none).
// The file log is the same in every mode.
enum ConsoleMode { CONSOLE_COLOUR, CONSOLE_PLAIN, CONSOLE_JOURNAL };

// consoleModeFor: the mode for an output descriptor.
//   journalStream  the value of JOURNAL_STREAM ("<device>:<inode>", as
//                  systemd sets it) or null; it selects CONSOLE_JOURNAL
//                  only when it names fd's own device and inode, so a
//                  variable inherited by a process whose output was
//                  redirected elsewhere is not taken at its word.
//   noColor        the value of NO_COLOR or null; non-empty gives
//                  CONSOLE_PLAIN (when the journal mode does not apply).
// Otherwise CONSOLE_COLOUR. Prints nothing.
ConsoleMode consoleModeFor(const char *journalStream, const char *noColor, int fd);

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
// For messages of libraries that the service passes through: in the journal
// mode every line of text starts with the warning priority "<4>". Null
// prints nothing.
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
// lies in its private folder when that one was refused). Returns true at once,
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
