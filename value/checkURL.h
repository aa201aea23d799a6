// checkURL: the origin check of the value store. Compiles a ";"-separated
// domain list into host patterns and tests a page's origin against them.
#pragma once

#include <cstddef>

// UnlockList: the patterns compiled from one domain list, lowered so that the
// match compares bytes. It belongs to the one read that compiled it (a local
// of the caller, never shared between threads), which gives it back with
// freeCheckURL. An all-zero record holds no pattern and refuses every origin.
struct UnlockList {
    char **patterns; // count entries in use, each a heap text
    size_t count;
};

// setUnlockURL: replaces the patterns of list with those of domain_list.
// Each piece between ";" is trimmed of white space; a leading "." gets "*"
// put in front and a trailing "." gets "*" appended; empty pieces are
// dropped. A non-empty list prints "Enable url check list" and then
// "Url check list: " with each pattern. A null list prints the
// null-parameter warning ("domain_list") and compiles to no patterns, as
// does the empty list. Memory failures print the memory lines and leave
// the patterns compiled so far. A null list prints the null-parameter
// warning ("list") and does nothing.
void setUnlockURL(UnlockList *list, const char *domain_list);

// checkDomain: true when origin is an http(s) URL of a host (optional "/",
// then optional ":port") whose host matches one compiled pattern as a
// whole, case ignored, among the patterns of list; "*" matches any run of characters other than white
// space. A null origin prints the null-parameter warning ("domain"); an
// origin that is not such a URL prints "[Warning] " "Input domain is not
// url"; a host that matches no pattern prints "[Warning] " "Input domain
// is not matched". Refuses every origin when list holds no pattern (or is
// null). Time and memory are linear in the lengths of origin and patterns.
bool checkDomain(const UnlockList *list, const char *origin);

// reduceToHost: the host part of origin as checkDomain compares it: every
// lower-case "http://" and "https://" taken out, cut at the first ":", ASCII
// letters lowered. Any text is reduced, a URL or not.
//   origin  may be null: returns null and prints nothing.
// Returns a new text the caller frees with free(); null when memory runs
// out (the caller reports it).
char *reduceToHost(const char *origin);

// freeCheckURL: frees every pattern of list and leaves it all zero;
// checkDomain then refuses all. A null list does nothing.
void freeCheckURL(UnlockList *list);
