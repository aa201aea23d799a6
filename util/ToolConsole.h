// ToolConsole (unit "Tool"): the coloured status lines and the reporting
// conventions every unit prints by, the console modes, line batches, the
// switch to the file log, and time texts.
#pragma once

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
