// TolvarinePathRegistry: adapters registered by drop-in files. At start the
// service reads every *.conf file of the folder adapters.d beside its
// executable and adds their rows to the path table after the built-in ones.
//
// A file holds rows "PathID LibDir ComName", the fields separated by blanks
// or tabs, '#' starting a comment that runs to the end of the line, blank
// lines allowed. The folder and each file must pass openTrusted (owned by
// root or the service's user, writable by neither group nor others, no
// symbolic link); a file that fails is skipped with one warning. Rows out of
// form, and rows that clash with an earlier row, are skipped with a warning
// naming file and line. Runs at start-up only, before any listener (the path
// table is read-only from then on).
#ifndef TOLVARINE_SESSION_TOLVARINEPATHREGISTRY_H
#define TOLVARINE_SESSION_TOLVARINEPATHREGISTRY_H

#include <stddef.h>

#include "session/TolvarinePathTable.h"

// The folder of drop-in files, beside the service's executable.
#define TOLVARINE_REGISTRY_FOLDER "adapters.d"

// Largest drop-in file read; a larger one is skipped whole.
#define TOLVARINE_REGISTRY_FILE_MAX (1024 * 1024)

// Results of TolvarinePathRegistry_parseRow.
#define TOLVARINE_REGISTRY_ROW 1        // entry holds a row
#define TOLVARINE_REGISTRY_NO_ROW 0     // a blank or comment line
#define TOLVARINE_REGISTRY_MALFORMED -1 // *why says what is wrong

// TolvarinePathRegistry_parseRow: one line of a drop-in file.
//   line    length bytes (zero bytes included; a final line feed or carriage
//           return is white space). Null gives TOLVARINE_REGISTRY_MALFORMED.
//   entry   receives the row on TOLVARINE_REGISTRY_ROW; otherwise left as
//           it was. Null gives TOLVARINE_REGISTRY_MALFORMED.
//   why     may be null; on TOLVARINE_REGISTRY_MALFORMED receives a static
//           text saying what is wrong, otherwise null.
// A row is three fields: a path id of exactly 32 characters 0-9 A-F; a
// folder of 1 to 63 letters, digits and '_'; a component of up to 23
// letters, digits and '_' ending in "Adapter" (the rules the build applies
// to the built-in rows). Prints nothing.
int TolvarinePathRegistry_parseRow(const char *line, size_t length, TolvarinePathEntry *entry,
                                   const char **why);

// Visitor of TolvarinePathRegistry_readRows, called once for each line that
// is a row (parsed TOLVARINE_REGISTRY_ROW, entry set, why null) or out of
// form (TOLVARINE_REGISTRY_MALFORMED, entry null, why the reason), in file
// order; lineNumber counts from 1. context is the caller's.
typedef void (*TolvarineRegistryVisitor)(void *context, int lineNumber, int parsed,
                                         const TolvarinePathEntry *entry, const char *why);

// Results of TolvarinePathRegistry_readRows.
#define TOLVARINE_REGISTRY_READ_ALL 0       // every line was read
#define TOLVARINE_REGISTRY_READ_TOO_LARGE 1 // larger than TOLVARINE_REGISTRY_FILE_MAX: nothing read
#define TOLVARINE_REGISTRY_READ_FAILED 2    // not checked or opened for reading: nothing read
#define TOLVARINE_REGISTRY_READ_CUT 3       // a read or allocation failed after *lines lines

// TolvarinePathRegistry_readRows: the rows of one drop-in file, parsed
// with TolvarinePathRegistry_parseRow.
//   fd       the open file; always closed. A negative fd gives
//            TOLVARINE_REGISTRY_READ_FAILED.
//   visit    called for every row and every line out of form; null gives
//            TOLVARINE_REGISTRY_READ_FAILED (fd closed).
//   lines    may be null; receives the number of lines read.
// Returns one of TOLVARINE_REGISTRY_READ_*. Prints nothing.
int TolvarinePathRegistry_readRows(int fd, TolvarineRegistryVisitor visit, void *context, int *lines);

// TolvarinePathRegistry_readFolder: registers the rows of every *.conf file
// of folder (names starting with '.' left out), files in byte order of their
// names, rows in file order, through TolvarineQueue_addPathRow.
//   folder  the folder's path; null prints the null-parameter warning and
//           gives 0.
// Prints the normal line "Adapter registrations: " <folder>; a warning for a
// folder or file that fails its check ("Ignored, <path> <why>"), one for a
// file larger than TOLVARINE_REGISTRY_FILE_MAX, one for each skipped row
// ("Skipped, <file>:<line>: <why>"), and one in all for the rows past
// TOLVARINE_PATH_REGISTERED_MAX; the normal line "Registered adapter: " for
// each row added; at last the normal line "Registered adapters: " <count>.
// A folder that does not exist is no warning (nothing is registered).
// Returns the number of rows added. On allocation failure prints the two
// allocation lines and stops reading (the rows added so far stay).
// Requires: start-up, before any listener runs.
int TolvarinePathRegistry_readFolder(const char *folder);

// TolvarinePathRegistry_load: TolvarinePathRegistry_readFolder of
// <executePath>/adapters.d.
//   executePath  the folder of the service's executable; null prints the
//                null-parameter warning and gives 0; a path too long for a
//                file name gives the warning "Adapter registrations: " and 0.
// Requires: as for TolvarinePathRegistry_readFolder.
int TolvarinePathRegistry_load(const char *executePath);

#endif // TOLVARINE_SESSION_TOLVARINEPATHREGISTRY_H
