// KTLog: the file logger: writes diagnostic lines to a dated, size-rotated log
// file when the INI profile configures a level; one process-wide mutex orders lines.
#pragma once

#include <cstdarg>

// Tags per level: 0 "", 1 "[FATAL]", 2 "[ERROR]", 3 "[WARN ]", 4 "[INFO ]",
// 5 "[DEBUG]"; any other level is written with the empty tag.
#define KTLOG_LEVEL_FATAL 1
#define KTLOG_LEVEL_ERROR 2
#define KTLOG_LEVEL_WARN 3
#define KTLOG_LEVEL_INFO 4
#define KTLOG_LEVEL_DEBUG 5

// ktlog_init: reads "Log File", "Log MaxSize" and "Log Level" from section
// of the INI file iniPath (defaults 0 and 0 for the last two; without "Log
// File" the lines go to ${XDG_STATE_HOME:-~/.local/state}/tolvarine/
// tolvarine.log, dated, that folder made 0700 when missing, or to
// "C:\KTLog.log" in the working folder when no home folder is known). When "Log Level" is found the logger is configured for good
// and writes "Log Enable '<iniPath>'" at that level.
// Returns -1 (changing nothing) when already configured; otherwise the result
// of the "Log Level" lookup: 0 configured, 101 file not opened, 102 no such
// section, 103 no such key. Prints nothing on the console.
int ktlog_init(const char *section, const char *iniPath);

// ktlog: writes one line "<date time.ms> <tag> [<pid>-<tid>] <message>\n" to
// the current dated log file, the message formatted printf-style.
// Returns -2 at once, formatting nothing, when level is above the configured
// level; otherwise 0 (the line is dropped silently when the file cannot be
// opened or is no regular file). reserved is ignored (callers pass 0).
int ktlog(int level, int reserved, const char *format, ...) __attribute__((format(printf, 3, 4)));

// ktlog_isWritten: whether a line of level would be written now (level at
// most the configured one), so that a caller can skip preparing it.
bool ktlog_isWritten(int level);

// ktvlog: ktlog with a prepared argument list, which it consumes; copy the
// list first (va_copy) to use it again.
int ktvlog(int level, int reserved, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
