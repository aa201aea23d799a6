// CheckVersion (unit "Tool" in status lines): the order of two dotted
// version texts, by which a new session's versions meet the minimums a page
// demands. No state: it may run on any thread.
#ifndef TOLVARINE_SESSION_CHECKVERSION_H
#define TOLVARINE_SESSION_CHECKVERSION_H

// checkVersion: compares two dotted versions field by field as numbers.
//   inputVersionA, inputVersionB  read only; blanks are ignored and ","
//                 separates fields like "."; cut to 511 characters.
// Returns 0 equal, -1 A lower, 1 A higher, 2 a differing field that is not a
// plain number, 3 different field counts, 61005 an empty field, 61001 a null
// input (after the null-parameter warning, unit "Tool") or no memory (after
// the memory-failure lines). Prints "Version check: " "String compare mode"
// with both fields when a field is not a plain number.
int checkVersion(const char *inputVersionA, const char *inputVersionB);

#endif // TOLVARINE_SESSION_CHECKVERSION_H
