// TolvarinePathTable (unit "TolvarineQueue" in status lines): the adapter
// path table, the built-in rows with the rows registered at start.
//
// The path table is the 28 built-in rows, then the rows registered at start
// (TolvarineQueue_addPathRow, fed by TolvarinePathRegistry). Rows are added
// only during start-up, before any listener runs; from then on the table is
// read-only and may be read from any thread without a lock.
#ifndef TOLVARINE_SESSION_TOLVARINEPATHTABLE_H
#define TOLVARINE_SESSION_TOLVARINEPATHTABLE_H

// Number of built-in rows of the path table.
#define TOLVARINE_PATH_TABLE_ROWS 28

// Most rows that may be registered beside the built-in ones.
#define TOLVARINE_PATH_REGISTERED_MAX 1024

// Field sizes of a registered row, terminator included: a path id of 32
// upper-case hex digits, a folder of up to 63 characters (the dispatcher's
// name buffers hold 64 bytes), a component of up to 23 characters.
#define TOLVARINE_PATH_ID_SIZE 33
#define TOLVARINE_LIB_DIR_SIZE 64
#define TOLVARINE_COM_NAME_SIZE 24

// One row of the path table: the PathID a page sends, the folder under the
// service's folder, and the component (the adapter file is <component>.so).
typedef struct TolvarinePathRow {
    const char *pathId;
    const char *libDir;
    const char *comName;
} TolvarinePathRow;

// A row to register, in the table's own form (as TolvarinePathRegistry_parseRow
// gives it): path id of exactly 32 characters 0-9 A-F; folder and component of
// letters, digits and '_', the component ending in "Adapter".
typedef struct TolvarinePathEntry {
    char pathId[TOLVARINE_PATH_ID_SIZE];
    char libDir[TOLVARINE_LIB_DIR_SIZE];
    char comName[TOLVARINE_COM_NAME_SIZE];
} TolvarinePathEntry;

// Results of TolvarineQueue_addPathRow.
#define TOLVARINE_PATH_ROW_ADDED 0
#define TOLVARINE_PATH_ROW_SAME_PATH_ID 1 // an earlier row has this path id
#define TOLVARINE_PATH_ROW_SAME_PAIR 2    // an earlier row has this folder and component
#define TOLVARINE_PATH_ROW_TABLE_FULL 3   // TOLVARINE_PATH_REGISTERED_MAX rows are registered
#define TOLVARINE_PATH_ROW_NULL 4         // entry was null

// TolvarineQueue_getPathTable: the constant path table, rows in table order.
// Returns a borrowed array of TOLVARINE_PATH_TABLE_ROWS rows, valid for the
// life of the process.
const TolvarinePathRow *TolvarineQueue_getPathTable(void);

// TolvarineQueue_addPathRow: registers a row after the built-in ones and the
// rows registered before it. A row whose path id, or whose folder and
// component together, equal an earlier row's (letter case ignored) is not
// added.
//   entry    the row; copied, so the caller keeps it. Null gives
//            TOLVARINE_PATH_ROW_NULL.
//   earlier  may be null; on a clash receives the earlier row (borrowed,
//            valid for the life of the process), else null.
// Returns one of TOLVARINE_PATH_ROW_*. Prints nothing.
// Requires: start-up, before any listener runs (or a test with no other
// thread in the table); entry in the table's form (not checked here).
int TolvarineQueue_addPathRow(const TolvarinePathEntry *entry, const TolvarinePathRow **earlier);

// TolvarineQueue_getPathRowCount: the rows of the table, built-in and
// registered (TOLVARINE_PATH_TABLE_ROWS and up).
int TolvarineQueue_getPathRowCount(void);

// TolvarineQueue_getPathRow: row index of the table: the built-in rows
// first, then the registered ones in the order they were added.
// Returns a borrowed row, valid for the life of the process; null for an
// index outside 0 .. TolvarineQueue_getPathRowCount() - 1.
const TolvarinePathRow *TolvarineQueue_getPathRow(int index);

// TolvarineQueue_clearRegisteredRows: forgets every registered row; the
// built-in rows stay. Requires: as for TolvarineQueue_addPathRow.
void TolvarineQueue_clearRegisteredRows(void);

// TolvarineSession_searchPathTable: looks a path id up (whole text, case
// ignored) in the built-in and the registered rows and copies the row's
// folder and component into the buffers.
//   PathID   the id to look up.
//   LibDir   buffer of 64 bytes; receives the folder (at most 63 characters).
//   ComName  buffer of 64 bytes; receives the component.
// Returns 1 if a row matched; 0 otherwise, buffers unchanged. Prints
// nothing, except for a null argument: the null-parameter warning (unit
// "TolvarineQueue") for the first null one, then 0.
int TolvarineSession_searchPathTable(const char *PathID, char *LibDir, char *ComName);

// TolvarineSession_isInPathTable: whether (folder, component) is a row of
// the table, both compared with case ignored.
// Returns 1 or 0. For every built-in row tried, in table order, prints the
// warning lines "Path table compare: " "Success"/"Fail", "Lib: " row folder
// and "Component: " row component, stopping after the first "Success". The
// registered rows are then looked up in a sorted index, not tried one by
// one: a registered row that matches prints its "Success" triple; no match
// among them prints nothing more. A null argument prints the null-parameter
// warning (unit "TolvarineQueue"), 0.
int TolvarineSession_isInPathTable(const char *LibDir, const char *ComName);

#endif // TOLVARINE_SESSION_TOLVARINEPATHTABLE_H
