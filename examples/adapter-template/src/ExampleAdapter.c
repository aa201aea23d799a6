/*
 * ExampleAdapter: the starting point of a Tolvarine adapter, in plain C.
 * Copy this project, rename the adapter in CMakeLists.txt, and replace the
 * page functions below with your own.
 *
 * The service copies this library to a private file for every page session
 * and loads that copy, so every global below exists once per session. It
 * never calls an adapter from two threads at once: no locks are needed.
 *
 * Calls (function names compared ignoring case):
 *   Tolvarine_Unlock      the origin check (key url = the page's origin):
 *                         "0" for the origins in kAllowedOrigins, a refusal
 *                         text otherwise (the page receives it).
 *   Tolvarine_GetVersion  the version query: ADAPTER_VERSION (four fields).
 *   Tolvarine_Release     the release notice: frees the session's state.
 *   Hello                 "Hello, <name>" for the parameter name; "61005"
 *                         when name is missing.
 *   GetCallCount          how many page functions this session has called,
 *                         this one included ("1", "2", ...).
 *   anything else         "61001".
 *
 * Answers stay owned by the adapter and must stay valid until its next
 * call: they are constants or the one block in Answer.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "session/TolvarineAdapter.h"

#ifndef ADAPTER_NAME
#define ADAPTER_NAME "ExampleAdapter"
#endif
#ifndef ADAPTER_VERSION
#define ADAPTER_VERSION "1.0.0.0"
#endif

/* The origins whose pages may use this adapter, exactly as browsers send
 * them (scheme, host, and the port when it is not the scheme's default). */
static const char *const kAllowedOrigins[] = {
    "https://localhost",
    "http://localhost:8080",
};

/* Per-session state. */
static unsigned long CallCount = 0;
static char *Answer = NULL;

/* A new copy of text kept in Answer until the next call; "61001" when
 * memory runs out. */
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

/* The value of key (case ignored) in the map, or NULL. */
static const char *findParameter(const TolvarineJsonMap *map, const char *key)
{
    for (int i = 0; i < map->unitCount && i < TOLVARINE_JSON_MAP_UNITS; i++) {
        const TolvarineJsonUnit *unit = &map->units[i];
        if (unit->key != NULL && strcasecmp(unit->key, key) == 0)
            return unit->value;
    }
    return NULL;
}

static const char *unlock(const char *origin)
{
    for (size_t i = 0; origin != NULL && i < sizeof(kAllowedOrigins) / sizeof(kAllowedOrigins[0]); i++) {
        if (strcasecmp(origin, kAllowedOrigins[i]) == 0)
            return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
    }
    return ADAPTER_NAME ": this origin may not use the adapter";
}

static const char *release(void)
{
    free(Answer);
    Answer = NULL;
    CallCount = 0;
    return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
}

static const char *hello(const char *name)
{
    char text[512];
    if (name == NULL)
        return "61005";
    snprintf(text, sizeof(text), "Hello, %s", name);
    return answerText(text);
}

TOLVARINE_ADAPTER_EXPORT const char *callJsonMapMethod(const TolvarineJsonMap *map, const char *functionName)
{
    if (map == NULL || functionName == NULL)
        return "61001";
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_UNLOCK) == 0)
        return unlock(findParameter(map, TOLVARINE_ADAPTER_KEY_URL));
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_GET_VERSION) == 0)
        return ADAPTER_VERSION;
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_RELEASE) == 0)
        return release();

    CallCount++;
    if (strcasecmp(functionName, "Hello") == 0)
        return hello(findParameter(map, "name"));
    if (strcasecmp(functionName, "GetCallCount") == 0) {
        char count[32];
        snprintf(count, sizeof(count), "%lu", CallCount);
        return answerText(count);
    }
    return "61001";
}
