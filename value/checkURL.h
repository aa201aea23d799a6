// checkURL: the origin check of the value store. Compiles a ";"-separated
// domain list into host patterns and tests a page's origin against them.
#pragma once

// setUnlockURL: replaces the compiled patterns with those of domain_list.
// Each piece between ";" is trimmed of white space; a leading "." gets "*"
// put in front and a trailing "." gets "*" appended; empty pieces are
// dropped. A non-empty list prints "Enable url check list" and then
// "Url check list: " with each pattern. A null list prints the
// null-parameter warning ("domain_list") and compiles to no patterns, as
// does the empty list. Memory failures print the memory lines and leave
// the patterns compiled so far.
// Requires: the caller holds the dispatcher's value lock (state is
// process-wide; TolvarineSessionBuiltin.cpp).
void setUnlockURL(const char *domain_list);

// checkDomain: true when origin is an http(s) URL of a host (optional "/",
// then optional ":port") whose host matches one compiled pattern as a
// whole, case ignored; "*" matches any run of characters other than white
// space. A null origin prints the null-parameter warning ("domain"); an
// origin that is not such a URL prints "[Warning] " "Input domain is not
// url"; a host that matches no pattern prints "[Warning] " "Input domain
// is not matched". Refuses every origin when no pattern is compiled.
// Time and memory are linear in the lengths of origin and patterns.
bool checkDomain(const char *origin);

// reduceToHost: the host part of origin as checkDomain compares it: every
// lower-case "http://" and "https://" taken out, cut at the first ":", ASCII
// letters lowered. Any text is reduced, a URL or not.
//   origin  may be null: returns null and prints nothing.
// Returns a new text the caller frees with free(); null when memory runs
// out (the caller reports it).
char *reduceToHost(const char *origin);

// freeCheckURL: frees every compiled pattern; checkDomain then refuses all.
void freeCheckURL();
