/*
 * KTSampleAdapter: an example adapter for adapter makers, in plain C. It admits
 * local origins, reports its version, counts calls and hashes data with SHA-256.
 *
 * Installed as <service folder>/KT/KTSampleAdapter.so, path id
 * B9A2A7E26A8B8ECD659F271C9E2C88BC. The contract it meets is
 * session/TolvarineAdapter.h; this file shows one way to meet it.
 *
 * One copy per session. The service copies this library to a private file
 * for every session and loads that copy, so every global below exists once
 * per session: two pages never see each other's counter. The service never
 * calls an adapter from two threads at once, so no locks are needed.
 *
 * Functions (the page's FunctionName; names are compared ignoring case):
 *
 *   Tolvarine_Unlock      (service, index "-2") key url = the page's origin.
 *                         Answers "0" for http:// or https:// on localhost or
 *                         127.0.0.1 with any port, and for every origin listed
 *                         in KTSampleAdapter.allow; otherwise a refusal text,
 *                         which the page receives as its result.
 *   Tolvarine_GetVersion  (service, index "-1") answers KT_SAMPLE_VERSION.
 *   Tolvarine_Release     (service, index "-3") frees the session's state.
 *   GetCallCount          answers how many page functions this session has
 *                         called, this one included, in decimal ("1", "2"...).
 *   Sha256                answers the SHA-256 digest of the parameter data
 *                         (its bytes as sent) as 64 lower-case hex digits;
 *                         "61005" when data is missing.
 *   anything else         answers "61001".
 *
 * The allow file, KTSampleAdapter.allow, holds one origin a line, written as
 * the browser sends it ("https://example.org" or "https://example.org:8443");
 * blanks around it, empty lines and lines starting with '#' are ignored, and
 * letters compare ignoring case. It is looked for beside the loaded library
 * (found through dladdr), then in the KT folder beside the service's
 * executable: the service loads a private copy from its copy folder, so the
 * installed place is the second one.
 *
 * Parameter values reach the adapter as the page sent them: the service's
 * per-key flags (Base64, encrypted...) are applied only to what the service
 * itself reads.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#define JSMN_STATIC
#include <jsmn.h>

#include "session/TolvarineAdapter.h"

#define KT_SAMPLE_VERSION "1.2.0.0"
#define KT_SAMPLE_ALLOW_FILE "KTSampleAdapter.allow"
#define KT_SAMPLE_ALLOW_LINE 1024

/* Per-session state: one instance per loaded copy. */
static unsigned long CallCount = 0;

/* The last answer. The service copies an answer at once and asks only that
 * it stays valid until the next call, so one block, replaced on every call,
 * is enough. */
static char *Answer = NULL;

/* A text answer of our own: a new copy kept in Answer. On a failed
 * allocation the adapter answers with a constant text instead. */
static const char *answerText(const char *text)
{
    size_t length = strlen(text);
    char *copy = malloc(length + 1);
    free(Answer);
    Answer = copy;
    if (copy == NULL)
        return "61001";
    memcpy(copy, text, length + 1);
    return copy;
}

/* ---- origin check ---------------------------------------------------- */

/* Whether origin is http:// or https:// on localhost or 127.0.0.1, with an
 * optional port of digits and nothing else. */
static int isLocalOrigin(const char *origin)
{
    static const char *const prefixes[] = {
        "https://localhost",
        "http://localhost",
        "https://127.0.0.1",
        "http://127.0.0.1",
    };
    for (size_t i = 0; i < sizeof(prefixes) / sizeof(prefixes[0]); i++) {
        size_t length = strlen(prefixes[i]);
        if (strncasecmp(origin, prefixes[i], length) != 0)
            continue;
        const char *rest = origin + length;
        if (*rest == '\0')
            return 1;
        if (*rest != ':' || rest[1] == '\0')
            continue;
        for (rest++; isdigit((unsigned char)*rest); rest++)
            ;
        if (*rest == '\0')
            return 1;
    }
    return 0;
}

/* Trims blanks, tabs and line ends from both ends of line, in place. */
static char *trim(char *line)
{
    while (isspace((unsigned char)*line))
        line++;
    size_t length = strlen(line);
    while (length > 0 && isspace((unsigned char)line[length - 1]))
        line[--length] = '\0';
    return line;
}

/* Whether origin is a line of the allow file in folder. A line too long for
 * the buffer is no origin: it is skipped whole, so that its tail is never
 * read as a line of its own. */
static int isListedIn(const char *folder, const char *origin)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/%s", folder, KT_SAMPLE_ALLOW_FILE) >= (int)sizeof(path))
        return 0;
    FILE *file = fopen(path, "re");
    if (file == NULL)
        return 0;
    char line[KT_SAMPLE_ALLOW_LINE];
    int isListed = 0;
    int isInLongLine = 0;
    while (!isListed && fgets(line, sizeof(line), file) != NULL) {
        int isWhole = strchr(line, '\n') != NULL || feof(file);
        int isPiece = isInLongLine || !isWhole;
        isInLongLine = !isWhole;
        if (isPiece)
            continue;
        char *entry = trim(line);
        if (entry[0] != '\0' && entry[0] != '#' && strcasecmp(entry, origin) == 0)
            isListed = 1;
    }
    fclose(file);
    return isListed;
}

/* Cuts path after its last '/', leaving the folder; 0 if it has none. */
static int cutToFolder(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == NULL)
        return 0;
    *slash = '\0';
    return 1;
}

/* Whether origin is listed in an allow file: beside this library, then in
 * <executable folder>/KT. */
static int isListedOrigin(const char *origin)
{
    char folder[PATH_MAX];
    Dl_info info;
    if (dladdr((const void *)&isListedOrigin, &info) != 0 && info.dli_fname != NULL &&
        snprintf(folder, sizeof(folder), "%s", info.dli_fname) < (int)sizeof(folder) && cutToFolder(folder) &&
        isListedIn(folder, origin))
        return 1;

    ssize_t length = readlink("/proc/self/exe", folder, sizeof(folder) - 1);
    if (length <= 0)
        return 0;
    folder[length] = '\0';
    if (!cutToFolder(folder) || strlen(folder) + sizeof("/KT") > sizeof(folder))
        return 0;
    strcat(folder, "/KT");
    return isListedIn(folder, origin);
}

static const char *unlock(const char *origin)
{
    if (origin != NULL && (isLocalOrigin(origin) || isListedOrigin(origin)))
        return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
    return "KTSampleAdapter: origin not allowed";
}

/* ---- functions ------------------------------------------------------- */

/* The SHA-256 digest of data as hex, through GnuTLS. */
static const char *sha256(const char *data)
{
    if (data == NULL)
        return "61005";
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data, strlen(data), digest) != 0)
        return "61001";
    gnutls_datum_t datum = {digest, sizeof(digest)};
    char hex[2 * sizeof(digest) + 1];
    size_t hexSize = sizeof(hex);
    if (gnutls_hex_encode(&datum, hex, &hexSize) != 0)
        return "61001";
    return answerText(hex);
}

static const char *release(void)
{
    free(Answer);
    Answer = NULL;
    CallCount = 0;
    return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
}

/* A parameter lookup that both entry points provide: returns the value of
 * key (case ignored) or NULL. */
typedef const char *(*FindParameter)(const void *source, const char *key);

/* Answers one call; both entry points end here. */
static const char *dispatch(const char *functionName, FindParameter find, const void *source)
{
    if (functionName == NULL)
        functionName = "";
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_UNLOCK) == 0)
        return unlock(find(source, TOLVARINE_ADAPTER_KEY_URL));
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_GET_VERSION) == 0)
        return KT_SAMPLE_VERSION;
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_RELEASE) == 0)
        return release();

    CallCount++;
    if (strcasecmp(functionName, "GetCallCount") == 0) {
        char count[32];
        snprintf(count, sizeof(count), "%lu", CallCount);
        return answerText(count);
    }
    if (strcasecmp(functionName, "Sha256") == 0)
        return sha256(find(source, "data"));
    return "61001";
}

/* ---- map entry ------------------------------------------------------- */

/* The map is read in place; its units are sorted by key (case ignored),
 * but a plain scan is as good at 128 units and needs no assumptions. */
static const char *findInMap(const void *source, const char *key)
{
    const TolvarineJsonMap *map = source;
    for (int i = 0; i < map->unitCount && i < TOLVARINE_JSON_MAP_UNITS; i++) {
        const TolvarineJsonUnit *unit = &map->units[i];
        if (unit->key != NULL && strcasecmp(unit->key, key) == 0)
            return unit->value;
    }
    return NULL;
}

TOLVARINE_ADAPTER_EXPORT const char *callJsonMapMethod(const TolvarineJsonMap *map, const char *functionName)
{
    if (map == NULL)
        return "61001";
    return dispatch(functionName, findInMap, map);
}

/* ---- text entry ------------------------------------------------------ */

/* A flat JSON object of string (or primitive) members, parsed with jsmn.
 * Values are unescaped for the common escapes; \u escapes stay as they are. */
#define KT_SAMPLE_TOKENS 257

struct TextParameters {
    const char *json;
    jsmntok_t tokens[KT_SAMPLE_TOKENS];
    int count;
    char *values; /* unescaped copies, one after the other */
};

static const char *findInText(const void *source, const char *key)
{
    const struct TextParameters *text = source;
    const char *value = text->values;
    for (int i = 1; i + 1 < text->count; i += 2) {
        const jsmntok_t *name = &text->tokens[i];
        size_t length = (size_t)(name->end - name->start);
        int isMatch = name->type == JSMN_STRING && strlen(key) == length &&
                      strncasecmp(text->json + name->start, key, length) == 0;
        if (isMatch)
            return value;
        value += strlen(value) + 1;
    }
    return NULL;
}

/* Writes the unescaped value of every member into one block. */
static char *unescapeValues(struct TextParameters *text)
{
    char *values = malloc(strlen(text->json) + (size_t)text->count + 1);
    if (values == NULL)
        return NULL;
    char *out = values;
    for (int i = 2; i < text->count; i += 2) {
        const char *in = text->json + text->tokens[i].start;
        const char *end = text->json + text->tokens[i].end;
        while (in < end) {
            if (*in != '\\' || in + 1 == end) {
                *out++ = *in++;
                continue;
            }
            char escaped = in[1];
            const char *plain = strchr("\"\\/bfnrt", escaped);
            if (plain == NULL) {
                *out++ = *in++;
                continue;
            }
            static const char replacement[] = "\"\\/\b\f\n\r\t";
            *out++ = replacement[plain - "\"\\/bfnrt"];
            in += 2;
        }
        *out++ = '\0';
    }
    return values;
}

TOLVARINE_ADAPTER_EXPORT const char *callMethod(const char *jsonText)
{
    if (jsonText == NULL)
        return "61001";
    struct TextParameters *text = calloc(1, sizeof(*text));
    if (text == NULL)
        return "61001";
    jsmn_parser parser;
    jsmn_init(&parser);
    text->json = jsonText;
    text->count = jsmn_parse(&parser, jsonText, strlen(jsonText), text->tokens, KT_SAMPLE_TOKENS);
    const char *answer = "61001";
    /* A flat object only: the outer object, then key/value pairs. */
    int isFlat = text->count >= 1 && text->tokens[0].type == JSMN_OBJECT &&
                 text->tokens[0].size * 2 + 1 == text->count;
    if (isFlat) {
        text->values = unescapeValues(text);
        if (text->values != NULL)
            answer = dispatch(findInText(text, TOLVARINE_ADAPTER_KEY_FUNCTION), findInText, text);
    }
    /* Answers are constants or Answer, never a pointer into values. */
    free(text->values);
    free(text);
    return answer;
}
