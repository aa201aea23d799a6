// TolvarineSite: the site of a page, the unit in which the service counts
// every share (value channels, sessions, bodies in flight, workers, hosts).
// A site is the registrable domain of the Origin's host by the Public Suffix
// List, so that a.evil.example and b.evil.example count as one.
#pragma once

#include <cstddef>

// Bytes a site text takes, its terminating zero included. A host name has
// at most 253 characters; a longer origin is cut to fit.
#define TOLVARINE_SITE_SIZE 256

// Where the publicsuffix package puts the list, in the form libpsl reads
// fastest; the text form beside it is read when this one is missing.
#define TOLVARINE_SITE_LIST_PATH "/usr/share/publicsuffix/public_suffix_list.dafsa"
#define TOLVARINE_SITE_LIST_TEXT_PATH "/usr/share/publicsuffix/public_suffix_list.dat"

// Origins whose sites are remembered at once; a further origin takes the
// place of one that shares its hash.
#define TOLVARINE_SITE_CACHE_SIZE 256

// TolvarineSite_init: reads the Public Suffix List from listPath (null: the
// package's list, TOLVARINE_SITE_LIST_PATH, then its text form) and forgets
// every cached site. Prints "Public suffix list: " with the file read; when
// none can be read, prints the warning "Public suffix list unavailable: "
// with the path and falls back to the list built into libpsl, or, if there is
// none, makes every host its own site (shares are then counted per host).
// Called by start-up before any listener runs; a lookup before any init
// runs it with null first.
void TolvarineSite_init(const char *listPath);

// TolvarineSite_ofOrigin: writes the site of origin (the request's Origin
// header, as "scheme://host[:port]") into site (TOLVARINE_SITE_SIZE bytes).
// The site is the host's registrable domain, lowered; a host that is
// `localhost`, an IPv4 or IPv6 address, a single label, or a public suffix
// itself is its own site. A text that names no host (empty, "null",
// something else) is its own site as given, cut to fit. A null origin gives
// the empty site. The answer is cached per origin, so a page's repeated
// requests cost one hash and one comparison. Safe from any thread.
void TolvarineSite_ofOrigin(const char *origin, char *site);

// TolvarineSite_ofHost: the site of a bare host name (no scheme or port),
// by the same rules, without the cache. Safe from any thread.
void TolvarineSite_ofHost(const char *host, char *site);
