// TolvarineQueue: the creation-order queue of the session slots, the built-in
// adapter path table, and the cleaning of names that become file names.
//
// The queue keeps one creation stamp per slot; the slot with the smallest
// stamp is the earliest created session and the one evicted when the table
// is full. Like the rest of the dispatcher it is entered only under the
// session lock. The path table is constant and may be read from any thread.
#ifndef TOLVARINE_SESSION_TOLVARINEQUEUE_H
#define TOLVARINE_SESSION_TOLVARINEQUEUE_H

#include <stddef.h>

// Number of rows of the path table.
#define TOLVARINE_PATH_TABLE_ROWS 28

// One row of the path table: the PathID a page sends, the folder under the
// service's folder, and the component (the adapter file is <component>.so).
typedef struct TolvarinePathRow {
    const char *pathId;
    const char *libDir;
    const char *comName;
} TolvarinePathRow;

// TolvarineQueue_initQueue: marks every slot as having no stamp.
// Requires: the session lock, or no request running yet (start-up).
void TolvarineQueue_initQueue(void);

// TolvarineQueue_setQueue: stamps slot index with the current age, then
// advances the age.
// Returns 1 for 0 <= index < 32; 0, with nothing changed, otherwise.
// Requires: the session lock.
int TolvarineQueue_setQueue(int index);

// TolvarineQueue_getQueue: the slot with the smallest stamp (the earliest
// created; on equal stamps the lower index).
// Returns that index, or -1 when no slot has a stamp.
// Requires: the session lock.
int TolvarineQueue_getQueue(void);

// TolvarineQueue_removeQueue: clears the stamp of slot index; an index
// outside 0..31 is ignored.
// Requires: the session lock.
void TolvarineQueue_removeQueue(int index);

// TolvarineQueue_getPathTable: the constant path table, rows in table order.
// Returns a borrowed array of TOLVARINE_PATH_TABLE_ROWS rows, valid for the
// life of the process.
const TolvarinePathRow *TolvarineQueue_getPathTable(void);

// TolvarineSession_searchPathTable: looks a path id up (whole text, case
// ignored) and copies the row's folder and component into the buffers.
//   PathID   the id to look up.
//   LibDir   buffer of 64 bytes; receives the folder (at most 63 characters).
//   ComName  buffer of 64 bytes; receives the component.
// Returns 1 if a row matched; 0 otherwise, buffers unchanged. Prints
// nothing, except for a null argument: the null-parameter warning (unit
// "TolvarineQueue") for the first null one, then 0.
int TolvarineSession_searchPathTable(const char *PathID, char *LibDir, char *ComName);

// TolvarineSession_isInPathTable: whether (folder, component) is a row of
// the table, both compared with case ignored.
// Returns 1 or 0. For every row tried prints the warning lines
// "Path table compare: " "Success"/"Fail", "Lib: " row folder and
// "Component: " row component, stopping after the first "Success". A null
// argument prints the null-parameter warning (unit "TolvarineQueue"), 0.
int TolvarineSession_isInPathTable(const char *LibDir, const char *ComName);

// sanitize_file_name: cleans a name in place so that it can be part of a
// file name: drops every < > : " / \ | ? * ; & $ (the kept bytes close up),
// fills the rest of the size bytes with zero bytes, and empties a name that
// is then exactly "..".
//   buffer  a NUL-terminated text in a buffer of size bytes; null does nothing.
// Reads at most size bytes. Prints nothing.
void sanitize_file_name(char *buffer, size_t size);

#endif // TOLVARINE_SESSION_TOLVARINEQUEUE_H
