// TolvarineSite: the registrable domain of a page's origin, through libpsl,
// with a small cache per origin.
#include "value/TolvarineSite.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include "util/ThreadSafety.h"
#include "util/Tool.h"

// One remembered answer. An origin longer than the field is never cached:
// pages have short origins, and a long one only costs its lookup.
struct SiteEntry {
    uint64_t hash;
    char origin[TOLVARINE_SITE_SIZE];
    char site[TOLVARINE_SITE_SIZE];
};

static Mutex SiteLock;
// The list in use (null: every host its own site), whether an init ran,
// whether the list is ours to free (libpsl's own never is), and the cache.
static psl_ctx_t *SuffixList GUARDED_BY(SiteLock) = nullptr;
static bool isSuffixListOwned GUARDED_BY(SiteLock) = false;
static bool isSiteReady GUARDED_BY(SiteLock) = false;
static SiteEntry SiteCache[TOLVARINE_SITE_CACHE_SIZE] GUARDED_BY(SiteLock);

// Cuts text into site, lowered, always terminated.
static void copyLowered(const char *text, size_t length, char *site)
{
    if (length > TOLVARINE_SITE_SIZE - 1)
        length = TOLVARINE_SITE_SIZE - 1;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        site[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    site[length] = '\0';
}

static bool isAddress(const char *host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

static psl_ctx_t *loadList(const char *path)
{
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    return psl_load_file(path);
}

static void initLocked(const char *listPath) REQUIRES(SiteLock)
{
    if (SuffixList != nullptr && isSuffixListOwned)
        psl_free(SuffixList);
    SuffixList = nullptr;
    isSuffixListOwned = false;
    const char *path = listPath != nullptr ? listPath : TOLVARINE_SITE_LIST_PATH;
    SuffixList = loadList(path);
    if (SuffixList == nullptr && listPath == nullptr) {
        path = TOLVARINE_SITE_LIST_TEXT_PATH;
        SuffixList = loadList(path);
    }
    if (SuffixList != nullptr) {
        isSuffixListOwned = true;
        printfColorLine("Public suffix list: ", path);
    } else {
        printfColorWarningLine("Public suffix list unavailable: ", path);
        // libpsl's own list is a constant of the library, never freed; a
        // library built without one leaves every host its own site.
        SuffixList = const_cast<psl_ctx_t *>(psl_builtin());
    }
    memset(SiteCache, 0, sizeof(SiteCache));
    isSiteReady = true;
}

// The site of host (length bytes, not terminated) into site; the list is
// read under the lock.
static void siteOfHostLocked(const char *host, size_t length, char *site) REQUIRES(SiteLock)
{
    char lowered[TOLVARINE_SITE_SIZE];
    while (length > 0 && host[length - 1] == '.')
        length--;
    // A name too long to be a host keeps its end, where its registrable
    // part is, so that padding it never makes a new site.
    if (length > TOLVARINE_SITE_SIZE - 1) {
        host += length - (TOLVARINE_SITE_SIZE - 1);
        length = TOLVARINE_SITE_SIZE - 1;
    }
    copyLowered(host, length, lowered);
    if (lowered[0] == '\0' || strchr(lowered, '.') == nullptr || isAddress(lowered) ||
        SuffixList == nullptr) {
        memcpy(site, lowered, TOLVARINE_SITE_SIZE);
        return;
    }
    // Null when the host is a public suffix itself (the list's default rule
    // makes every unknown top-level label one): then the host is its site.
    const char *domain = psl_registrable_domain(SuffixList, lowered);
    copyLowered(domain != nullptr ? domain : lowered, strlen(domain != nullptr ? domain : lowered), site);
}

// The site of origin into site.
static void siteOfOriginLocked(const char *origin, char *site) REQUIRES(SiteLock)
{
    const char *scheme = strstr(origin, "://");
    if (scheme == nullptr) {
        copyLowered(origin, strlen(origin), site);
        return;
    }
    const char *host = scheme + 3;
    size_t length = 0;
    if (host[0] == '[') {
        // An IPv6 address in brackets: the address without them.
        const char *end = strchr(host, ']');
        host++;
        length = end != nullptr ? (size_t)(end - host) : strlen(host);
    } else {
        length = strcspn(host, ":/?#");
    }
    siteOfHostLocked(host, length, site);
}

// FNV-1a over the text.
static uint64_t hashText(const char *text, size_t *length)
{
    uint64_t hash = 14695981039346656037ull;
    size_t i = 0;
    for (; text[i] != '\0'; i++) {
        hash ^= (unsigned char)text[i];
        hash *= 1099511628211ull;
    }
    *length = i;
    return hash;
}

void TolvarineSite_init(const char *listPath)
{
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(SiteLock);
    initLocked(listPath);
}

void TolvarineSite_ofOrigin(const char *origin, char *site)
{
    if (origin == nullptr) {
        site[0] = '\0';
        return;
    }
    size_t length = 0;
    uint64_t hash = hashText(origin, &length);
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(SiteLock);
    if (!isSiteReady)
        initLocked(nullptr);
    if (length >= TOLVARINE_SITE_SIZE) {
        siteOfOriginLocked(origin, site);
        return;
    }
    SiteEntry *entry = &SiteCache[hash % TOLVARINE_SITE_CACHE_SIZE];
    if (entry->hash == hash && strcmp(entry->origin, origin) == 0) {
        memcpy(site, entry->site, TOLVARINE_SITE_SIZE);
        return;
    }
    siteOfOriginLocked(origin, site);
    entry->hash = hash;
    memcpy(entry->origin, origin, length + 1);
    memcpy(entry->site, site, TOLVARINE_SITE_SIZE);
}

void TolvarineSite_ofHost(const char *host, char *site)
{
    if (host == nullptr) {
        site[0] = '\0';
        return;
    }
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(SiteLock);
    if (!isSiteReady)
        initLocked(nullptr);
    siteOfHostLocked(host, strlen(host), site);
}
